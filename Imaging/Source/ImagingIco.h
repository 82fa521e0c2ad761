// Windows icon and cursor handler (*.ico, *.cur). A file is a 6-byte
// header (0, the type: 1 icon, 2 cursor, the number of entries), a 16-byte
// directory entry per image (width and height, 0 meaning 256, colours,
// planes or the cursor's hot spot, bits per pixel, the size and offset of
// the image's data) and the images: PNG files, or device-independent bitmaps
// of twice the image's height holding the colour rows and then a 1-bit AND
// mask (1: transparent), both bottom-up.
//
// Reads every entry (bitmaps of 1, 4, 8, 24 and 32 bits, and PNG images) as
// A8R8G8B8, the largest first and of equal sizes the deepest first. Writes
// one icon of the sizes 16, 24, 32, 48, 64, 128 and 256 up to the image's
// own size (or the image's own size alone when it is smaller than 16), each
// resampled from the image with the sampling filter (OptSamplingFilter) and
// centred when the image is not square, 32-bit with alpha, 256 as PNG.
#pragma once

#include <cstdint>
#include <vector>

#include "Imaging.h"

namespace Imaging {

class TIconFileFormat : public TImageFileFormat {
public:
  TIconFileFormat();
  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  bool AcceptsRows(TImageFormat Format, bool RedFirst) const override;
  bool WriteRows(THandle Handle, TRowReader& Reader) override;
  TImageFormat AcceptedFormatFor(const TImageFormatInfo& Info) const override;
  bool TestFormat(THandle Handle) override;

  // The square sizes an icon written from an image of Width x Height
  // holds; an image smaller than the smallest gives its own size alone
  // (returned as 0: the caller keeps the image's size).
  static std::vector<int32_t> IconSizes(int32_t Width, int32_t Height);
};

}  // namespace Imaging
