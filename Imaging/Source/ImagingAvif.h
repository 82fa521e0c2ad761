// AVIF handler over libavif: reads 8-, 10- and 12-bit images in every YUV
// layout with alpha (of an image sequence its first frame), writes 8- and
// 10-bit images with alpha at a chosen quality and encoder speed.
#pragma once

#include "Imaging.h"

namespace Imaging {

class TAVIFFileFormat : public TImageFileFormat {
public:
  TAVIFFileFormat();

  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) override;
  TMetadataKinds MetadataKinds() const override { return mkAll; }
  bool TestFormat(THandle Handle) override;
  void CheckOptionsValidity() override;

  int32_t Quality() const { return FQuality; }
  int32_t Speed() const { return FSpeed; }
  int32_t BitDepth() const { return FBitDepth; }

  // The AV1 quantizer a quality of 0..100 stands for (63 at 0, 0 at 100).
  static int32_t QuantizerForQuality(int32_t Quality);
  // The bit depth a save of Image writes with the bit depth option Option.
  static int32_t DepthFor(const TImageData& Image, int32_t Option);
  // The grid of equal cells a large picture is coded in, so that the AV1
  // encoder holds the buffers of one cell at a time: the fewest cells (then
  // the fewest columns) of at most MaxCellPixels pixels and at least 64 x 64
  // that split Width x Height evenly. 1 x 1 for pictures that fit one cell
  // and for sizes no such grid splits.
  struct TGrid {
    uint32_t Columns = 1, Rows = 1;
  };
  static TGrid GridFor(uint32_t Width, uint32_t Height);
  static constexpr uint64_t MaxCellPixels = uint64_t(1) << 22;

  static constexpr int32_t DefaultQuality = 80;
  static constexpr int32_t DefaultSpeed = 6;
  static constexpr int32_t DefaultBitDepth = 0;

protected:
  int32_t FQuality = DefaultQuality;
  int32_t FSpeed = DefaultSpeed;
  int32_t FBitDepth = DefaultBitDepth;
};

// True when a file starting with Header (at least its ftyp box) declares
// one of the brands (four characters each) in Brands, as its major brand or a
// compatible one.
bool FileTypeHasBrand(const uint8_t* Header, size_t Size, std::initializer_list<const char*> Brands);
// Reads the ftyp box at the handle's position (at most 4 KiB) and seeks back.
std::vector<uint8_t> ReadFileTypeBox(THandle Handle);

}  // namespace Imaging
