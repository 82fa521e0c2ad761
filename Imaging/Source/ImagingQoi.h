// Quite OK Image (QOI) handler: RGB and RGBA images, read and written by our
// own codec. A file is a 14-byte header (the magic "qoif", width and height
// as big-endian 32-bit numbers, 3 or 4 channels, the colour space), a
// stream of byte-aligned chunks, and eight bytes 0, 0, 0, 0, 0, 0, 0, 1.
#pragma once

#include <cstdint>
#include <vector>

#include "Imaging.h"

namespace Imaging {

class TQOIFileFormat : public TImageFileFormat {
public:
  TQOIFileFormat();
  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  TImageFormat AcceptedFormatFor(const TImageFormatInfo& Info) const override;
  void ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) override;
  bool TestFormat(THandle Handle) override;
  bool AcceptsRows(TImageFormat Format, bool RedFirst) const override;
  bool WriteRows(THandle Handle, TRowReader& Reader) override;
};

namespace QOI {
constexpr int32_t HeaderSize = 14;
constexpr int32_t EndMarkerSize = 8;
// Writes the chunks of Count pixels (B, G, R[, A] each, Channels bytes) to
// Out, continuing the state of earlier calls, and returns the bytes written;
// Out must have room for MaxEncodedSize(Count). Finish ends a pending run.
constexpr size_t MaxEncodedSize(int64_t Count) { return size_t(Count) * 5 + 1; }
class TEncoder {
public:
  explicit TEncoder(int32_t Channels) : FChannels(Channels) {}
  size_t Encode(const uint8_t* Pixels, int64_t Count, uint8_t* Out);
  size_t Finish(uint8_t* Out);
  // Takes the state one pass over Pixels has after Position pixels and a
  // Finish, which is where that pass stands when the pixel at Position
  // differs from the one before it (so that no run goes on over it).
  void StartAt(const uint8_t* Pixels, int64_t Position);

private:
  int32_t FChannels;
  uint32_t FIndex[64] = {};
  uint32_t FPrevious = 0xFF000000u;  // A, R, G, B from the high byte down
  int32_t FRun = 0;
};
}  // namespace QOI

}  // namespace Imaging
