// libFuzzer target: arbitrary bytes as a JPEG loaded for a conversion that
// resizes it (the reduced-scale decode), then resized with any kernel and
// size, flattened, and reduced to a palette with dithering. The first four
// bytes choose the settings.
#include <algorithm>

#include "FuzzLoad.h"

using namespace Imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Fuzz::Init();
  if (Size < 4 || Size > Fuzz::MaxInput) return 0;
  const uint8_t kernel = Data[0] % 10, mode = Data[1] % 3, percent = uint8_t(Data[2] | 1), flags = Data[3];
  SetImagingOption(OptResizeMode, mode);
  SetImagingOption(OptResizePercent, percent);
  SetImagingOption(OptResizeWidth, 1 + Data[2] % 64);
  SetImagingOption(OptResizeHeight, 1 + Data[0] % 64);
  SetImagingOption(OptResizeNoEnlarge, flags & 1);
  SetImagingOption(OptSamplingFilter, kernel);
  SetImagingOption(OptDithering, (flags >> 1) & 1);
  TDynImageDataArray images;
  try {
    TResizeLoadScope scope;
    if (FindHandlerByExtension("jpg")->LoadFromMemory(Data + 4, int32_t(Size - 4), images) && !images.empty()) {
      TImageData& image = images[0];
      ApplyResizeOptions(image, scope.FullWidth, scope.FullHeight);
      if (int64_t(image.Width) * image.Height <= 1 << 20) {
        if (flags & 4) FlattenImage(image, 0x123456);
        ChangeImageFormat(image, fmtIndex8);
      }
    }
  } catch (const EImagingError&) {
  }
  ReleaseImageArray(images);
  return 0;
}
