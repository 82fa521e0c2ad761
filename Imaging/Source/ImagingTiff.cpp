// TIFF handler over libtiff.
//
// libtiff runs on the framework's stream through client callbacks. Each load
// and save owns one TTiffSession: the I/O table copy and handle the callbacks
// use, the first error libtiff reported, and an exception the I/O table raised
// inside a callback (parked there, since nothing may be thrown through
// libtiff's C frames, and raised again once libtiff has returned). The error
// and warning handlers are given to libtiff per open file, with the session as
// their user data, so loads and saves on several threads never meet.
#include "ImagingTiff.h"
#include "ImagingCpu.h"

#include "ImagingDeflate.h"
#include "ImagingFormats.h"
#include "ImagingLzw.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <tiffio.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace Imaging {

namespace {

// Compression tag values by OptTiffCompression.
constexpr uint16_t CompressionTags[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS,
                                        COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG};
// Directory numbers are 16-bit in the image array's bookkeeping.
constexpr uint32_t MaxDirectories = 0xFFFF;

struct TTiffSession {
  TIOFunctions IO;
  THandle Handle = nullptr;
  // Offsets inside a TIFF count from its first byte, which need not be the
  // start of the stream.
  int64_t Base = 0;
  // Written so far (relative to Base): the end of the file being written. A
  // memory block's own end is its capacity, not the end of our data.
  bool Writing = false;
  int64_t Written = 0;
  std::string Error;
  std::exception_ptr IOFailure;

  void Park() {
    if (!IOFailure) IOFailure = std::current_exception();
  }
};

TTiffSession* SessionOf(thandle_t Client) { return static_cast<TTiffSession*>(Client); }

int ErrorHandler(TIFF*, void* UserData, const char* Module, const char* Format, va_list Args) {
  auto* s = static_cast<TTiffSession*>(UserData);
  if (s && s->Error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, Format, Args);
    s->Error = Module && *Module ? std::string(Module) + ": " + text : std::string(text);
  }
  return 1;  // handled: the process-wide handler is not called
}

int WarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages libtiff emits outside any open file would reach stderr through the
// process-wide handlers; they are turned off once.
void SilenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

// The I/O table works in 32-bit counts; larger requests go in pieces.
tmsize_t ClientRead(thandle_t Client, void* Buffer, tmsize_t Size) {
  TTiffSession* s = SessionOf(Client);
  tmsize_t done = 0;
  try {
    while (done < Size) {
      int32_t part = int32_t(std::min<tmsize_t>(Size - done, 0x40000000));
      int32_t got = s->IO.Read(s->Handle, static_cast<uint8_t*>(Buffer) + done, part);
      if (got <= 0) break;
      done += got;
      if (got < part) break;
    }
  } catch (...) {
    s->Park();
    return -1;
  }
  return done;
}

tmsize_t ClientWrite(thandle_t Client, void* Buffer, tmsize_t Size) {
  TTiffSession* s = SessionOf(Client);
  tmsize_t done = 0;
  try {
    while (done < Size) {
      int32_t part = int32_t(std::min<tmsize_t>(Size - done, 0x40000000));
      int32_t put = s->IO.Write(s->Handle, static_cast<uint8_t*>(Buffer) + done, part);
      if (put <= 0) break;
      done += put;
      if (put < part) break;
    }
    s->Written = std::max<int64_t>(s->Written, int64_t(s->IO.Tell(s->Handle)) - s->Base);
  } catch (...) {
    s->Park();
    return -1;
  }
  return done;
}

toff_t ClientSeek(thandle_t Client, toff_t Offset, int Whence) {
  constexpr toff_t Failed = toff_t(-1);
  TTiffSession* s = SessionOf(Client);
  if (Offset == Failed) return Failed;
  // Positions of the I/O tables are 32-bit signed; libtiff passes negative
  // relative offsets as wrapped unsigned values.
  int64_t offset = int64_t(Offset);
  if (offset > MaxFileSize || offset < -MaxFileSize) return Failed;
  TSeekMode mode = smFromBeginning;
  if (Whence == SEEK_CUR)
    mode = smFromCurrent;
  else if (Whence == SEEK_END && !s->Writing)
    mode = smFromEnd;
  else
    offset += s->Base + (Whence == SEEK_END ? s->Written : 0);
  if (offset > MaxFileSize || (mode == smFromBeginning && offset < 0)) return Failed;
  try {
    int32_t pos = s->IO.Seek(s->Handle, int32_t(offset), mode);
    return pos < s->Base ? Failed : toff_t(pos - s->Base);
  } catch (...) {
    s->Park();
    return Failed;
  }
}

int ClientClose(thandle_t) { return 0; }

toff_t ClientSize(thandle_t Client) {
  TTiffSession* s = SessionOf(Client);
  try {
    if (s->Writing) return toff_t(s->Written);
    return toff_t(std::max<int64_t>(int64_t(MeasureHandleSize(s->IO, s->Handle)) - s->Base, 0));
  } catch (...) {
    s->Park();
    return 0;
  }
}

int ClientMap(thandle_t, void**, toff_t*) { return 0; }
void ClientUnmap(thandle_t, void*, toff_t) {}

// Closes the file on every way out of a load or save.
struct TTiffCloser {
  void operator()(TIFF* Tif) const { TIFFClose(Tif); }
};
using TTiffPtr = std::unique_ptr<TIFF, TTiffCloser>;

TTiffPtr OpenTiff(TTiffSession& Session, const char* Mode) {
  SilenceGlobalHandlers();
  Session.Writing = Mode[0] == 'w';
  Session.Base = std::max(Session.IO.Tell(Session.Handle), 0);
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  // No single buffer of libtiff's may exceed what one image may take: a
  // hostile strip or tile size fails there with libtiff's message.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(MaxImageSize));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, ErrorHandler, &Session);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, WarningHandler, &Session);
  TIFF* tif = TIFFClientOpenExt("LibTIFF", Mode, &Session, ClientRead, ClientWrite, ClientSeek, ClientClose,
                                ClientSize, ClientMap, ClientUnmap, opts);
  TIFFOpenOptionsFree(opts);
  return TTiffPtr(tif);
}

// An I/O failure inside libtiff comes first; then libtiff's own message.
[[noreturn]] void RaiseTiffError(const TTiffSession& Session, const char* What) {
  if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
  RaiseImagingError("TIFF Error: %s failed: %s", What,
                    Session.Error.empty() ? std::string("no reason given") : Session.Error);
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// What one directory becomes.
struct TPagePlan {
  uint32_t Width = 0, Height = 0;
  uint16_t Orientation = ORIENTATION_TOPLEFT;
  uint16_t BitsPerSample = 1, SamplesPerPixel = 1, SampleFormat = SAMPLEFORMAT_UINT;
  uint16_t Photometric = 0, PlanarConfig = PLANARCONFIG_CONTIG;
  TImageFormat Format = fmtNone;  // fmtNone: the RGBA reader
  // Samples of other depths and kinds, unpacked one by one (Format then
  // tells the pixel format they are scaled into).
  bool Unpacked = false;
  uint16_t InkSet = INKSET_CMYK;
  int64_t Bytes = 0;
};

// Colour samples of a photometric interpretation the unpacking reader
// handles, or 0.
int ColourSamples(uint16_t Photometric) {
  switch (Photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: return 1;
    case PHOTOMETRIC_RGB: return 3;
    case PHOTOMETRIC_SEPARATED: return 4;
    default: return 0;
  }
}

// Pixel format of layouts the scanline reader does not take as they are but
// whose samples can be unpacked: floating point of 32 and 64 bits, integers
// of 2 to 32 bits other than 8 (scaled exactly to the nearest wider format),
// signed and min-is-white 16-bit samples, 16-bit CMYK, tiled 1-bit images,
// and colour with more extra samples than alpha. fmtNone: the RGBA reader.
TImageFormat UnpackedFormat(const TPagePlan& P, bool Tiled) {
  const int colour = ColourSamples(P.Photometric);
  const uint16_t bps = P.BitsPerSample, spp = P.SamplesPerPixel;
  if (colour == 0 || spp < colour) return fmtNone;
  const bool alpha = spp > colour;
  const bool fp = P.SampleFormat == SAMPLEFORMAT_IEEEFP;
  const bool integer = P.SampleFormat == SAMPLEFORMAT_UINT || P.SampleFormat == SAMPLEFORMAT_INT ||
                       P.SampleFormat == SAMPLEFORMAT_VOID;
  if (!fp && !integer) return fmtNone;
  if (P.Photometric == PHOTOMETRIC_SEPARATED) {
    // 8-bit CMYK is the RGBA reader's.
    if (P.InkSet != INKSET_CMYK || fp || bps <= 8 || bps > 16) return fmtNone;
    return alpha ? fmtA16R16G16B16 : fmtR16G16B16;
  }
  if (fp) {
    if (bps != 32 && bps != 64 && bps != 16) return fmtNone;
    return colour == 1 && !alpha ? fmtR32F : fmtA32R32G32B32F;
  }
  if (bps == 0 || bps > 32) return fmtNone;
  // 1-bit strips and plain 8-bit samples keep the RGBA reader.
  if (bps == 1 && !Tiled) return fmtNone;
  if (bps == 8 && spp <= colour + 1) return fmtNone;
  if (colour == 1) {
    if (bps <= 8) return alpha ? fmtA8Gray8 : fmtGray8;
    if (bps <= 16) return alpha ? fmtA16Gray16 : fmtGray16;
    return alpha ? fmtA16Gray16 : fmtGray32;
  }
  if (bps <= 8) return alpha ? fmtA8R8G8B8 : fmtR8G8B8;
  if (bps <= 16) return alpha ? fmtA16R16G16B16 : fmtR16G16B16;
  return fmtA32R32G32B32F;
}

TImageFormat NativeFormat(const TPagePlan& P) {
  const uint16_t bps = P.BitsPerSample, spp = P.SamplesPerPixel;
  if (P.Photometric == PHOTOMETRIC_MINISBLACK) {
    if (P.SampleFormat == SAMPLEFORMAT_UINT) {
      if (bps == 8) return spp == 1 ? fmtGray8 : spp == 2 ? fmtA8Gray8 : fmtNone;
      if (bps == 16) return spp == 1 ? fmtGray16 : spp == 2 ? fmtA16Gray16 : fmtNone;
      if (bps == 32 && spp == 1) return fmtGray32;
    } else if (P.SampleFormat == SAMPLEFORMAT_IEEEFP && spp == 1) {
      if (bps == 16) return fmtR16F;
      if (bps == 32) return fmtR32F;
    }
  } else if (P.Photometric == PHOTOMETRIC_RGB) {
    if (P.SampleFormat == SAMPLEFORMAT_UINT) {
      if (bps == 8) return spp == 3 ? fmtR8G8B8 : spp == 4 ? fmtA8R8G8B8 : fmtNone;
      if (bps == 16) return spp == 3 ? fmtR16G16B16 : spp == 4 ? fmtA16R16G16B16 : fmtNone;
    } else if (P.SampleFormat == SAMPLEFORMAT_IEEEFP && spp == 4) {
      if (bps == 16) return fmtA16R16G16B16F;
      if (bps == 32) return fmtA32R32G32B32F;
    }
  } else if (P.Photometric == PHOTOMETRIC_PALETTE) {
    if (P.SampleFormat == SAMPLEFORMAT_UINT && bps == 8 && spp == 1) return fmtIndex8;
  }
  return fmtNone;
}

TPagePlan PlanPage(TIFF* Tif) {
  TPagePlan p;
  TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &p.Width);
  TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &p.Height);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_ORIENTATION, &p.Orientation);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &p.BitsPerSample);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &p.SamplesPerPixel);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLEFORMAT, &p.SampleFormat);
  if (!TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &p.Photometric)) p.Photometric = 0;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_PLANARCONFIG, &p.PlanarConfig);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_INKSET, &p.InkSet);
  p.Format = NativeFormat(p);
  if (p.Format != fmtNone) {
    // The rows libtiff delivers must be exactly our rows (contiguous) or one
    // sample of them (planar); anything else goes through the RGBA reader.
    const int64_t sampleBytes = p.BitsPerSample / 8;
    const bool contig = p.PlanarConfig == PLANARCONFIG_CONTIG || p.SamplesPerPixel == 1;
    const int64_t expected = int64_t(p.Width) * sampleBytes * (contig ? p.SamplesPerPixel : 1);
    if (TIFFScanlineSize64(Tif) != uint64_t(expected)) p.Format = fmtNone;
  }
  if (p.Format == fmtNone) {
    p.Format = UnpackedFormat(p, TIFFIsTiled(Tif) != 0);
    p.Unpacked = p.Format != fmtNone;
  }
  TImageFormatInfo info;
  QueryFormatInfo(p.Format == fmtNone ? fmtA8R8G8B8 : p.Format, info);
  p.Bytes = int64_t(p.Width) * int64_t(p.Height) * info.BytesPerPixel;
  return p;
}

#if defined(__x86_64__) || defined(__i386__)
#define TIFF_HAVE_SSSE3_PATH 1
// Samples 0 and 2 of 8-bit pixels swapped sixteen bytes at a time (five
// 3-byte or four 4-byte pixels; a byte after five pixels is stored as it
// was); returns the bytes done.
__attribute__((target("ssse3"))) int64_t SwapRedBlueSSSE3(uint8_t* Row, int64_t Bytes, int32_t Bpp) {
  const __m128i mask = Bpp == 4 ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
                                : _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  const int64_t step = Bpp == 4 ? 16 : 15;
  int64_t i = 0;
  for (; i + 16 <= Bytes; i += step) {
    __m128i* p = reinterpret_cast<__m128i*>(Row + i);
    _mm_storeu_si128(p, _mm_shuffle_epi8(_mm_loadu_si128(p), mask));
  }
  return i;
}

bool HaveSSSE3() {
  static const bool have = CpuSupports(cfSSSE3);
  return have;
}
#endif

// Swaps samples 0 and 2 of every pixel (R, G, B order to B, G, R and back).
void SwapRedBlue(uint8_t* Row, int64_t Width, int32_t Bpp, int32_t SampleSize) {
  if (SampleSize == 1) {
    int64_t x = 0;
#if defined(TIFF_HAVE_SSSE3_PATH)
    if ((Bpp == 3 || Bpp == 4) && HaveSSSE3()) x = SwapRedBlueSSSE3(Row, Width * Bpp, Bpp) / Bpp;
#endif
    for (Row += x * Bpp; x < Width; ++x, Row += Bpp) std::swap(Row[0], Row[2]);
    return;
  }
  uint8_t tmp[8];
  for (int64_t x = 0; x < Width; ++x, Row += Bpp) {
    std::memcpy(tmp, Row, size_t(SampleSize));
    std::memcpy(Row, Row + 2 * SampleSize, size_t(SampleSize));
    std::memcpy(Row + 2 * SampleSize, tmp, size_t(SampleSize));
  }
}

// Spreads one sample plane row (Count samples of Size bytes) into the
// interleaved row at sample position Sample of Stride samples.
void ScatterSamples(const uint8_t* Src, uint8_t* Dst, int64_t Count, int32_t Size, int32_t Sample, int32_t Stride) {
  Dst += size_t(Sample) * Size;
  const size_t step = size_t(Stride) * Size;
  for (int64_t i = 0; i < Count; ++i, Src += Size, Dst += step) std::memcpy(Dst, Src, size_t(Size));
}

// Reads the strips into the image; returns true when red and blue were
// already swapped (rows read whole are swapped while they are in cache).
bool ReadNativeStrips(TIFF* Tif, TTiffSession& Session, const TPagePlan& P, TImageData& Image, int32_t Bpp) {
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  const size_t stride = size_t(Image.Width) * size_t(Bpp);
  const int32_t spp = P.SamplesPerPixel;
  if (P.PlanarConfig == PLANARCONFIG_CONTIG || spp == 1) {
    const bool swap = P.Photometric == PHOTOMETRIC_RGB;
    for (uint32_t y = 0; y < P.Height; ++y) {
      if (TIFFReadScanline(Tif, bits + y * stride, y, 0) < 0) RaiseTiffError(Session, "Reading a scanline");
      if (swap) SwapRedBlue(bits + y * stride, Image.Width, Bpp, P.BitsPerSample / 8);
    }
    return swap;
  }
  // Planar: one plane after the other, so that every strip is decoded once.
  const int32_t size = P.BitsPerSample / 8;
  std::vector<uint8_t> plane(static_cast<size_t>(TIFFScanlineSize64(Tif)));
  for (int32_t s = 0; s < spp; ++s)
    for (uint32_t y = 0; y < P.Height; ++y) {
      if (TIFFReadScanline(Tif, plane.data(), y, uint16_t(s)) < 0) RaiseTiffError(Session, "Reading a scanline");
      ScatterSamples(plane.data(), bits + y * stride, P.Width, size, s, spp);
    }
  return false;
}

void ReadNativeTiles(TIFF* Tif, TTiffSession& Session, const TPagePlan& P, TImageData& Image, int32_t Bpp) {
  uint32_t tw = 0, th = 0;
  TIFFGetField(Tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(Tif, TIFFTAG_TILELENGTH, &th);
  const uint64_t tileSize = uint64_t(TIFFTileSize64(Tif));
  if (tw == 0 || th == 0 || tileSize == 0 || tileSize > uint64_t(MaxImageSize)) RaiseTiffError(Session, "Tile layout");
  const bool contig = P.PlanarConfig == PLANARCONFIG_CONTIG || P.SamplesPerPixel == 1;
  const int32_t spp = P.SamplesPerPixel, size = P.BitsPerSample / 8;
  const uint64_t tileRow = uint64_t(tw) * uint64_t(contig ? Bpp : size);
  if (tileRow * th > tileSize) RaiseTiffError(Session, "Tile layout");
  std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  const size_t stride = size_t(Image.Width) * size_t(Bpp);
  for (int32_t s = 0; s < (contig ? 1 : spp); ++s)
    for (uint32_t ty = 0; ty < P.Height; ty += th)
      for (uint32_t tx = 0; tx < P.Width; tx += tw) {
        if (TIFFReadTile(Tif, tile.data(), tx, ty, 0, uint16_t(s)) < 0) RaiseTiffError(Session, "Reading a tile");
        const uint32_t w = std::min(tw, P.Width - tx), h = std::min(th, P.Height - ty);
        for (uint32_t r = 0; r < h; ++r) {
          const uint8_t* src = tile.data() + r * tileRow;
          uint8_t* dst = bits + (ty + r) * stride + size_t(tx) * size_t(Bpp);
          if (contig)
            std::memcpy(dst, src, size_t(w) * size_t(Bpp));
          else
            ScatterSamples(src, dst, w, size, s, spp);
        }
      }
}

// Palette entries are 16-bit; files whose entries all fit in 8 bits were
// written with 8-bit values and are read as such.
void ReadColorMap(TIFF* Tif, TImageData& Image) {
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(Tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) return;
  bool eightBit = true;
  for (int i = 0; i < 256; ++i)
    if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
  const int shift = eightBit ? 0 : 8;
  for (int i = 0; i < 256; ++i)
    Image.Palette[i] = Color32(255, uint8_t(red[i] >> shift), uint8_t(green[i] >> shift), uint8_t(blue[i] >> shift));
}

// Takes colour channels stored multiplied by alpha (associated alpha) back
// to plain colour: c * max / a, 0 where a is 0; 8-bit results are truncated
// as Pillow does, 16-bit ones rounded as ImageMagick does. Alpha is the last
// of Channels samples of type T.
template <typename T>
void Unpremultiply(void* Bits, int64_t Pixels, int32_t Channels) {
  constexpr uint32_t Max = std::numeric_limits<T>::max();
  auto* p = static_cast<T*>(Bits);
  for (int64_t i = 0; i < Pixels; ++i, p += Channels) {
    const uint32_t a = p[Channels - 1];
    if (a == Max) continue;
    for (int32_t c = 0; c < Channels - 1; ++c)
      p[c] = a == 0 ? T(0) : T(std::min<uint64_t>(Max, (uint64_t(p[c]) * Max + (Max > 255 ? a / 2 : 0)) / a));
  }
}

// True when the last extra sample is alpha of the given kind.
bool LastExtraSampleIs(TIFF* Tif, uint16_t Kind) {
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  return TIFFGetField(Tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds && kinds[count - 1] == Kind;
}

// Turns rows stored in the file's orientation into the picture as shown:
// 2-4 mirror, 5-8 also exchange rows and columns.
void ApplyOrientation(TImageData& Image, uint16_t Orientation) {
  switch (Orientation) {
    case ORIENTATION_TOPRIGHT:
      FlipHorizontal(Image);
      return;
    case ORIENTATION_BOTRIGHT:
      FlipHorizontal(Image);
      FlipVertical(Image);
      return;
    case ORIENTATION_BOTLEFT:
      FlipVertical(Image);
      return;
    case ORIENTATION_LEFTTOP:
    case ORIENTATION_RIGHTTOP:
    case ORIENTATION_RIGHTBOT:
    case ORIENTATION_LEFTBOT:
      break;
    default:
      return;
  }
  TImageData turned;
  if (!CreateImage(Image.Height, Image.Width, Image.Format, turned)) return;
  TImageFormatInfo info;
  QueryFormatInfo(Image.Format, info);
  const size_t bpp = size_t(info.BytesPerPixel);
  const auto* src = static_cast<const uint8_t*>(Image.Bits);
  auto* dst = static_cast<uint8_t*>(turned.Bits);
  // Source row y becomes target column y.
  for (int32_t y = 0; y < Image.Height; ++y) {
    const uint8_t* s = src + size_t(y) * Image.Width * bpp;
    for (int32_t x = 0; x < Image.Width; ++x, s += bpp)
      std::memcpy(dst + (size_t(x) * turned.Width + size_t(y)) * bpp, s, bpp);
  }
  if (Image.Palette && turned.Palette)
    std::memcpy(turned.Palette, Image.Palette, sizeof(TColor32Rec) * size_t(info.PaletteEntries));
  ReleaseImage(Image);
  Image = turned;
  if (Orientation == ORIENTATION_RIGHTTOP || Orientation == ORIENTATION_RIGHTBOT) FlipHorizontal(Image);
  if (Orientation == ORIENTATION_RIGHTBOT || Orientation == ORIENTATION_LEFTBOT) FlipVertical(Image);
}

// Rows of a directory, strip or tile, as packed sample bytes: one buffer per
// row holding every sample (contiguous) or one per sample plane (separate).
class TRowSource {
public:
  TRowSource(TIFF* Tif, TTiffSession& Session, const TPagePlan& P) : FTif(Tif), FSession(Session), FP(P) {
    FContig = P.PlanarConfig == PLANARCONFIG_CONTIG || P.SamplesPerPixel == 1;
    FPlanes = FContig ? 1 : P.SamplesPerPixel;
    const uint64_t perRow = uint64_t(P.Width) * P.BitsPerSample * (FContig ? P.SamplesPerPixel : 1);
    FRowBytes = int64_t((perRow + 7) / 8);
    FTiled = TIFFIsTiled(Tif) != 0;
    if (FTiled) {
      TIFFGetField(Tif, TIFFTAG_TILEWIDTH, &FTileWidth);
      TIFFGetField(Tif, TIFFTAG_TILELENGTH, &FTileHeight);
      const uint64_t tileSize = uint64_t(TIFFTileSize64(Tif));
      const uint64_t tileRow = (uint64_t(FTileWidth) * P.BitsPerSample * (FContig ? P.SamplesPerPixel : 1) + 7) / 8;
      if (FTileWidth == 0 || FTileHeight == 0 || tileSize == 0 || tileSize > uint64_t(MaxImageSize) ||
          tileRow * FTileHeight > tileSize || FTileWidth % 8 != 0)
        RaiseTiffError(Session, "Tile layout");
      FTile.resize(size_t(tileSize));
      FTileRowBytes = int64_t(tileRow);
      // A band of whole rows, as tall as a tile, per plane.
      if (uint64_t(FRowBytes) * FTileHeight * FPlanes > uint64_t(MaxImageSize)) RaiseTiffError(Session, "Tile layout");
      FBand.resize(size_t(FRowBytes) * FTileHeight * FPlanes);
    } else {
      if (uint64_t(TIFFScanlineSize64(Tif)) > uint64_t(FRowBytes)) FRowBytes = int64_t(TIFFScanlineSize64(Tif));
      if (FContig) {
        FBand.resize(size_t(FRowBytes));
      } else {
        // Separate planes are stored one after the other and compressed
        // strips are read in order only: every plane is read whole first.
        if (uint64_t(FRowBytes) * P.Height * FPlanes > uint64_t(MaxImageSize)) RaiseTiffError(Session, "Strip layout");
        FBand.resize(size_t(FRowBytes) * P.Height * FPlanes);
        for (int32_t s = 0; s < FPlanes; ++s)
          for (uint32_t y = 0; y < P.Height; ++y) {
            if ((y & 255) == 0) PollCancel();
            if (TIFFReadScanline(Tif, FBand.data() + (size_t(s) * P.Height + y) * size_t(FRowBytes), y, uint16_t(s)) < 0)
              RaiseTiffError(Session, "Reading a scanline");
          }
      }
    }
  }
  bool Contiguous() const { return FContig; }
  // The packed bytes of row Y of plane Plane (rows are asked for in order).
  const uint8_t* Row(uint32_t Y, int32_t Plane) {
    if (!FTiled && !FContig) return FBand.data() + (size_t(Plane) * FP.Height + Y) * size_t(FRowBytes);
    if (!FTiled) {
      if (FLoadedRow != Y) {
        if (TIFFReadScanline(FTif, FBand.data(), Y, 0) < 0) RaiseTiffError(FSession, "Reading a scanline");
        FLoadedRow = Y;
      }
      return FBand.data();
    }
    const uint32_t band = Y / FTileHeight;
    if (band != FLoadedBand) LoadBand(band);
    return FBand.data() + (size_t(Plane) * FTileHeight + (Y - band * FTileHeight)) * size_t(FRowBytes);
  }

private:
  void LoadBand(uint32_t Band) {
    const uint32_t ty = Band * FTileHeight;
    std::fill(FBand.begin(), FBand.end(), 0);
    const uint64_t bitsPerPixel = uint64_t(FP.BitsPerSample) * (FContig ? FP.SamplesPerPixel : 1);
    for (int32_t s = 0; s < FPlanes; ++s)
      for (uint32_t tx = 0; tx < FP.Width; tx += FTileWidth) {
        if (TIFFReadTile(FTif, FTile.data(), tx, ty, 0, uint16_t(s)) < 0) RaiseTiffError(FSession, "Reading a tile");
        const uint32_t w = std::min(FTileWidth, FP.Width - tx), h = std::min(FTileHeight, FP.Height - ty);
        // Tile widths are multiples of 16 pixels, so every tile starts on a
        // whole byte of the row.
        const size_t at = size_t(uint64_t(tx) * bitsPerPixel / 8);
        const size_t bytes = size_t((uint64_t(w) * bitsPerPixel + 7) / 8);
        for (uint32_t r = 0; r < h; ++r)
          std::memcpy(FBand.data() + (size_t(s) * FTileHeight + r) * size_t(FRowBytes) + at,
                      FTile.data() + size_t(r) * size_t(FTileRowBytes), std::min(bytes, size_t(FRowBytes) - at));
      }
    FLoadedBand = Band;
  }

  TIFF* FTif;
  TTiffSession& FSession;
  const TPagePlan& FP;
  bool FContig = true, FTiled = false;
  int32_t FPlanes = 1;
  int64_t FRowBytes = 0, FTileRowBytes = 0;
  uint32_t FTileWidth = 0, FTileHeight = 0;
  uint32_t FLoadedRow = UINT32_MAX, FLoadedBand = UINT32_MAX;
  std::vector<uint8_t> FTile, FBand;
};

// Sample N (counted in samples from the row's start) of Bits bits: whole
// bytes in the machine's order (libtiff has swapped them), other depths
// packed from the most significant bit.
uint64_t SampleAt(const uint8_t* Row, uint64_t N, uint32_t Bits) {
  switch (Bits) {
    case 8: return Row[N];
    case 16: {
      uint16_t v;
      std::memcpy(&v, Row + N * 2, 2);
      return v;
    }
    case 24: {
      const uint8_t* p = Row + N * 3;
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
    case 32: {
      uint32_t v;
      std::memcpy(&v, Row + N * 4, 4);
      return v;
    }
    case 64: {
      uint64_t v;
      std::memcpy(&v, Row + N * 8, 8);
      return v;
    }
    default: break;
  }
  uint64_t bit = N * Bits, v = 0;
  for (uint32_t k = 0; k < Bits; ++k, ++bit) v = v << 1 | ((Row[bit >> 3] >> (7 - (bit & 7))) & 1);
  return v;
}

// Reads a directory whose samples are unpacked one by one and scaled into
// the plan's format (pixels in memory order: blue, green, red, alpha).
void ReadUnpacked(TIFF* Tif, TTiffSession& Session, const TPagePlan& P, TImageData& Image) {
  TImageFormatInfo info;
  QueryFormatInfo(P.Format, info);
  TRowSource rows(Tif, Session, P);
  const int colour = ColourSamples(P.Photometric);
  const uint32_t spp = P.SamplesPerPixel, bps = P.BitsPerSample;
  const bool alpha = info.HasAlphaChannel;
  const bool fp = P.SampleFormat == SAMPLEFORMAT_IEEEFP, isSigned = P.SampleFormat == SAMPLEFORMAT_INT;
  const bool invert = P.Photometric == PHOTOMETRIC_MINISWHITE;
  const uint64_t max = bps >= 64 ? ~uint64_t(0) : (uint64_t(1) << bps) - 1;
  const int32_t channels = info.ChannelCount, sampleBytes = info.BytesPerPixel / channels;
  const uint64_t targetMax = info.IsFloatingPoint ? 0 : sampleBytes >= 8 ? ~uint64_t(0)
                                                                          : (uint64_t(1) << (8 * sampleBytes)) - 1;
  // Channel slot of each colour sample (and of alpha) in the pixel.
  int32_t slots[5] = {0, 0, 0, 0, 0};
  if (colour == 1) {
    slots[0] = 0;
    slots[1] = 1;
  } else {
    slots[0] = 2, slots[1] = 1, slots[2] = 0, slots[3] = 3;
  }
  if (info.IsFloatingPoint && colour == 1 && alpha) slots[1] = 3;  // gray and alpha as RGBA
  const int used = std::min<int>(int(spp), colour + (alpha ? 1 : 0));
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  double fvalues[5] = {};
  uint64_t ivalues[5] = {};
  for (uint32_t y = 0; y < P.Height; ++y) {
    if ((y & 63) == 0) PollCancel();
    uint8_t* out = bits + size_t(y) * size_t(Image.Width) * size_t(info.BytesPerPixel);
    for (uint32_t x = 0; x < P.Width; ++x, out += info.BytesPerPixel) {
      for (int s = 0; s < used; ++s) {
        const uint8_t* row = rows.Row(y, rows.Contiguous() ? 0 : s);
        const uint64_t raw = SampleAt(row, rows.Contiguous() ? uint64_t(x) * spp + uint64_t(s) : x, bps);
        if (fp) {
          double v;
          if (bps == 64) {
            std::memcpy(&v, &raw, 8);
          } else if (bps == 32) {
            float f;
            const uint32_t r32 = uint32_t(raw);
            std::memcpy(&f, &r32, 4);
            v = f;
          } else {
            v = HalfToFloat(uint16_t(raw));
          }
          fvalues[size_t(s)] = v;
          continue;
        }
        uint64_t v = raw;
        if (isSigned) v = (v + (uint64_t(1) << (bps - 1))) & max;  // two's complement to offset
        if (invert && s < colour) v = max - v;
        ivalues[size_t(s)] = v;
      }
      if (P.Photometric == PHOTOMETRIC_SEPARATED) {
        // Ink to light: R = (1 - C)(1 - K), rounded, in 16 bits.
        uint16_t px[4];
        const uint64_t k = max - ivalues[3];
        for (int c = 0; c < 3; ++c) {
          const uint64_t light = (max - ivalues[size_t(c)]) * k;  // up to max^2
          const uint64_t scaled = (uint64_t((unsigned __int128)light * 65535 / max) + max / 2) / max;
          px[slots[c]] = uint16_t(std::min<uint64_t>(scaled, 65535));
        }
        px[3] = alpha ? uint16_t((ivalues[4] * 65535 + max / 2) / max) : 65535;
        std::memcpy(out, px, size_t(info.BytesPerPixel));
        continue;
      }
      if (info.IsFloatingPoint) {
        float px[4] = {0, 0, 0, 1};
        for (int s = 0; s < used; ++s) {
          const double v = fp ? fvalues[size_t(s)] : double(ivalues[size_t(s)]) / double(max);
          px[slots[s]] = float(v);
        }
        if (colour == 1) px[1] = px[2] = px[0];
        std::memcpy(out, px, size_t(info.BytesPerPixel));
        continue;
      }
      for (int s = 0; s < used; ++s) {
        // Exact scaling to the target depth, rounded.
        const uint64_t v = uint64_t(((unsigned __int128)ivalues[size_t(s)] * targetMax + max / 2) / max);
        uint8_t* dst = out + slots[s] * sampleBytes;
        if (sampleBytes == 1) {
          *dst = uint8_t(v);
        } else if (sampleBytes == 2) {
          const uint16_t w = uint16_t(v);
          std::memcpy(dst, &w, 2);
        } else {
          const uint32_t w = uint32_t(v);
          std::memcpy(dst, &w, 4);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

// Reads bytes of the file at an offset from its first byte (for the EXIF
// reader, which walks the directories itself).
bool SessionReadAt(void* Context, uint64_t Offset, size_t Size, void* Target) {
  auto* s = static_cast<TTiffSession*>(Context);
  if (Offset > uint64_t(MaxFileSize) || Size > size_t(INT32_MAX)) return false;
  const int64_t at = s->Base + int64_t(Offset);
  if (at > MaxFileSize || s->IO.Seek(s->Handle, int32_t(at), smFromBeginning) != at) return false;
  return s->IO.Read(s->Handle, Target, int32_t(Size)) == int32_t(Size);
}

// The profile, XMP packet and descriptive tags with the EXIF and GPS
// directories of the first directory, for the metadata scope.
void ReadMetadata(TIFF* Tif, TTiffSession& Session) {
  // libtiff turns the pixels upright from the file's orientation itself.
  MarkLoadedUpright();
  uint32_t count = 0;
  void* data = nullptr;
  if (MetadataWanted(mkIcc) && TIFFGetField(Tif, TIFFTAG_ICCPROFILE, &count, &data) && data &&
      MetadataBlockFits(mkIcc, count))
    AcceptIcc(data, count);
  if (MetadataWanted(mkXmp) && TIFFGetField(Tif, TIFFTAG_XMLPACKET, &count, &data) && data &&
      MetadataBlockFits(mkXmp, count))
    AcceptXmp(data, count);
  if (MetadataWanted(mkExif) && !TIFFIsBigTIFF(Tif)) {
    const int32_t position = Session.IO.Tell(Session.Handle);
    try {
      const int64_t size = MeasureHandleSize(Session.IO, Session.Handle) - Session.Base;
      std::string exif = size > 0 ? ExifFromTiffStructure(SessionReadAt, &Session, uint64_t(size)) : std::string();
      if (!exif.empty()) AcceptExif(exif.data(), exif.size());
    } catch (const EImagingError&) {
      // An unreadable structure only costs the EXIF block.
    }
    Session.IO.Seek(Session.Handle, position, smFromBeginning);
  }
}

// A CMYK page with a CMYK profile, converted through it (OptConvertToSRGB);
// false when the page is not one (the RGBA reader's rule applies then).
bool ReadCmykThroughProfile(TIFF* Tif, TTiffSession& Session, const TPagePlan& P, TImageData& Image) {
  const std::string* icc = ConvertToSRGBEnabled() ? LoadedIcc() : nullptr;
  uint16_t inkSet = INKSET_CMYK;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_INKSET, &inkSet);
  if (!icc || IccColorSpace(*icc) != "CMYK" || P.Photometric != PHOTOMETRIC_SEPARATED || inkSet != INKSET_CMYK ||
      P.BitsPerSample != 8 || P.SamplesPerPixel != 4 || P.PlanarConfig != PLANARCONFIG_CONTIG || TIFFIsTiled(Tif) ||
      TIFFScanlineSize64(Tif) != uint64_t(P.Width) * 4 || Image.Format != fmtA8R8G8B8)
    return false;
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  const size_t stride = size_t(P.Width) * 4;
  for (uint32_t y = 0; y < P.Height; ++y) {
    if (CancelRequested()) PollCancel();
    if (TIFFReadScanline(Tif, bits + size_t(y) * stride, y, 0) < 0) RaiseTiffError(Session, "Reading a scanline");
  }
  if (!ConvertCmykToSRGB(bits, size_t(P.Width) * P.Height, *icc, false)) return false;
  MarkLoadedToSRGB();
  return true;
}

// Reads the current directory into Image (which the caller releases on error).
bool ReadPage(TIFF* Tif, TTiffSession& Session, const TPagePlan& P, TImageData& Image) {
  if (P.Width == 0 || P.Height == 0 || P.Width > uint32_t(INT32_MAX) || P.Height > uint32_t(INT32_MAX))
    RaiseImagingError("TIFF image has invalid dimensions %d x %d.", int64_t(P.Width), int64_t(P.Height));
  const TImageFormat format = P.Format == fmtNone ? fmtA8R8G8B8 : P.Format;
  if (!CreateImage(int32_t(P.Width), int32_t(P.Height), format, Image)) return false;
  TImageFormatInfo info;
  QueryFormatInfo(format, info);
  if (P.Unpacked) {
    ReadUnpacked(Tif, Session, P, Image);
    if (info.HasAlphaChannel && !info.IsFloatingPoint && LastExtraSampleIs(Tif, EXTRASAMPLE_ASSOCALPHA)) {
      const int64_t pixels = int64_t(Image.Width) * Image.Height;
      if (info.BytesPerPixel / info.ChannelCount == 1)
        Unpremultiply<uint8_t>(Image.Bits, pixels, info.ChannelCount);
      else
        Unpremultiply<uint16_t>(Image.Bits, pixels, info.ChannelCount);
    }
  } else if (P.Format != fmtNone) {
    bool swapped = false;
    if (TIFFIsTiled(Tif))
      ReadNativeTiles(Tif, Session, P, Image, info.BytesPerPixel);
    else
      swapped = ReadNativeStrips(Tif, Session, P, Image, info.BytesPerPixel);
    if (format == fmtIndex8) ReadColorMap(Tif, Image);
    if (P.Photometric == PHOTOMETRIC_RGB && !swapped) {
      const int32_t sampleSize = P.BitsPerSample / 8;
      auto* bits = static_cast<uint8_t*>(Image.Bits);
      SwapRedBlue(bits, int64_t(Image.Width) * Image.Height, info.BytesPerPixel, sampleSize);
    }
    if (info.HasAlphaChannel && !info.IsFloatingPoint && LastExtraSampleIs(Tif, EXTRASAMPLE_ASSOCALPHA)) {
      const int64_t pixels = int64_t(Image.Width) * Image.Height;
      if (P.BitsPerSample == 8)
        Unpremultiply<uint8_t>(Image.Bits, pixels, info.ChannelCount);
      else
        Unpremultiply<uint16_t>(Image.Bits, pixels, info.ChannelCount);
    }
  } else if (!ReadCmykThroughProfile(Tif, Session, P, Image)) {
    // libtiff delivers R, G, B, A bytes in the file's own row order when asked
    // for the file's orientation; our orientation step then applies.
    if (!TIFFReadRGBAImageOriented(Tif, P.Width, P.Height, static_cast<uint32_t*>(Image.Bits), P.Orientation, 0))
      RaiseTiffError(Session, "Reading the image");
    SwapRedBlue(static_cast<uint8_t*>(Image.Bits), int64_t(Image.Width) * Image.Height, 4, 1);
    // The RGBA reader multiplies colour by alpha whatever the file stores.
    if (LastExtraSampleIs(Tif, EXTRASAMPLE_ASSOCALPHA) || LastExtraSampleIs(Tif, EXTRASAMPLE_UNASSALPHA))
      Unpremultiply<uint8_t>(Image.Bits, int64_t(Image.Width) * Image.Height, 4);
  }
  if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
  ApplyOrientation(Image, P.Orientation);
  return true;
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

// Deflated strips hold about this many bytes of rows; the level is what
// libtiff uses by default.
constexpr size_t DeflateStripBytes = size_t(1) << 20;
constexpr int32_t DeflateLevel = 6;

// Horizontal differencing of a row of Samples samples of Bits bits in
// native order, Spp to a pixel: each sample less the one a pixel before.
// Samples of SampleSize bytes in the file's byte order when it is not the
// machine's (strips handed to libtiff whole are not swapped by it).
void SwapSampleBytes(uint8_t* Data, size_t Size, int32_t SampleSize) {
  if (SampleSize == 2) {
    for (size_t i = 0; i + 1 < Size; i += 2) std::swap(Data[i], Data[i + 1]);
  } else if (SampleSize == 4) {
    for (size_t i = 0; i + 3 < Size; i += 4) {
      std::swap(Data[i], Data[i + 3]);
      std::swap(Data[i + 1], Data[i + 2]);
    }
  } else if (SampleSize == 8) {
    for (size_t i = 0; i + 7 < Size; i += 8) std::reverse(Data + i, Data + i + 8);
  }
}

void DifferenceRow(uint8_t* Row, size_t Samples, size_t Spp, uint16_t Bits) {
  if (Bits == 8) {
    // From the end, sixteen samples at a time: both operands are loaded
    // before the difference is stored, and nothing below is changed yet.
    using TBytes16 = uint8_t __attribute__((vector_size(16)));
    size_t i = Samples;
    for (; i >= Spp + 16; i -= 16) {
      TBytes16 a, b;
      std::memcpy(&a, Row + i - 16, 16);
      std::memcpy(&b, Row + i - 16 - Spp, 16);
      a -= b;
      std::memcpy(Row + i - 16, &a, 16);
    }
    for (; i-- > Spp;) Row[i] = uint8_t(Row[i] - Row[i - Spp]);
    return;
  }
  for (size_t i = Samples; i-- > Spp;) {
    uint16_t a, b;
    std::memcpy(&a, Row + 2 * i, 2);
    std::memcpy(&b, Row + 2 * (i - Spp), 2);
    a = uint16_t(a - b);
    std::memcpy(Row + 2 * i, &a, 2);
  }
}

// What the first page carries of the metadata a save on this thread writes.
struct TPageMetadata {
  uint16_t Orientation = ORIENTATION_TOPLEFT;
  std::vector<TExifText> Texts;
  uint64_t ExifOffset = 0, GpsOffset = 0;
  bool Any = false;
};

// The ASCII tags of the first directory libtiff knows and writes as text.
bool IsTextTag(uint16_t Tag) {
  switch (Tag) {
    case TIFFTAG_DOCUMENTNAME: case TIFFTAG_IMAGEDESCRIPTION: case TIFFTAG_MAKE: case TIFFTAG_MODEL:
    case TIFFTAG_SOFTWARE: case TIFFTAG_DATETIME: case TIFFTAG_ARTIST: case TIFFTAG_COPYRIGHT:
      return true;
    default:
      return false;
  }
}

// Writes the EXIF and GPS directories of the carried EXIF right behind the
// header, before any image data (libtiff puts everything it writes at the
// end of the file), and returns what the first directory gets.
TPageMetadata WriteMetadataBlock(TTiffSession& Session) {
  TPageMetadata m;
  const std::string* exif = ExifForSave();
  m.Any = exif || XmpForSave() || IccForSave(false) || IccForSave(true);
  if (!exif) return m;
  const int32_t orientation = ExifOrientation(*exif);
  m.Orientation = uint16_t(orientation);
  for (TExifText& t : ExifIfd0Texts(*exif))
    if (IsTextTag(t.Tag)) m.Texts.push_back(std::move(t));
  constexpr uint64_t HeaderSize = 8;
  std::string block;
  if (ExifSubDirectoriesAt(*exif, HeaderSize, block, m.ExifOffset, m.GpsOffset)) {
    const int64_t at = Session.Base + int64_t(HeaderSize);
    if (at + int64_t(block.size()) > MaxFileSize || Session.IO.Seek(Session.Handle, int32_t(at), smFromBeginning) != at ||
        Session.IO.Write(Session.Handle, block.data(), int32_t(block.size())) != int32_t(block.size()))
      RaiseImagingError("TIFF Error: Writing the EXIF directories failed.");
    Session.Written = std::max<int64_t>(Session.Written, int64_t(HeaderSize + block.size()));
  }
  return m;
}

// The pixels of one page: an image in memory, or the rows of a reader taken
// in order from the top (8-bit gray or colour, colour in either order).
struct TPageSource {
  int32_t Width = 0;
  int32_t Height = 0;
  TImageFormat Format = fmtNone;
  PPalette32 Palette = nullptr;
  const uint8_t* Bits = nullptr;
  TRowReader* Reader = nullptr;
  // Colour rows in R, G, B order (the file's) rather than B, G, R.
  bool RedFirst = false;
};

TPageSource ImageSource(const TImageData& Image) {
  TPageSource source;
  source.Width = Image.Width;
  source.Height = Image.Height;
  source.Format = Image.Format;
  source.Palette = Image.Palette;
  source.Bits = static_cast<const uint8_t*>(Image.Bits);
  return source;
}

void WritePage(TIFF* Tif, TTiffSession& Session, const TPageSource& Image, uint16_t Compression,
               const TPageMetadata* Metadata) {
  TImageFormatInfo info;
  QueryFormatInfo(Image.Format, info);
  const int32_t bytesPerSample = info.BytesPerPixel / info.ChannelCount;
  const uint16_t bps = uint16_t(bytesPerSample * 8), spp = uint16_t(info.ChannelCount);
  const uint16_t sampleFormat = info.IsFloatingPoint ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
  uint16_t photometric = PHOTOMETRIC_RGB;
  if (info.IsIndexed)
    photometric = PHOTOMETRIC_PALETTE;
  else if (info.HasGrayChannel || info.ChannelCount == 1)
    photometric = PHOTOMETRIC_MINISBLACK;
  if (Compression == COMPRESSION_JPEG &&
      !(bps == 8 && (spp == 1 || spp == 3) && !info.IsIndexed && !info.IsFloatingPoint))
    Compression = COMPRESSION_LZW;

  TIFFSetField(Tif, TIFFTAG_IMAGEWIDTH, uint32_t(Image.Width));
  TIFFSetField(Tif, TIFFTAG_IMAGELENGTH, uint32_t(Image.Height));
  TIFFSetField(Tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(Tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(Tif, TIFFTAG_ORIENTATION, Metadata ? Metadata->Orientation : uint16_t(ORIENTATION_TOPLEFT));
  TIFFSetField(Tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(Tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(Tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
  TIFFSetField(Tif, TIFFTAG_COMPRESSION, Compression);
  const size_t stride = size_t(Image.Width) * size_t(info.BytesPerPixel);
  // Deflate: strips of about a megabyte, each deflated on its own (on the
  // spare cores too), with horizontal differencing of integer samples.
  const bool deflate = Compression == COMPRESSION_ADOBE_DEFLATE;
  const bool differencing = deflate && !info.IsIndexed && !info.IsFloatingPoint && (bps == 8 || bps == 16);
  const uint32_t stripRows =
      deflate ? uint32_t(std::clamp<size_t>(DeflateStripBytes / std::max<size_t>(stride, 1), 1, size_t(Image.Height)))
              : TIFFDefaultStripSize(Tif, uint32_t(Image.Height));
  TIFFSetField(Tif, TIFFTAG_ROWSPERSTRIP, stripRows);
  if (differencing) TIFFSetField(Tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // The last sample of gray + alpha and RGB + alpha is unassociated alpha;
  // without this tag readers take it for an unknown extra sample.
  if (info.HasAlphaChannel && (spp == 2 || spp == 4)) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(Tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Colour map entries are 16-bit: v * 257 is v in the high byte (what
  // libtiff and Pillow read) and also v exactly when a reader scales.
  if (info.IsIndexed) {
    std::vector<uint16_t> red(256, 0), green(256, 0), blue(256, 0);
    for (int32_t i = 0; i < std::min(info.PaletteEntries, 256); ++i) {
      red[size_t(i)] = uint16_t(Image.Palette[i].R * 257);
      green[size_t(i)] = uint16_t(Image.Palette[i].G * 257);
      blue[size_t(i)] = uint16_t(Image.Palette[i].B * 257);
    }
    TIFFSetField(Tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }

  if (Metadata) {
    const bool gray = photometric == PHOTOMETRIC_MINISBLACK;
    if (const std::string* icc = IccForSave(gray)) TIFFSetField(Tif, TIFFTAG_ICCPROFILE, uint32_t(icc->size()), icc->data());
    if (const std::string* xmp = XmpForSave()) TIFFSetField(Tif, TIFFTAG_XMLPACKET, uint32_t(xmp->size()), xmp->data());
    for (const TExifText& t : Metadata->Texts) TIFFSetField(Tif, t.Tag, t.Value.c_str());
    if (Metadata->ExifOffset) TIFFSetField(Tif, TIFFTAG_EXIFIFD, uint64_t(Metadata->ExifOffset));
    if (Metadata->GpsOffset) TIFFSetField(Tif, TIFFTAG_GPSIFD, uint64_t(Metadata->GpsOffset));
  }

  // Rows go through a buffer in file sample order; the image is left alone.
  // Rows of a reader come in order: fetch then reads the next Count of them.
  const auto* bits = Image.Bits;
  const bool swapSamples = TIFFIsByteSwapped(Tif) && bytesPerSample > 1;
  const bool swapRedBlue = photometric == PHOTOMETRIC_RGB && !Image.RedFirst;
  auto fetch = [&](uint8_t* Rows, size_t First, size_t Count) {
    if (Image.Reader)
      Image.Reader->ReadRows(Rows, int32_t(Count));
    else
      std::memcpy(Rows, bits + First * stride, Count * stride);
  };
  auto writeRaw = [&](uint32_t Strip, uint8_t* Data, size_t Size) {
    if (TIFFWriteRawStrip(Tif, Strip, Data, tmsize_t(Size)) != tmsize_t(Size)) {
      if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
      RaiseTiffError(Session, "Writing a strip");
    }
  };
  if (deflate) {
    const size_t strips = (size_t(Image.Height) + stripRows - 1) / stripRows;
    // The rows of a reader come in order: the thread that deflates a strip
    // waits for its turn to read them, so the strips are read one after the
    // other while those read already are deflated on the other cores.
    std::mutex turnLock;
    std::condition_variable turnChanged;
    size_t nextStrip = 0;
    std::exception_ptr readFailure;
    auto readStrip = [&](size_t Index, uint8_t* Rows, size_t Count) {
      std::unique_lock<std::mutex> lock(turnLock);
      turnChanged.wait(lock, [&] { return nextStrip == Index || readFailure; });
      if (readFailure) std::rethrow_exception(readFailure);
      try {
        Image.Reader->ReadRows(Rows, int32_t(Count));
      } catch (...) {
        readFailure = std::current_exception();
        turnChanged.notify_all();
        throw;
      }
      ++nextStrip;
      turnChanged.notify_all();
    };
    DeflateSeparatePieces(
        DeflateLevel, strips,
        [&](size_t Index, std::vector<uint8_t>& Data) {
          const size_t first = Index * stripRows, last = std::min(size_t(Image.Height), first + stripRows);
          Data.resize((last - first) * stride);
          if (Image.Reader)
            readStrip(Index, Data.data(), last - first);
          else
            std::memcpy(Data.data(), bits + first * stride, Data.size());
          for (size_t y = first; y < last; ++y) {
            uint8_t* row = Data.data() + (y - first) * stride;
            if (swapRedBlue) SwapRedBlue(row, Image.Width, info.BytesPerPixel, bytesPerSample);
            if (differencing) DifferenceRow(row, size_t(Image.Width) * spp, spp, bps);
            if (swapSamples) SwapSampleBytes(row, stride, bytesPerSample);
          }
        },
        [&](size_t Index, const uint8_t* Data, size_t Size) {
          writeRaw(uint32_t(Index), const_cast<uint8_t*>(Data), Size);
        });
    if (!TIFFWriteDirectory(Tif)) RaiseTiffError(Session, "Writing a directory");
    if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
    return;
  }
  // The rows of each strip in bands of BandRows, fetched and put in the
  // file's order: Band(Strip, Data, Size) takes each band, StripDone(Strip)
  // follows a strip's last one.
  auto eachBand = [&](size_t BandRows, auto&& Band, auto&& StripDone) {
    std::vector<uint8_t> band;
    for (size_t first = 0; first < size_t(Image.Height); first += stripRows) {
      const size_t last = std::min(size_t(Image.Height), first + stripRows);
      const uint32_t strip = uint32_t(first / stripRows);
      for (size_t y = first; y < last; y += BandRows) {
        PollCancel();
        const size_t rows = std::min(BandRows, last - y);
        band.resize(rows * stride);
        fetch(band.data(), y, rows);
        if (swapRedBlue)
          for (size_t r = 0; r < rows; ++r)
            SwapRedBlue(band.data() + r * stride, Image.Width, info.BytesPerPixel, bytesPerSample);
        if (swapSamples) SwapSampleBytes(band.data(), band.size(), bytesPerSample);
        Band(strip, band.data(), band.size());
      }
      StripDone(strip);
    }
  };
  if (Compression == COMPRESSION_LZW) {
    // Coded as libtiff codes it, strip by strip, a band of rows at a time,
    // and handed to libtiff in blocks of about a megabyte.
    std::unique_ptr<uint8_t[]> coded;
    size_t codedRoom = 0, codedSize = 0;
    TLzwEncoder encoder;
    auto flush = [&](uint32_t Strip) {
      if (codedSize == 0) return;
      writeRaw(Strip, coded.get(), codedSize);
      codedSize = 0;
    };
    auto room = [&](size_t Bytes) {
      if (codedSize + Bytes <= codedRoom) return;
      std::unique_ptr<uint8_t[]> more(new uint8_t[codedSize + Bytes]);
      if (codedSize) std::memcpy(more.get(), coded.get(), codedSize);
      coded = std::move(more);
      codedRoom = codedSize + Bytes;
    };
    encoder.Begin();  // and again by each Finish
    eachBand(
        std::max<size_t>(1, (size_t(1) << 18) / std::max<size_t>(stride, 1)),
        [&](uint32_t Strip, const uint8_t* Data, size_t Size) {
          room(TLzwEncoder::AddBound(Size));
          codedSize += encoder.Add(Data, Size, coded.get() + codedSize);
          if (codedSize >= (size_t(1) << 20)) flush(Strip);
        },
        [&](uint32_t Strip) {
          room(TLzwEncoder::FinishBound);
          codedSize += encoder.Finish(coded.get() + codedSize);
          flush(Strip);
        });
    if (!TIFFWriteDirectory(Tif)) RaiseTiffError(Session, "Writing a directory");
    if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
    return;
  }
  if (Compression == COMPRESSION_NONE) {
    // The rows as they are, handed to libtiff a band of about a megabyte at
    // a time (appended to the strip): libtiff's scanline writer would hold
    // a whole strip, which is the whole picture here.
    eachBand(std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(stride, 1)), writeRaw, [](uint32_t) {});
    if (!TIFFWriteDirectory(Tif)) RaiseTiffError(Session, "Writing a directory");
    if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
    return;
  }
  std::vector<uint8_t> row(stride);
  for (int32_t y = 0; y < Image.Height; ++y) {
    fetch(row.data(), size_t(y), 1);
    if (swapRedBlue) SwapRedBlue(row.data(), Image.Width, info.BytesPerPixel, bytesPerSample);
    if (TIFFWriteScanline(Tif, row.data(), uint32_t(y), 0) < 0) RaiseTiffError(Session, "Writing a scanline");
  }
  if (!TIFFWriteDirectory(Tif)) RaiseTiffError(Session, "Writing a directory");
  if (Session.IOFailure) std::rethrow_exception(Session.IOFailure);
}

}  // namespace

// ---------------------------------------------------------------------------
// TTiffFileFormat
// ---------------------------------------------------------------------------

TTiffFileFormat::TTiffFileFormat() {
  FName = "Tagged Image File Format";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  FSupportedFormats = TImageFormats{fmtIndex8,       fmtGray8,     fmtA8Gray8,      fmtGray16,
                                    fmtGray32,       fmtA16Gray16, fmtR8G8B8,       fmtA8R8G8B8,
                                    fmtR16G16B16,    fmtA16R16G16B16, fmtR32F,      fmtA32R32G32B32F,
                                    fmtR16F,         fmtA16R16G16B16F};
  SetMaskList("*.tif,*.tiff");
  FCompression = 1;
  RegisterOptionVariable(OptTiffCompression, &FCompression);
  FWritesRows = true;
}

bool TTiffFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = CurrentIOTable();
  uint8_t header[4];
  int32_t count = std::max<int32_t>(io.Read(Handle, header, sizeof header), 0);
  io.Seek(Handle, -count, smFromCurrent);
  // Classic TIFF (version 42) and BigTIFF (43) in either byte order;
  // libtiff reads both.
  static const uint8_t Signatures[4][4] = {
      {0x4D, 0x4D, 0x00, 0x2A}, {0x49, 0x49, 0x2A, 0x00}, {0x4D, 0x4D, 0x00, 0x2B}, {0x49, 0x49, 0x2B, 0x00}};
  if (count != 4) return false;
  for (const uint8_t* signature : Signatures)
    if (std::memcmp(header, signature, 4) == 0) return true;
  return false;
}

TImageFormat TTiffFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = Info.ChannelCount == 1 ? fmtR32F : fmtA32R32G32B32F;
  else if (Info.HasGrayChannel)
    target = Info.HasAlphaChannel ? fmtA16Gray16 : fmtGray32;
  else
    target = Info.HasAlphaChannel ? fmtA8R8G8B8 : fmtR8G8B8;
  return target;
}

bool TTiffFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  TTiffSession session;
  session.IO = CurrentIOTable();
  session.Handle = Handle;
  // The content is TIFF (TestFormat said so): what keeps libtiff from
  // reading it is its own message.
  TTiffPtr tif = OpenTiff(session, "r");
  if (!tif) RaiseTiffError(session, "Opening the file");
  // Every page is planned before any is read: the pages must fit the memory
  // an image array may take, and their count a 16-bit counter.
  std::vector<TPagePlan> plans;
  int64_t total = 0;
  do {
    if (plans.size() >= MaxDirectories)
      RaiseImagingError("TIFF file has more than %d directories.", int64_t(MaxDirectories));
    plans.push_back(PlanPage(tif.get()));
    total += plans.back().Bytes;
    if (total > MaxImageSize)
      RaiseImagingError("TIFF pages need %d bytes, more than the %d bytes images may take.", total,
                        int64_t(MaxImageSize));
  } while (!OnlyFirstLevel && TIFFReadDirectory(tif.get()));
  if (session.IOFailure) std::rethrow_exception(session.IOFailure);

  Images.assign(plans.size(), TImageData());
  if (plans.size() > 1 && !TIFFSetDirectory(tif.get(), 0)) RaiseTiffError(session, "Selecting a directory");
  if (TMetadataScope::Current()) ReadMetadata(tif.get(), session);
  for (size_t i = 0; i < plans.size(); ++i) {
    if (i > 0 && !TIFFReadDirectory(tif.get())) RaiseTiffError(session, "Reading a directory");
    if (!ReadPage(tif.get(), session, plans[i], Images[i])) {
      ReleaseImageArray(Images);
      return false;
    }
  }
  return true;
}

namespace {

// One save: the file opened in the byte order of the carried EXIF (so that
// its directories are copied as they are), the EXIF directories behind the
// header, then Pages(Tif, Session, Metadata) writes the directories, and
// the file is closed.
template <typename TPages>
bool SaveTiff(THandle Handle, TPages Pages) {
  TTiffSession session;
  session.IO = CurrentIOTable();
  session.Handle = Handle;
  const std::string* exif = ExifForSave();
  TTiffPtr tif = OpenTiff(session, !exif ? "w" : ExifIsBigEndian(*exif) ? "wb" : "wl");
  if (!tif) {
    if (session.IOFailure) std::rethrow_exception(session.IOFailure);
    return false;
  }
  const TPageMetadata metadata = WriteMetadataBlock(session);
  Pages(tif.get(), session, metadata.Any ? &metadata : nullptr);
  // Closing flushes nothing more (every directory is written above), but a
  // failure there still fails the save.
  TIFFFlush(tif.get());
  tif.reset();
  if (session.IOFailure) std::rethrow_exception(session.IOFailure);
  if (!session.Error.empty()) RaiseTiffError(session, "Closing the file");
  // libtiff's last write is a directory, which need not be at the end: the
  // stream is left behind the whole file (a memory save takes its size from
  // there).
  session.IO.Seek(Handle, int32_t(session.Base + session.Written), smFromBeginning);
  return true;
}

}  // namespace

bool TTiffFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t) {
  if (uint32_t(FCompression) > 4u) FCompression = 1;
  const uint16_t compression = CompressionTags[FCompression];
  return SaveTiff(Handle, [&](TIFF* Tif, TTiffSession& Session, const TPageMetadata* Metadata) {
    for (int32_t i = FFirstIdx; i <= FLastIdx; ++i) {
      TCompatibleImage compatible;
      if (!MakeCompatible(Images[size_t(i)], compatible)) continue;
      WritePage(Tif, Session, ImageSource(compatible.Image), compression, i == FFirstIdx ? Metadata : nullptr);
    }
  });
}

bool TTiffFileFormat::AcceptsRows(TImageFormat Format, bool RedFirst) const {
  return Format == fmtR8G8B8 || (Format == fmtGray8 && !RedFirst);
}

bool TTiffFileFormat::WriteRows(THandle Handle, TRowReader& Reader) {
  if (!AcceptsRows(Reader.Format, Reader.RedFirst)) return false;
  if (uint32_t(FCompression) > 4u) FCompression = 1;
  const uint16_t compression = CompressionTags[FCompression];
  TPageSource source;
  source.Width = Reader.Width;
  source.Height = Reader.Height;
  source.Format = Reader.Format;
  source.Reader = &Reader;
  source.RedFirst = Reader.RedFirst;
  return SaveTiff(Handle, [&](TIFF* Tif, TTiffSession& Session, const TPageMetadata* Metadata) {
    WritePage(Tif, Session, source, compression, Metadata);
  });
}

}  // namespace Imaging
