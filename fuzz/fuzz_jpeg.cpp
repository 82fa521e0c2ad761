// libFuzzer target: arbitrary bytes through the JPEG reader (libjpeg behind our
// source manager and error handling), whole and by rows. Rows that a reader
// delivers in full must be the pixels of the whole load (colour in R, G, B
// order); anything else aborts.
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Fuzz::Init();
  if (Size <= Fuzz::MaxInput) Fuzz::CheckRowsMatchLoad(Imaging::FindHandlerByExtension("jpg"), Data, Size, true);
  return 0;
}
