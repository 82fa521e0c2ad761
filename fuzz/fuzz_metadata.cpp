// libFuzzer target: arbitrary bytes through the EXIF, XMP and ICC readers
// (taken as each kind of block, then adjusted and serialised again), and
// through the JPEG, PNG, TIFF, WebP, JPEG XL and JPEG 2000 loaders with a
// metadata scope, so that their marker, chunk, box and tag paths run; a
// block the readers accept is written again and the profile is tried on a
// small image.
#include "FuzzLoad.h"

using namespace Imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Fuzz::Init();
  if (Size > Fuzz::MaxInput) return 0;
  {
    TMetadataScope scope;
    AcceptExif(Data, Size);
    AcceptXmp(Data, Size);
    AcceptIcc(Data, Size);
    const TImageMetadata& m = scope.Loaded;
    if (!m.Exif.empty()) {
      const int32_t orientation = ExifOrientation(m.Exif);
      const std::string adjusted = AdjustExif(m.Exif, orientation == 1 ? 6 : 1, 17, 5);
      if (adjusted.empty() || ExifOrientation(adjusted) != (orientation == 1 ? 6 : 1)) __builtin_trap();
      ExifIfd0Texts(adjusted);
      std::string block;
      uint64_t exifAt, gpsAt;
      ExifSubDirectoriesAt(adjusted, 8, block, exifAt, gpsAt);
    }
    if (!m.Xmp.empty()) AdjustXmp(m.Xmp, 1, 3, 4);
    if (!m.Icc.empty()) {
      TImageData image;
      ResetImage(image);
      if (CreateImage(4, 3, fmtR8G8B8, image)) ConvertImageToSRGB(image, m.Icc);
      ReleaseImage(image);
      uint8_t cmyk[16] = {0, 10, 20, 30, 255, 128, 0, 64, 1, 2, 3, 4, 200, 100, 50, 25};
      ConvertCmykToSRGB(cmyk, 4, m.Icc, true);
    }
  }
  for (const char* ext : {"jpg", "png", "tif", "webp", "jxl", "jp2"}) {
    TMetadataScope scope;
    Fuzz::LoadWith(FindHandlerByExtension(ext), Data, Size);
  }
  return 0;
}
