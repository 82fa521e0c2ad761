// HEIF/HEIC handler over libheif: reads the primary image of a file with its
// transformations (rotation, mirroring, clean aperture) applied, 8-bit and
// deeper, with alpha. It does not write (HEVC encoding is not offered).
#pragma once

#include "Imaging.h"

namespace Imaging {

class THEIFFileFormat : public TImageFileFormat {
public:
  THEIFFileFormat();

  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  TMetadataKinds MetadataKinds() const override { return mkAll; }
  bool TestFormat(THandle Handle) override;
};

}  // namespace Imaging
