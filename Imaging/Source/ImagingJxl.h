// JPEG XL handler over libjxl: reads 8- and 16-bit and floating-point
// images, gray or colour, with alpha; of an animation the first composed
// frame (every frame when all images are asked for); files recompressed from
// JPEG decode to their pixels. Writes lossy (a distance, or a quality mapped
// to one as cjxl maps it) or lossless files at a chosen effort, and
// recompresses a JPEG input losslessly from its own coded data when the
// image to save is that input's unchanged pixels (TSourceFileScope).
// Carries the colour profile and the Exif and XMP boxes both ways.
#pragma once

#include <string>
#include <vector>

#include "Imaging.h"
#include "ImagingMetadata.h"

namespace Imaging {

class TJpegXLFileFormat : public TImageFileFormat {
public:
  TJpegXLFileFormat();

  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) override;
  bool TestFormat(THandle Handle) override;
  void CheckOptionsValidity() override;
  TMetadataKinds MetadataKinds() const override { return mkAll; }

  int32_t Quality() const { return FQuality; }
  int32_t Effort() const { return FEffort; }
  bool Lossless() const { return FLossless != 0; }
  bool TranscodeJpeg() const { return FTranscodeJpeg != 0; }
  int32_t DistanceHundredths() const { return FDistance; }

  // The distance a quality of 0..100 stands for: 1.0 at 90, 0.1 + 0.09 per
  // step below 100 down to 30, growing steeply below that (cjxl's mapping)
  // up to the encoder's largest distance, 25. 100 stands for lossless (0).
  static float DistanceForQuality(int32_t Quality);
  // The distance a save uses with the given options; 0 means lossless.
  static float DistanceFor(int32_t Quality, int32_t DistanceHundredths, bool Lossless);
  // True when Data starts like a JPEG XL file: a bare code stream or the
  // container's signature box.
  static bool HasSignature(const uint8_t* Data, size_t Size);

  static constexpr int32_t DefaultQuality = 90;
  static constexpr int32_t DefaultEffort = 7;
  static constexpr int32_t MaxDistanceHundredths = 2500;
  static constexpr float MaxDistance = 25.0f;

private:
  // Writes the JPEG file Path recompressed into Handle; false (nothing
  // written) when the file is no JPEG the recompression takes, or does not
  // match Image.
  bool TranscodeJpegFile(THandle Handle, const std::string& Path, const TImageData& Image);

  int32_t FQuality = DefaultQuality;
  int32_t FEffort = DefaultEffort;
  int32_t FLossless = 0;
  int32_t FTranscodeJpeg = 1;
  int32_t FDistance = 0;
};

}  // namespace Imaging
