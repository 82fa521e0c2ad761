// libFuzzer target: arbitrary bytes through the JPEG 2000 reader (JP2 files
// and bare codestreams decoded by OpenJPEG area by area, then placed in pixel
// channels). Areas are made smaller than the program's so that small inputs
// reach bands, pieces of bands, groups of tiles and fresh decoders too.
#include "FuzzLoad.h"
#include "ImagingJpeg2000.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Imaging::TJpeg2000FileFormat::DecodeAreaSamples = 65536;
  return Fuzz::Load("jp2", Data, Size);
}
