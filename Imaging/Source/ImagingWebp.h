// WebP handler over libwebp: lossy (VP8), lossless (VP8L) and alpha stills,
// and animations through libwebpdemux (the first frame composed onto the
// canvas, or every composed frame when all images are asked for). Writes
// lossy or lossless stills with alpha, and animations through libwebpmux
// when several images are saved into one file.
#pragma once

#include "Imaging.h"

namespace Imaging {

// The largest width and height a WebP file can store.
constexpr int32_t WebPMaxDimension = 16383;

class TWebPFileFormat : public TImageFileFormat {
public:
  TWebPFileFormat();

  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) override;
  TMetadataKinds MetadataKinds() const override { return mkAll; }
  bool TestFormat(THandle Handle) override;
  void CheckOptionsValidity() override;

  int32_t Quality() const { return FQuality; }
  bool Lossless() const { return FLossless != 0; }
  int32_t Effort() const { return FEffort; }

  static constexpr int32_t DefaultQuality = 90;
  // The encoder's method 4: what cwebp uses unless told otherwise.
  static constexpr int32_t DefaultEffort = 4;
  // Milliseconds each frame of a written animation is shown.
  static constexpr int32_t FrameDuration = 100;

private:
  int32_t FQuality = DefaultQuality;
  int32_t FLossless = 0;
  int32_t FEffort = DefaultEffort;
};

}  // namespace Imaging
