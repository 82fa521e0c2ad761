// JPEG/JFIF handler. Coding is done by libjpeg (API 62) over the handler's
// own source and destination managers, which read and write through an I/O
// table; libjpeg's errors become EImagingError.
#pragma once

#include "Imaging.h"

namespace Imaging {

class TJpegFileFormat : public TImageFileFormat {
public:
  TJpegFileFormat();

  bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  // Gray and colour pictures decode a band at a time (colour in R, G, B
  // order); CMYK and YCCK ones are loaded whole.
  std::unique_ptr<TRowReader> OpenRowReader(THandle Handle) override;
  // 8-bit gray and colour rows (either order) go straight to the encoder.
  bool AcceptsRows(TImageFormat Format, bool RedFirst) const override;
  bool WriteRows(THandle Handle, TRowReader& Reader) override;
  TImageFormat AcceptedFormatFor(const TImageFormatInfo& Info) const override;
  bool TestFormat(THandle Handle) override;
  void CheckOptionsValidity() override;
  TMetadataKinds MetadataKinds() const override { return FCarriesMetadata ? mkAll : 0; }

  int32_t Quality() const { return FQuality; }
  void SetQuality(int32_t Value) { FQuality = Value; }
  bool Progressive() const { return FProgressive != 0; }
  void SetProgressive(bool Value) { FProgressive = Value ? -1 : 0; }

protected:
  // Variants that must not take over the option ids pass false.
  explicit TJpegFileFormat(bool BindOptions);
  // Copies the I/O table the coders use for the coming load or save.
  virtual void SelectJpegIO();

  int32_t FQuality = 90;
  int32_t FProgressive = 0;
  int32_t FSubsampling = jsYCbCr420;  // TJpegSubsampling
  // Whether a load inside a TResizeLoadScope may decode at a reduced scale.
  bool FMayDecodeReduced = true;
  // Whether loads and saves carry EXIF, XMP and ICC markers (not the JPEG
  // streams inside JNG files).
  bool FCarriesMetadata = true;
};

// The JPEG coder with an I/O table of the caller's choice (the JPEG streams
// inside JNG files). It binds no options; set Quality and Progressive directly.
class TCustomIOJpegFileFormat : public TJpegFileFormat {
public:
  TCustomIOJpegFileFormat();
  void AssignCustomIO(const TIOFunctions& IO) { FCustomIO = IO; }

protected:
  void SelectJpegIO() override;

  TIOFunctions FCustomIO;
};

}  // namespace Imaging
