// JPEG 2000 handler (JP2 files and raw codestreams) over OpenJPEG.
#pragma once

#include <cstdint>
#include <string>

#include "Imaging.h"
#include "ImagingMetadata.h"

namespace Imaging {

// Loads the first image of a JP2 file or codestream as 8-, 16- or 32-bit
// gray, gray + alpha, RGB or RGB + alpha, with subsampled components
// repeated and sYCC turned into RGB, area by area after checking the header
// against the pixel limit. Saves gray and RGB formats (with or
// without alpha, 8 or 16 bits) as JP2 or, with OptJpeg2000CodeStreamOnly, as a
// bare codestream; lossless with OptJpeg2000Lossless, else at a rate derived
// from OptJpeg2000Quality. A JP2 file carries the ICC profile of its
// pixels both ways; a bare codestream holds none.
class TJpeg2000FileFormat : public TImageFileFormat {
public:
  TJpeg2000FileFormat();
  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) override;
  bool TestFormat(THandle Handle) override;
  void CheckOptionsValidity() override;
  TMetadataKinds MetadataKinds() const override { return FCodeStreamOnly ? 0 : mkIcc; }

  // The JP2 boxes written before the codestream of a file whose colours
  // an ICC profile gives, up to the codestream box's header (whose length
  // field, the last 8 bytes but 4, is left 0).
  static std::string Jp2HeaderWithProfile(uint32_t Width, uint32_t Height, uint32_t Components,
                                          uint32_t Precision, bool Alpha, const std::string& Icc);

  // The compression ratio asked of the encoder for an image of Width x Height
  // pixels of BytesPerPixel bytes in Channels channels (0: lossless).
  static float QualityToRate(int32_t Quality, int32_t Width, int32_t Height, int32_t BytesPerPixel,
                             int32_t Channels);

  // Samples (pixels times components) decoded at once, and the side of the
  // tiles images of more than 1 MiB of samples are saved in. Tests make them
  // small to reach areas and tiles with small images.
  static constexpr int64_t DefaultDecodeAreaSamples = int64_t(4) << 20;
  static constexpr int32_t DefaultEncodeTileSide = 512;
  static int64_t DecodeAreaSamples;
  static int32_t EncodeTileSide;

protected:
  int32_t FQuality = 80;
  int32_t FCodeStreamOnly = 0;
  int32_t FLosslessCompression = 0;
};

}  // namespace Imaging
