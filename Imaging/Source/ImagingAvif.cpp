// AVIF handler over libavif.
//
// A load reads the whole file into memory, lets libavif parse the container,
// checks the image size against the pixel limit before any pixel memory
// exists, decodes the first frame (the primary item, or the first frame of a
// sequence) and has libavif turn its YUV planes into our B, G, R(, A) rows.
// A save turns our rows into YUV 4:4:4 (4:0:0 for gray images) and encodes
// them with the AV1 encoder libavif prefers (libaom in Debian), alpha
// losslessly, pictures above four megapixels as a grid of cells, then writes
// the file in one piece.
//
// Neither the AV1 decoder nor the encoder can be stopped once a frame is
// under way, so both run through RunCancellable: a cancel ends the load or
// save within a few milliseconds and the library call finishes alone.
#include "ImagingAvif.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <avif/avif.h>

#include "ImagingLazyLibrary.h"

#include "ImagingCodecWork.h"

namespace Imaging {

namespace {

// The functions of the library this handler calls, opened on first use.
struct TAvifLibrary {
  static constexpr const char* Name = VORELLE_AVIF_LIBRARY;
  VORELLE_LAZY_FUNCTION(avifDecoderCreate)
  VORELLE_LAZY_FUNCTION(avifDecoderDestroy)
  VORELLE_LAZY_FUNCTION(avifDecoderNextImage)
  VORELLE_LAZY_FUNCTION(avifDecoderParse)
  VORELLE_LAZY_FUNCTION(avifDecoderSetIOMemory)
  VORELLE_LAZY_FUNCTION(avifEncoderAddImage)
  VORELLE_LAZY_FUNCTION(avifEncoderCreate)
  VORELLE_LAZY_FUNCTION(avifEncoderDestroy)
  VORELLE_LAZY_FUNCTION(avifEncoderFinish)
  VORELLE_LAZY_FUNCTION(avifImageAllocatePlanes)
  VORELLE_LAZY_FUNCTION(avifImageCreate)
  VORELLE_LAZY_FUNCTION(avifImageCreateEmpty)
  VORELLE_LAZY_FUNCTION(avifImageDestroy)
  VORELLE_LAZY_FUNCTION(avifImageRGBToYUV)
  VORELLE_LAZY_FUNCTION(avifImageSetViewRect)
  VORELLE_LAZY_FUNCTION(avifImageYUVToRGB)
  VORELLE_LAZY_FUNCTION(avifRGBImageSetDefaults)
  VORELLE_LAZY_FUNCTION(avifRWDataFree)
  VORELLE_LAZY_FUNCTION(avifResultToString)
  VORELLE_LAZY_FUNCTION(avifImageSetProfileICC)
  VORELLE_LAZY_FUNCTION(avifImageSetMetadataExif)
  VORELLE_LAZY_FUNCTION(avifImageSetMetadataXMP)
  VORELLE_LAZY_FUNCTION(avifEncoderAddImageGrid)
};
const TAvifLibrary& Avif() { return LazyLibrary<TAvifLibrary>(); }

// Rows turned from RGB into YUV between two looks at the cancel flag (some
// 10 ms of work for a row of 4000 pixels on a slow core).
constexpr uint32_t ConversionBandRows = 128;

int CodecThreads() {
  static const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  return threads;
}

[[noreturn]] void RaiseAvifError(const char* Step, avifResult Result, const avifDiagnostics* Diag) {
  const char* detail = Diag && Diag->error[0] ? Diag->error : "";
  if (detail[0])
    RaiseImagingError("AVIF Error while %s: %s (%s)", Step, Avif().avifResultToString(Result), detail);
  RaiseImagingError("AVIF Error while %s: %s", Step, Avif().avifResultToString(Result));
}

uint32_t ReadBE32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

// Everything a decode holds; released by whichever thread lets go last.
struct TAvifDecode {
  std::vector<uint8_t> Data;
  avifDecoder* Decoder = nullptr;
  avifResult Result = AVIF_RESULT_OK;
  TAvifDecode() = default;
  TAvifDecode(const TAvifDecode&) = delete;
  TAvifDecode& operator=(const TAvifDecode&) = delete;
  ~TAvifDecode() {
    if (Decoder) Avif().avifDecoderDestroy(Decoder);
  }
};

// Everything an encode holds.
struct TAvifEncode {
  avifImage* Image = nullptr;
  // Views into Image's planes, one a cell, when the picture is coded as a
  // grid.
  std::vector<avifImage*> Cells;
  uint32_t Columns = 1, Rows = 1;
  avifEncoder* Encoder = nullptr;
  avifRWData Output = AVIF_DATA_EMPTY;
  avifResult Result = AVIF_RESULT_OK;
  const char* Step = "";
  TAvifEncode() = default;
  TAvifEncode(const TAvifEncode&) = delete;
  TAvifEncode& operator=(const TAvifEncode&) = delete;
  ~TAvifEncode() {
    Avif().avifRWDataFree(&Output);
    if (Encoder) Avif().avifEncoderDestroy(Encoder);
    for (avifImage* cell : Cells) Avif().avifImageDestroy(cell);
    if (Image) Avif().avifImageDestroy(Image);
  }
};

// Gray images: Y (and alpha) straight from the gray (and alpha) channel,
// rescaled to the coded depth with rounding.
void FillGrayPlanes(const TImageData& Src, avifImage* Dst, bool WithAlpha) {
  const TImageFormatInfo info = [&] {
    TImageFormatInfo i;
    QueryFormatInfo(Src.Format, i);
    return i;
  }();
  const bool wide = Src.Format == fmtGray16 || Src.Format == fmtA16Gray16;
  const uint32_t srcMax = wide ? 65535 : 255;
  const uint32_t dstMax = (1u << Dst->depth) - 1;
  const int32_t channels = info.ChannelCount;
  auto scale = [&](uint32_t V) { return srcMax == dstMax ? V : (V * dstMax + srcMax / 2) / srcMax; };
  for (int32_t y = 0; y < Src.Height; ++y) {
    if ((y & 63) == 0) PollCancel();
    const size_t rowStart = size_t(y) * size_t(Src.Width) * size_t(channels);
    uint8_t* yRow = Dst->yuvPlanes[AVIF_CHAN_Y] + size_t(y) * Dst->yuvRowBytes[AVIF_CHAN_Y];
    uint8_t* aRow = WithAlpha ? Dst->alphaPlane + size_t(y) * Dst->alphaRowBytes : nullptr;
    for (int32_t x = 0; x < Src.Width; ++x) {
      const size_t i = rowStart + size_t(x) * size_t(channels);
      uint32_t g, a = srcMax;
      if (wide) {
        g = static_cast<const uint16_t*>(Src.Bits)[i];
        if (channels == 2) a = static_cast<const uint16_t*>(Src.Bits)[i + 1];
      } else {
        g = static_cast<const uint8_t*>(Src.Bits)[i];
        if (channels == 2) a = static_cast<const uint8_t*>(Src.Bits)[i + 1];
      }
      if (Dst->depth > 8) {
        reinterpret_cast<uint16_t*>(yRow)[x] = uint16_t(scale(g));
        if (aRow) reinterpret_cast<uint16_t*>(aRow)[x] = uint16_t(scale(a));
      } else {
        yRow[x] = uint8_t(scale(g));
        if (aRow) aRow[x] = uint8_t(scale(a));
      }
    }
  }
}

// True when some pixel of an image with alpha is not fully opaque.
bool UsesAlpha(const TImageData& Image) {
  const size_t count = size_t(Image.Width) * size_t(Image.Height);
  switch (Image.Format) {
    case fmtA8R8G8B8: {
      const auto* p = static_cast<const uint8_t*>(Image.Bits);
      for (size_t i = 0; i < count; ++i)
        if (p[i * 4 + 3] != 255) return true;
      return false;
    }
    case fmtA8Gray8: {
      const auto* p = static_cast<const uint8_t*>(Image.Bits);
      for (size_t i = 0; i < count; ++i)
        if (p[i * 2 + 1] != 255) return true;
      return false;
    }
    case fmtA16R16G16B16: {
      const auto* p = static_cast<const uint16_t*>(Image.Bits);
      for (size_t i = 0; i < count; ++i)
        if (p[i * 4 + 3] != 65535) return true;
      return false;
    }
    case fmtA16Gray16: {
      const auto* p = static_cast<const uint16_t*>(Image.Bits);
      for (size_t i = 0; i < count; ++i)
        if (p[i * 2 + 1] != 65535) return true;
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Brands
// ---------------------------------------------------------------------------

std::vector<uint8_t> ReadFileTypeBox(THandle Handle) {
  std::vector<uint8_t> box;
  if (!Handle) return box;
  const TIOFunctions io = CurrentIOTable();
  uint8_t head[8];
  const int32_t got = std::max<int32_t>(io.Read(Handle, head, sizeof head), 0);
  int32_t total = got;
  if (got == int32_t(sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0) {
    const uint32_t size = ReadBE32(head);
    if (size >= 16 && size <= 4096) {
      box.assign(head, head + 8);
      box.resize(size);
      const int32_t more = std::max<int32_t>(io.Read(Handle, box.data() + 8, int32_t(size - 8)), 0);
      total += more;
      box.resize(8 + size_t(more));
    }
  }
  io.Seek(Handle, -total, smFromCurrent);
  return box;
}

bool FileTypeHasBrand(const uint8_t* Header, size_t Size, std::initializer_list<const char*> Brands) {
  if (Size < 16 || std::memcmp(Header + 4, "ftyp", 4) != 0) return false;
  const size_t boxSize = std::min<size_t>(ReadBE32(Header), Size);
  if (boxSize < 16) return false;
  auto matches = [&](const uint8_t* Brand) {
    for (const char* b : Brands)
      if (std::memcmp(Brand, b, 4) == 0) return true;
    return false;
  };
  if (matches(Header + 8)) return true;  // the major brand
  for (size_t at = 16; at + 4 <= boxSize; at += 4)
    if (matches(Header + at)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TAVIFFileFormat
// ---------------------------------------------------------------------------

TAVIFFileFormat::TAVIFFileFormat() {
  FName = "AV1 Image File Format";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = TImageFormats{fmtGray8,  fmtA8Gray8,  fmtGray16,       fmtA16Gray16,
                                    fmtR8G8B8, fmtA8R8G8B8, fmtR16G16B16, fmtA16R16G16B16};
  SetMaskList("*.avif");
  FQuality = DefaultQuality;
  FSpeed = DefaultSpeed;
  FBitDepth = DefaultBitDepth;
  RegisterOptionVariable(OptAvifQuality, &FQuality);
  RegisterOptionVariable(OptAvifSpeed, &FSpeed);
  RegisterOptionVariable(OptAvifBitDepth, &FBitDepth);
}

int32_t TAVIFFileFormat::QuantizerForQuality(int32_t Quality) {
  Quality = std::clamp(Quality, 0, 100);
  return ((100 - Quality) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

int32_t TAVIFFileFormat::DepthFor(const TImageData& Image, int32_t Option) {
  if (Option == 8 || Option == 10) return Option;
  switch (Image.Format) {
    case fmtGray16:
    case fmtA16Gray16:
    case fmtR16G16B16:
    case fmtA16R16G16B16:
      return 10;
    default:
      return 8;
  }
}

TAVIFFileFormat::TGrid TAVIFFileFormat::GridFor(uint32_t Width, uint32_t Height) {
  TGrid best;
  if (uint64_t(Width) * Height <= MaxCellPixels) return best;
  constexpr uint32_t MaxCells = 256, MinCell = 64;
  uint64_t bestCount = 0;
  for (uint32_t columns = 1; columns <= std::min(MaxCells, Width / MinCell); ++columns) {
    if (Width % columns) continue;
    for (uint32_t rows = 1; rows <= std::min(MaxCells, Height / MinCell); ++rows) {
      if (Height % rows) continue;
      if (uint64_t(Width / columns) * (Height / rows) > MaxCellPixels) continue;
      const uint64_t count = uint64_t(columns) * rows;
      if (bestCount == 0 || count < bestCount) {
        bestCount = count;
        best = {columns, rows};
      }
      break;  // more rows only make more cells
    }
  }
  return best;
}

void TAVIFFileFormat::CheckOptionsValidity() {
  if (FQuality < 0 || FQuality > 100) FQuality = DefaultQuality;
  if (FSpeed < AVIF_SPEED_SLOWEST || FSpeed > AVIF_SPEED_FASTEST) FSpeed = DefaultSpeed;
  if (FBitDepth != 0 && FBitDepth != 8 && FBitDepth != 10) FBitDepth = DefaultBitDepth;
}

bool TAVIFFileFormat::TestFormat(THandle Handle) {
  const std::vector<uint8_t> box = ReadFileTypeBox(Handle);
  return FileTypeHasBrand(box.data(), box.size(), {"avif", "avis"});
}

void TAVIFFileFormat::ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) {
  // Deep sources keep 16 bits per channel (written with 10 bits), the rest
  // goes to 8 bits; alpha stays when the source has it.
  const bool deep = Info.IsFloatingPoint || Info.Format == fmtB16G16R16 || Info.Format == fmtA16B16G16R16 ||
                    Info.Format == fmtGray32 || Info.Format == fmtGray64;
  bool alpha = Info.HasAlphaChannel;
  if (Info.IsIndexed) alpha = PaletteAlphaInUse(Image);
  TImageFormat target;
  if (Info.HasGrayChannel && !Info.IsFloatingPoint)
    target = deep ? (alpha ? fmtA16Gray16 : fmtGray16) : (alpha ? fmtA8Gray8 : fmtGray8);
  else if (Info.Format == fmtR32F || Info.Format == fmtR16F)
    target = fmtGray16;
  else
    target = deep ? (alpha ? fmtA16R16G16B16 : fmtR16G16B16) : (alpha ? fmtA8R8G8B8 : fmtR8G8B8);
  ChangeImageFormat(Image, target);
}

bool TAVIFFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  const TIOFunctions io = CurrentIOTable();
  auto state = std::make_shared<TAvifDecode>();
  state->Data = ReadRemainingBytes(io, Handle);
  if (state->Data.empty()) return false;

  avifDecoder* decoder = state->Decoder = Avif().avifDecoderCreate();
  if (!decoder) RaiseImagingError("AVIF Error: the decoder could not be created.");
  decoder->maxThreads = CodecThreads();
  // EXIF and XMP are read only for a metadata scope.
  decoder->ignoreExif = decoder->ignoreXMP = TMetadataScope::Current() ? AVIF_FALSE : AVIF_TRUE;
  // Files of other writers that bend the rules load as they do in viewers.
  decoder->strictFlags = AVIF_STRICT_DISABLED;
  // The sizes the container declares are held to the pixel limit (with its
  // message) before libavif sees them; libavif and the AV1 decoder are held
  // to it too, so that a coded frame larger than declared is refused before
  // it is decoded.
  CheckDeclaredSizes(state->Data);
  const int64_t limit = MaxPixels();
  if (limit > 0 && limit < int64_t(AVIF_DEFAULT_IMAGE_SIZE_LIMIT)) decoder->imageSizeLimit = uint32_t(limit);
  avifResult result = Avif().avifDecoderSetIOMemory(decoder, state->Data.data(), state->Data.size());
  if (result == AVIF_RESULT_OK) result = Avif().avifDecoderParse(decoder);
  if (result != AVIF_RESULT_OK) RaiseAvifError("reading the header", result, &decoder->diag);
  CheckPixelLimit(decoder->image->width, decoder->image->height);
  {
    // The profile, EXIF and XMP of the file, for the metadata scope.
    const avifImage* header = decoder->image;
    if (header->icc.size && MetadataWanted(mkIcc) && MetadataBlockFits(mkIcc, header->icc.size))
      AcceptIcc(header->icc.data, header->icc.size);
    if (header->exif.size && MetadataWanted(mkExif) && MetadataBlockFits(mkExif, header->exif.size))
      AcceptExif(header->exif.data, header->exif.size);
    if (header->xmp.size && MetadataWanted(mkXmp) && MetadataBlockFits(mkXmp, header->xmp.size))
      AcceptXmp(header->xmp.data, header->xmp.size);
  }

  RunCancellable(state, [](TAvifDecode& S) { S.Result = Avif().avifDecoderNextImage(S.Decoder); });
  if (state->Result != AVIF_RESULT_OK) RaiseAvifError("decoding", state->Result, &decoder->diag);

  const avifImage* image = decoder->image;
  CheckPixelLimit(image->width, image->height);
  if (image->width == 0 || image->height == 0 || image->width > uint32_t(INT32_MAX) ||
      image->height > uint32_t(INT32_MAX))
    RaiseImagingError("AVIF image has invalid dimensions.");
  const bool alpha = image->alphaPlane != nullptr;
  const bool deep = image->depth > 8;
  const bool gray = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;

  avifRGBImage rgb;
  Avif().avifRGBImageSetDefaults(&rgb, image);
  rgb.depth = deep ? 16 : 8;
  rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
  TImageFormat format;
  if (gray)
    format = deep ? (alpha ? fmtA16Gray16 : fmtGray16) : (alpha ? fmtA8Gray8 : fmtGray8);
  else
    format = deep ? (alpha ? fmtA16R16G16B16 : fmtR16G16B16) : (alpha ? fmtA8R8G8B8 : fmtR8G8B8);

  Images.resize(1);
  TImageData& out = Images[0];
  if (!CreateImageUncleared(int32_t(image->width), int32_t(image->height), format, out)) return false;
  // In bands of rows, with a look at the cancel flag between them. Where
  // chroma rows are shared (4:2:0), a band is converted with a margin of
  // rows above and below, so that its chroma upsampling sees the same
  // neighbours as a conversion of the whole image, and only its own rows are
  // kept. Monochrome images are converted to colour rows (the library
  // applies range and depth) from which gray and alpha are taken.
  const uint32_t margin = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV420 ? 8 : 0;
  const bool direct = !gray && margin == 0;
  const size_t outRowBytes = size_t(out.Size) / size_t(out.Height);
  std::unique_ptr<avifImage, void (*)(avifImage*)> band(Avif().avifImageCreateEmpty(), Avif().avifImageDestroy);
  if (!band) RaiseImagingError("AVIF Error: the image could not be created.");
  std::vector<uint8_t> temp;
  const size_t rgbPixelBytes = size_t(alpha ? 4 : 3) * (deep ? 2 : 1);
  rgb.rowBytes = uint32_t(direct ? outRowBytes : size_t(image->width) * rgbPixelBytes);
  for (uint32_t y = 0; y < image->height; y += ConversionBandRows) {
    PollCancel();
    const uint32_t rows = std::min(ConversionBandRows, image->height - y);
    const uint32_t top = y >= margin ? y - margin : 0;
    const uint32_t bottom = std::min(image->height, y + rows + margin);
    const avifCropRect rect{0, top, image->width, bottom - top};
    result = Avif().avifImageSetViewRect(band.get(), image, &rect);
    if (result != AVIF_RESULT_OK) RaiseAvifError("converting the colours", result, nullptr);
    rgb.height = rect.height;
    if (direct) {
      rgb.pixels = static_cast<uint8_t*>(out.Bits) + size_t(y) * outRowBytes;
    } else {
      temp.resize(size_t(rect.height) * rgb.rowBytes);
      rgb.pixels = temp.data();
    }
    result = Avif().avifImageYUVToRGB(band.get(), &rgb);
    if (result != AVIF_RESULT_OK) RaiseAvifError("converting the colours", result, nullptr);
    if (direct) continue;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* row = temp.data() + size_t(y - top + r) * rgb.rowBytes;
      uint8_t* dst = static_cast<uint8_t*>(out.Bits) + size_t(y + r) * outRowBytes;
      if (!gray) {
        std::memcpy(dst, row, outRowBytes);
        continue;
      }
      const size_t channels = alpha ? 4 : 3, outChannels = alpha ? 2 : 1;
      for (uint32_t x = 0; x < image->width; ++x) {
        if (deep) {
          const auto* px = reinterpret_cast<const uint16_t*>(row) + x * channels;
          auto* d = reinterpret_cast<uint16_t*>(dst) + x * outChannels;
          d[0] = px[1];
          if (alpha) d[1] = px[3];
        } else {
          const uint8_t* px = row + x * channels;
          uint8_t* d = dst + x * outChannels;
          d[0] = px[1];
          if (alpha) d[1] = px[3];
        }
      }
    }
  }
  return true;
}

bool TAVIFFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  const TIOFunctions io = CurrentIOTable();
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& src = compatible.Image;
  const bool gray = src.Format == fmtGray8 || src.Format == fmtA8Gray8 || src.Format == fmtGray16 ||
                    src.Format == fmtA16Gray16;
  const bool wide = src.Format == fmtGray16 || src.Format == fmtA16Gray16 || src.Format == fmtR16G16B16 ||
                    src.Format == fmtA16R16G16B16;
  const bool alpha = UsesAlpha(src);
  const int32_t depth = DepthFor(src, FBitDepth);

  auto state = std::make_shared<TAvifEncode>();
  state->Image = Avif().avifImageCreate(uint32_t(src.Width), uint32_t(src.Height), uint32_t(depth),
                                 gray ? AVIF_PIXEL_FORMAT_YUV400 : AVIF_PIXEL_FORMAT_YUV444);
  if (!state->Image) RaiseImagingError("AVIF Error: the image could not be created.");
  avifImage* image = state->Image;
  image->yuvRange = AVIF_RANGE_FULL;
  image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  const TGrid grid = GridFor(image->width, image->height);

  avifResult result;
  PollCancel();
  if (gray) {
    result = Avif().avifImageAllocatePlanes(image, alpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV);
    if (result != AVIF_RESULT_OK) RaiseAvifError("preparing the image", result, nullptr);
    FillGrayPlanes(src, image, alpha);
  } else {
    avifRGBImage rgb;
    Avif().avifRGBImageSetDefaults(&rgb, image);
    rgb.depth = wide ? 16 : 8;
    const bool hasAlphaChannel = src.Format == fmtA8R8G8B8 || src.Format == fmtA16R16G16B16;
    rgb.format = hasAlphaChannel ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
    rgb.ignoreAlpha = hasAlphaChannel && !alpha;
    rgb.rowBytes = uint32_t(size_t(src.Size) / size_t(src.Height));
    // In bands of rows, with a look at the cancel flag between them: 4:4:4
    // has no chroma shared between rows, so each band converts on its own
    // into its part of the planes (views share the image's planes).
    result = Avif().avifImageAllocatePlanes(image, rgb.ignoreAlpha || !hasAlphaChannel ? AVIF_PLANES_YUV : AVIF_PLANES_ALL);
    if (result != AVIF_RESULT_OK) RaiseAvifError("preparing the image", result, nullptr);
    std::unique_ptr<avifImage, void (*)(avifImage*)> band(Avif().avifImageCreateEmpty(), Avif().avifImageDestroy);
    if (!band) RaiseImagingError("AVIF Error: the image could not be created.");
    for (uint32_t y = 0; y < image->height; y += ConversionBandRows) {
      PollCancel();
      const avifCropRect rect{0, y, image->width, std::min(ConversionBandRows, image->height - y)};
      result = Avif().avifImageSetViewRect(band.get(), image, &rect);
      if (result == AVIF_RESULT_OK) {
        rgb.height = rect.height;
        rgb.pixels = static_cast<uint8_t*>(src.Bits) + size_t(y) * rgb.rowBytes;
        result = Avif().avifImageRGBToYUV(band.get(), &rgb);
        // The conversion marks the planes it finds as the band's own; they
        // stay the image's.
        band->imageOwnsYUVPlanes = AVIF_FALSE;
        band->imageOwnsAlphaPlane = AVIF_FALSE;
      }
      if (result != AVIF_RESULT_OK) RaiseAvifError("converting the colours", result, nullptr);
    }
  }
  // The planes hold everything the encoder needs: a converted copy of the
  // image goes before the encoder takes its memory.
  if (compatible.MustBeFreed) {
    ReleaseImage(compatible.Image);
    compatible.MustBeFreed = false;
  }
  // So does the pixel memory the core keeps for reuse (the rows of the
  // loader, earlier copies): the encoder's buffers come from the C heap and
  // would stand beside it at the peak of the save.
  TrimMemory();
  PollCancel();

  // A large picture is coded cell by cell: the AV1 encoder's own buffers
  // (several times the planes) then stand for one cell instead of the whole
  // picture. The cells are views of the planes; the file takes its
  // properties and metadata from the first one.
  for (uint32_t row = 0; grid.Columns * grid.Rows > 1 && row < grid.Rows; ++row)
    for (uint32_t column = 0; column < grid.Columns; ++column) {
      avifImage* cell = Avif().avifImageCreateEmpty();
      if (!cell) RaiseImagingError("AVIF Error: the image could not be created.");
      state->Cells.push_back(cell);
      const uint32_t cellWidth = image->width / grid.Columns, cellHeight = image->height / grid.Rows;
      const avifCropRect rect{column * cellWidth, row * cellHeight, cellWidth, cellHeight};
      result = Avif().avifImageSetViewRect(cell, image, &rect);
      if (result != AVIF_RESULT_OK) RaiseAvifError("preparing the image", result, nullptr);
    }
  // The metadata a save on this thread carries.
  avifImage* described = state->Cells.empty() ? image : state->Cells.front();
  if (const std::string* icc = IccForSave(gray))
    Avif().avifImageSetProfileICC(described, reinterpret_cast<const uint8_t*>(icc->data()), icc->size());
  if (const std::string* exif = ExifForSave())
    Avif().avifImageSetMetadataExif(described, reinterpret_cast<const uint8_t*>(exif->data()), exif->size());
  if (const std::string* xmp = XmpForSave())
    Avif().avifImageSetMetadataXMP(described, reinterpret_cast<const uint8_t*>(xmp->data()), xmp->size());

  avifEncoder* encoder = state->Encoder = Avif().avifEncoderCreate();
  if (!encoder) RaiseImagingError("AVIF Error: the encoder could not be created.");
  encoder->maxThreads = CodecThreads();
  encoder->speed = FSpeed;
  encoder->minQuantizer = encoder->maxQuantizer = QuantizerForQuality(FQuality);
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  // Tiles let the encoder's threads share a large picture.
  encoder->autoTiling = AVIF_TRUE;

  state->Columns = grid.Columns;
  state->Rows = grid.Rows;
  RunCancellable(state, [](TAvifEncode& S) {
    S.Step = "encoding";
    if (S.Cells.empty())
      S.Result = Avif().avifEncoderAddImage(S.Encoder, S.Image, 1, AVIF_ADD_IMAGE_FLAG_SINGLE);
    else
      S.Result = Avif().avifEncoderAddImageGrid(S.Encoder, S.Columns, S.Rows, S.Cells.data(), AVIF_ADD_IMAGE_FLAG_SINGLE);
    if (S.Result != AVIF_RESULT_OK) return;
    S.Step = "finishing the file";
    S.Result = Avif().avifEncoderFinish(S.Encoder, &S.Output);
  });
  if (state->Result != AVIF_RESULT_OK) RaiseAvifError(state->Step, state->Result, &encoder->diag);
  WriteAllBytes(io, Handle, state->Output.data, state->Output.size, "AVIF");
  return true;
}

}  // namespace Imaging
