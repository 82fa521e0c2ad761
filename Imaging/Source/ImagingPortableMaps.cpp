// The portable map family (PBM, PGM, PPM, PAM, PFM).
//
// Every file starts with "P" and a variant character:
//   P1 plain bit map   P2 plain gray map   P3 plain pixel map
//   P4 raw bit map     P5 raw gray map     P6 raw pixel map
//   P7 arbitrary map (keyword header)      PF colour floats, Pf gray floats
// followed by a text header of whitespace-separated values ("#" starts a
// comment up to the end of the line). Raw variants end the header with one
// whitespace character; the samples follow, 16-bit ones big-endian. Float
// maps store their rows bottom row first, little-endian when the scale value
// is negative and big-endian when it is positive.
#include "ImagingPortableMaps.h"
#include "ImagingFormats.h"
#include "ImagingPixelMath.h"

#include <algorithm>
#include <climits>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Imaging {

namespace {

// The reader's classification of a map; also the index of the PAM tuple type.
enum TMapKind : int32_t {
  mkInvalid = 0,
  mkBlackAndWhite = 1,
  mkGrayScale = 2,
  mkRGB = 3,
  mkBlackAndWhiteAlpha = 4,
  mkGrayScaleAlpha = 5,
  mkRGBAlpha = 6,
  mkGrayScaleFP = 7,
  mkRGBFP = 8,
};

const char* const TupleTypeNames[9] = {"INVALID",         "BLACKANDWHITE", "GRAYSCALE",   "RGB",  "BLACKANDWHITE_ALPHA",
                                       "GRAYSCALE_ALPHA", "RGB_ALPHA",     "GRAYSCALEFP", "RGBFP"};

int32_t KindChannels(int32_t Kind) {
  switch (Kind) {
    case mkBlackAndWhite:
    case mkGrayScale:
    case mkGrayScaleFP:
      return 1;
    case mkBlackAndWhiteAlpha:
    case mkGrayScaleAlpha:
      return 2;
    case mkRGB:
    case mkRGBFP:
      return 3;
    case mkRGBAlpha:
      return 4;
    default:
      return 0;
  }
}

bool IsMapSpace(int C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\v' || C == '\f'; }

bool SameTextAscii(const std::string& A, const char* B) {
  size_t n = std::strlen(B);
  if (A.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = A[i], b = B[i];
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return true;
}

[[noreturn]] void RaiseNotInteger(const std::string& Token) {
  RaiseImagingError("'%s' is not a valid integer value", Token);
}

// Decimal integer of a header token; anything else, or a value outside the
// 32-bit range, is a conversion error.
int32_t TokenToInt(const std::string& Token) {
  size_t i = 0;
  bool negative = false;
  if (i < Token.size() && (Token[i] == '-' || Token[i] == '+')) negative = Token[i++] == '-';
  if (i == Token.size()) RaiseNotInteger(Token);
  int64_t value = 0;
  for (; i < Token.size(); ++i) {
    char c = Token[i];
    if (c < '0' || c > '9') RaiseNotInteger(Token);
    value = value * 10 + (c - '0');
    if (value > int64_t(0x80000000)) RaiseNotInteger(Token);
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFF) RaiseNotInteger(Token);
  return int32_t(value);
}

// Decimal number with "." as the separator, whatever the locale.
double TokenToFloat(const std::string& Token) {
  double value = 0;
  const char* first = Token.data();
  const char* last = first + Token.size();
  if (first < last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || ptr != last || first == last)
    RaiseImagingError("'%s' is not a valid floating point value", Token);
  return value;
}

// Sequential reader over the handle through a 16 KiB buffer. Position() is the
// absolute position of the next unconsumed byte.
class TMapReader {
public:
  TMapReader(const TIOFunctions& IO, THandle Handle) : FIO(IO), FHandle(Handle) {
    FBufStart = IO.Tell(Handle);
  }

  int Peek() {
    if (FPos == FLen && !Refill()) return -1;
    return FBuf[FPos];
  }
  int Get() {
    if (FPos == FLen && !Refill()) return -1;
    return FBuf[FPos++];
  }
  int64_t Position() const { return FBufStart + FPos; }

  // Skips whitespace and comments ("#" up to and including the line feed).
  void SkipSpace() {
    for (;;) {
      int c = Peek();
      if (c == '#') {
        do c = Get();
        while (c >= 0 && c != '\n');
      } else if (c >= 0 && IsMapSpace(c)) {
        ++FPos;
      } else {
        return;
      }
    }
  }

  // Reads the next header value: whitespace and comments are skipped, the
  // token runs up to whitespace or a comment, and exactly one whitespace
  // character after it is consumed (the raw data of a binary map starts at
  // the next byte). A comment right after the token is consumed with its
  // line feed. Returns an empty token at the end of the data.
  std::string Token() {
    SkipSpace();
    std::string token;
    for (int c = Peek(); c >= 0 && !IsMapSpace(c) && c != '#'; c = Peek()) {
      if (token.size() >= MaxTokenLength) RaiseImagingError("Portable map header value is too long.");
      token.push_back(char(c));
      ++FPos;
    }
    int c = Peek();
    if (c == '#') {
      do c = Get();
      while (c >= 0 && c != '\n');
    } else if (c >= 0) {
      ++FPos;
    }
    return token;
  }

  // Next decimal sample of a plain map, saturated at Limit + 1 so that no
  // value can overflow. Raises for a non-numeric token or the end of data.
  uint32_t Sample(uint32_t Limit) {
    SkipSpace();
    uint32_t value = 0;
    int digits = 0;
    for (;;) {
      if (FPos == FLen && !Refill()) break;
      uint8_t c = FBuf[FPos];
      if (c < '0' || c > '9') {
        if (!IsMapSpace(c) && c != '#') RaiseBadSample();
        break;
      }
      value = value * 10 + (c - '0');
      if (value > Limit) value = Limit + 1;
      ++digits;
      ++FPos;
    }
    if (digits == 0) {
      if (Peek() < 0) RaiseImagingError("Portable map image data is truncated.");
      RaiseBadSample();
    }
    return value;
  }

  // Next pixel of a plain bit map: a single '0' or '1', whitespace between
  // pixels being optional.
  int BitSample() {
    SkipSpace();
    int c = Get();
    if (c == '0' || c == '1') return c - '0';
    if (c < 0) RaiseImagingError("Portable map image data is truncated.");
    FPos--;
    RaiseBadSample();
  }

private:
  static constexpr size_t MaxTokenLength = 256;
  static constexpr int32_t BufferSize = 16384;

  bool Refill() {
    FBufStart += FLen;
    FPos = 0;
    FLen = FIO.Read(FHandle, FBuf, BufferSize);
    if (FLen < 0) FLen = 0;
    return FLen > 0;
  }

  [[noreturn]] void RaiseBadSample() {
    std::string token;
    while (token.size() < 32) {
      int c = Peek();
      if (c < 0 || IsMapSpace(c)) break;
      token.push_back(char(c));
      ++FPos;
    }
    RaiseNotInteger(token);
  }

  const TIOFunctions& FIO;
  THandle FHandle;
  uint8_t FBuf[BufferSize];
  int32_t FPos = 0;
  int32_t FLen = 0;
  int64_t FBufStart = 0;
};

struct TMapInfo {
  char Variant = 0;  // '1'..'7', 'F' or 'f'
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Depth = 0;
  int32_t MaxVal = 0;
  int32_t Kind = mkInvalid;
  bool Binary = false;
  bool BigEndianFloats = false;
  int32_t SampleBytes = 1;  // 1 or 2 for integer samples
};

// Reads the keyword header of a P7 map. False when a keyword is unknown or
// repeated, a value is missing, or the tuple type is not one of the known
// names. Keywords are case sensitive; tuple type names are not. Without a
// tuple type the depth decides, as netpbm reads such maps: gray, gray with
// alpha, RGB or RGB with alpha.
bool ReadPamHeader(TMapReader& Reader, TMapInfo& Info) {
  bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxVal = false, haveTuple = false;
  for (;;) {
    std::string key = Reader.Token();
    if (key == "ENDHDR") break;
    if (key == "WIDTH" && !haveWidth) {
      Info.Width = TokenToInt(Reader.Token());
      haveWidth = true;
    } else if (key == "HEIGHT" && !haveHeight) {
      Info.Height = TokenToInt(Reader.Token());
      haveHeight = true;
    } else if (key == "DEPTH" && !haveDepth) {
      Info.Depth = TokenToInt(Reader.Token());
      haveDepth = true;
    } else if (key == "MAXVAL" && !haveMaxVal) {
      Info.MaxVal = TokenToInt(Reader.Token());
      haveMaxVal = true;
    } else if (key == "TUPLTYPE" && !haveTuple) {
      std::string name = Reader.Token();
      Info.Kind = mkInvalid;
      for (int32_t k = 1; k < 9; ++k)
        if (SameTextAscii(name, TupleTypeNames[k])) Info.Kind = k;
      haveTuple = true;
    } else {
      return false;
    }
  }
  if (!(haveWidth && haveHeight && haveDepth && haveMaxVal)) return false;
  if (!haveTuple) {
    constexpr int32_t kindOfDepth[5] = {mkInvalid, mkGrayScale, mkGrayScaleAlpha, mkRGB, mkRGBAlpha};
    Info.Kind = Info.Depth >= 1 && Info.Depth <= 4 ? kindOfDepth[Info.Depth] : mkInvalid;
  }
  return Info.Depth == KindChannels(Info.Kind);
}

// Reads and checks the header; the reader is left at the first byte of the
// pixel data. False when the header is not one of a loadable map.
bool ReadMapHeader(TMapReader& Reader, TMapInfo& Info) {
  if (Reader.Get() != 'P') return false;
  int variant = Reader.Get();
  Info.Variant = char(variant);
  switch (variant) {
    case '1':
    case '4':
      Info.Width = TokenToInt(Reader.Token());
      Info.Height = TokenToInt(Reader.Token());
      Info.MaxVal = 1;
      Info.Kind = mkBlackAndWhite;
      break;
    case '2':
    case '3':
    case '5':
    case '6':
      Info.Width = TokenToInt(Reader.Token());
      Info.Height = TokenToInt(Reader.Token());
      Info.MaxVal = TokenToInt(Reader.Token());
      Info.Kind = (variant == '2' || variant == '5') ? mkGrayScale : mkRGB;
      break;
    case '7':
      if (!ReadPamHeader(Reader, Info)) return false;
      break;
    case 'F':
    case 'f': {
      Info.Width = TokenToInt(Reader.Token());
      Info.Height = TokenToInt(Reader.Token());
      double scale = TokenToFloat(Reader.Token());
      Info.BigEndianFloats = scale > 0;
      Info.Kind = variant == 'F' ? mkRGBFP : mkGrayScaleFP;
      break;
    }
    default:
      return false;
  }
  Info.Binary = variant >= '4';
  bool floatFile = variant == 'F' || variant == 'f';
  if (Info.Width <= 0 || Info.Height <= 0 || Info.Kind == mkInvalid) return false;
  if (!floatFile && (Info.MaxVal < 1 || Info.MaxVal > 65535)) return false;
  Info.SampleBytes = Info.MaxVal >= 256 ? 2 : 1;
  return true;
}

TImageFormat FormatForMap(const TMapInfo& Info) {
  bool deep = Info.SampleBytes == 2;
  switch (Info.Kind) {
    case mkBlackAndWhite:
    case mkGrayScale:
      return deep ? fmtGray16 : fmtGray8;
    case mkBlackAndWhiteAlpha:
    case mkGrayScaleAlpha:
      return deep ? fmtA16Gray16 : fmtA8Gray8;
    case mkRGB:
      return deep ? fmtR16G16B16 : fmtR8G8B8;
    case mkRGBAlpha:
      return deep ? fmtA16R16G16B16 : fmtA8R8G8B8;
    case mkGrayScaleFP:
      return fmtR32F;
    case mkRGBFP:
      return fmtA32B32G32R32F;
    default:
      return fmtNone;
  }
}

// Sample value -> stored value for every value 0..MaxVal: s * 255 / MaxVal
// or s * 65535 / MaxVal (truncating, in 64 bits). Values above MaxVal are
// clamped to it before the lookup.
std::vector<uint16_t> MakeScaleTable(int32_t MaxVal, int32_t SampleBytes) {
  uint64_t top = SampleBytes == 2 ? 65535 : 255;
  std::vector<uint16_t> table(size_t(MaxVal) + 1);
  for (int32_t s = 0; s <= MaxVal; ++s) table[size_t(s)] = uint16_t(uint64_t(s) * top / uint64_t(MaxVal));
  return table;
}

void SwapFloatBytes(uint8_t* P, size_t Count) {
  for (size_t i = 0; i < Count; ++i, P += 4) {
    std::swap(P[0], P[3]);
    std::swap(P[1], P[2]);
  }
}

// Reads exactly Count bytes, raising when the data ends early.
void ReadExact(const TIOFunctions& IO, THandle Handle, uint8_t* Dest, int64_t Count) {
  while (Count > 0) {
    int32_t chunk = int32_t(std::min<int64_t>(Count, 1 << 24));
    int32_t got = IO.Read(Handle, Dest, chunk);
    if (got <= 0) RaiseImagingError("Portable map image data is truncated.");
    Dest += got;
    Count -= got;
  }
}

// Bytes read and converted at a time: small enough to stay in the cache.
constexpr int64_t BandBytes = 256 * 1024;

// Raw samples of P5, P6 and P7 maps read into the image in place, then
// scaled, byte-swapped and put into channel order.
void ReadRawSamples(const TIOFunctions& IO, THandle Handle, const TMapInfo& Info, TImageData& Image) {
  int32_t channels = KindChannels(Info.Kind);
  bool identity = Info.MaxVal == (Info.SampleBytes == 2 ? 65535 : 255);
  std::vector<uint16_t> table;
  if (!identity) table = MakeScaleTable(Info.MaxVal, Info.SampleBytes);
  uint32_t maxVal = uint32_t(Info.MaxVal);

  if (Info.Kind == mkGrayScaleFP || Info.Kind == mkRGBFP) {
    // Integer samples under a float tuple type: each becomes s / MaxVal;
    // colour pixels get an opaque alpha.
    int64_t rowSamples = int64_t(Info.Width) * channels;
    std::vector<uint8_t> row(size_t(rowSamples * Info.SampleBytes));
    auto* out = static_cast<float*>(Image.Bits);
    for (int32_t y = 0; y < Info.Height; ++y) {
      ReadExact(IO, Handle, row.data(), int64_t(row.size()));
      for (int64_t i = 0; i < rowSamples; ++i) {
        uint32_t s = Info.SampleBytes == 2 ? uint32_t(row[size_t(i * 2)] << 8 | row[size_t(i * 2 + 1)])
                                           : uint32_t(row[size_t(i)]);
        float v = float(std::min(s, maxVal)) / float(maxVal);
        if (Info.Kind == mkRGBFP) {
          out[(i / 3) * 4 + (i % 3)] = v;
          if (i % 3 == 2) out[(i / 3) * 4 + 3] = 1.0f;
        } else {
          out[i] = v;
        }
      }
      out += Info.Kind == mkRGBFP ? int64_t(Info.Width) * 4 : int64_t(Info.Width);
    }
    return;
  }

  // Read a band of whole rows at a time straight into the image and put it
  // into memory order while the band is still in the cache: one pass over
  // the image's memory instead of a read pass and a second fix-up pass.
  const int64_t rowBytes = int64_t(Info.Width) * channels * Info.SampleBytes;
  const int64_t bandRows = std::max<int64_t>(1, BandBytes / rowBytes);
  bool rgb = Info.Kind == mkRGB || Info.Kind == mkRGBAlpha;
  uint8_t lut[256];
  if (!identity && Info.SampleBytes == 1)
    for (uint32_t s = 0; s < 256; ++s) lut[s] = uint8_t(table[std::min(s, maxVal)]);
  auto* bytes = static_cast<uint8_t*>(Image.Bits);
  for (int64_t y = 0; y < Info.Height; y += bandRows) {
    const int64_t bandSamples = std::min<int64_t>(bandRows, Info.Height - y) * int64_t(Info.Width) * channels;
    ReadExact(IO, Handle, bytes, bandSamples * Info.SampleBytes);
    if (Info.SampleBytes == 1) {
      if (!identity)
        for (int64_t i = 0; i < bandSamples; ++i) bytes[i] = lut[bytes[i]];
      if (rgb) SwapRedBlue8(bytes, bandSamples, channels);
    } else {
      auto* words = reinterpret_cast<uint16_t*>(bytes);
      for (int64_t i = 0; i < bandSamples; ++i) {
        uint32_t s = uint32_t(bytes[i * 2] << 8 | bytes[i * 2 + 1]);
        words[i] = identity ? uint16_t(s) : table[std::min(s, maxVal)];
      }
      if (rgb)
        for (int64_t i = 0; i < bandSamples; i += channels) std::swap(words[i], words[i + 2]);
    }
    bytes += bandSamples * Info.SampleBytes;
  }
}

// Raw 8-bit gray or colour samples (with alpha or not) handed over a band
// of rows at a time, colour in the file's own R, G, B (, A) order.
class TMapRowReader : public TRowReader {
public:
  TMapRowReader(const TIOFunctions& IO, THandle Handle, const TMapInfo& Info, TImageFormat MapFormat)
      : FIO(IO), FHandle(Handle), FChannels(KindChannels(Info.Kind)), FIdentity(Info.MaxVal == 255) {
    Width = Info.Width;
    Height = Info.Height;
    Format = MapFormat;
    RedFirst = Info.Kind == mkRGB || Info.Kind == mkRGBAlpha;
    if (!FIdentity) {
      const std::vector<uint16_t> table = MakeScaleTable(Info.MaxVal, 1);
      for (uint32_t s = 0; s < 256; ++s) FScale[s] = uint8_t(table[std::min(s, uint32_t(Info.MaxVal))]);
    }
  }
  void ReadRows(uint8_t* Rows, int32_t Count) override {
    const int64_t samples = int64_t(Count) * Width * FChannels;
    ReadExact(FIO, FHandle, Rows, samples);
    if (!FIdentity)
      for (int64_t i = 0; i < samples; ++i) Rows[i] = FScale[Rows[i]];
  }

private:
  TIOFunctions FIO;
  THandle FHandle;
  int32_t FChannels;
  bool FIdentity;
  uint8_t FScale[256];
};

int64_t MinimumDataBytes(const TMapInfo& Info);

// The checks a map passes before its pixels are read: a size an image may
// have, the pixel limit, and enough data behind the header.
void CheckMapData(const TIOFunctions& IO, THandle Handle, const TMapInfo& Info, TImageFormat Format,
                  int64_t DataStart) {
  int64_t imageBytes = ImageBytesFor(Format, Info.Width, Info.Height);
  if (imageBytes <= 0 || imageBytes > MaxImageSize)
    RaiseImagingError("Portable map image of %d x %d pixels is too large.", Info.Width, Info.Height);
  CheckPixelLimit(Info.Width, Info.Height);
  int64_t remaining = int64_t(MeasureHandleSize(IO, Handle)) - DataStart;
  int64_t needed = MinimumDataBytes(Info);
  if (needed > remaining)
    RaiseImagingError("Portable map image data is truncated: %d bytes needed, %d present.", (long long)needed,
                      (long long)std::max<int64_t>(remaining, 0));
}

// P4: rows of ceil(width / 8) bytes, most significant bit first; a set bit is
// black (0), a clear one white (255).
void ReadRawBits(const TIOFunctions& IO, THandle Handle, const TMapInfo& Info, TImageData& Image) {
  int64_t rowBytes = (int64_t(Info.Width) + 7) / 8;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  auto* out = static_cast<uint8_t*>(Image.Bits);
  for (int32_t y = 0; y < Info.Height; ++y) {
    ReadExact(IO, Handle, row.data(), rowBytes);
    for (int32_t x = 0; x < Info.Width; ++x) out[x] = ((row[size_t(x >> 3)] >> (7 - (x & 7))) & 1) ? 0 : 255;
    out += Info.Width;
  }
}

// PF and Pf: 12 or 4 bytes of floats per pixel, bottom row first.
void ReadFloats(const TIOFunctions& IO, THandle Handle, const TMapInfo& Info, TImageData& Image) {
  int32_t channels = KindChannels(Info.Kind);
  int64_t rowFloats = int64_t(Info.Width) * channels;
  std::vector<float> row(static_cast<size_t>(rowFloats));
  int32_t outChannels = channels == 3 ? 4 : 1;
  auto* bits = static_cast<float*>(Image.Bits);
  for (int32_t y = 0; y < Info.Height; ++y) {
    ReadExact(IO, Handle, reinterpret_cast<uint8_t*>(row.data()), rowFloats * 4);
    if (Info.BigEndianFloats) SwapFloatBytes(reinterpret_cast<uint8_t*>(row.data()), size_t(rowFloats));
    float* out = bits + int64_t(Info.Height - 1 - y) * Info.Width * outChannels;
    if (channels == 1) {
      std::memcpy(out, row.data(), size_t(rowFloats) * 4);
    } else {
      for (int32_t x = 0; x < Info.Width; ++x) {
        out[x * 4 + 0] = row[size_t(x) * 3 + 0];
        out[x * 4 + 1] = row[size_t(x) * 3 + 1];
        out[x * 4 + 2] = row[size_t(x) * 3 + 2];
        out[x * 4 + 3] = 1.0f;
      }
    }
  }
}

// P1, P2 and P3: one decimal token per sample (P1: one digit per pixel).
void ReadPlainSamples(TMapReader& Reader, const TMapInfo& Info, TImageData& Image) {
  int64_t pixels = int64_t(Info.Width) * Info.Height;
  if (Info.Variant == '1') {
    auto* out = static_cast<uint8_t*>(Image.Bits);
    for (int64_t i = 0; i < pixels; ++i) out[i] = Reader.BitSample() ? 0 : 255;
    return;
  }
  uint32_t maxVal = uint32_t(Info.MaxVal);
  std::vector<uint16_t> table = MakeScaleTable(Info.MaxVal, Info.SampleBytes);
  int32_t channels = KindChannels(Info.Kind);
  auto next = [&]() { return table[std::min(Reader.Sample(maxVal), maxVal)]; };
  if (Info.SampleBytes == 1) {
    auto* out = static_cast<uint8_t*>(Image.Bits);
    if (channels == 1) {
      for (int64_t i = 0; i < pixels; ++i) out[i] = uint8_t(next());
    } else {
      for (int64_t i = 0; i < pixels; ++i, out += 3) {
        out[2] = uint8_t(next());
        out[1] = uint8_t(next());
        out[0] = uint8_t(next());
      }
    }
  } else {
    auto* out = static_cast<uint16_t*>(Image.Bits);
    if (channels == 1) {
      for (int64_t i = 0; i < pixels; ++i) out[i] = next();
    } else {
      for (int64_t i = 0; i < pixels; ++i, out += 3) {
        out[2] = next();
        out[1] = next();
        out[0] = next();
      }
    }
  }
}

// Bytes the pixel data of a map needs at least: exact for raw data; for text
// one character per P1 pixel and, for P2 and P3, a digit and a separator per
// sample (the last separator may be missing).
int64_t MinimumDataBytes(const TMapInfo& Info) {
  int64_t pixels = int64_t(Info.Width) * Info.Height;
  int32_t channels = KindChannels(Info.Kind);
  switch (Info.Variant) {
    case '1':
      return pixels;
    case '2':
    case '3':
      return pixels * channels * 2 - 1;
    case '4':
      return (int64_t(Info.Width) + 7) / 8 * Info.Height;
    case 'F':
    case 'f':
      return pixels * channels * 4;
    default:
      return pixels * channels * Info.SampleBytes;
  }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Output through a block buffer in front of the handle.
class TMapWriter {
public:
  TMapWriter(const TIOFunctions& IO, THandle Handle) : FIO(IO), FHandle(Handle) { FBuf.reserve(BufferSize + 256); }
  ~TMapWriter() = default;

  void Text(const std::string& S) { Bytes(S.data(), S.size()); }
  void Bytes(const void* Data, size_t Count) {
    const auto* p = static_cast<const char*>(Data);
    FBuf.insert(FBuf.end(), p, p + Count);
    if (FBuf.size() >= BufferSize) Flush();
  }
  void Char(char C) {
    FBuf.push_back(C);
    if (FBuf.size() >= BufferSize) Flush();
  }
  // Appends the decimal digits of Value; returns how many were written.
  int32_t Number(uint32_t Value) {
    char digits[12];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, Value);
    (void)ec;
    Bytes(digits, size_t(end - digits));
    return int32_t(end - digits);
  }
  void Flush() {
    if (!FBuf.empty()) FIO.Write(FHandle, FBuf.data(), int32_t(FBuf.size()));
    FBuf.clear();
  }

private:
  static constexpr size_t BufferSize = 65536;
  const TIOFunctions& FIO;
  THandle FHandle;
  std::vector<char> FBuf;
};

// The body of a float map: little-endian floats, bottom row first; colour
// maps keep R, G, B of each R, G, B, A pixel. Image is in Float (R32F or
// A32B32G32R32F), or in a format whose rows convert to it: then a band of
// rows at a time is converted, from the bottom up.
// 8-bit colour to the R, G, B floats of a PF map, one row at a time straight
// into the file's layout: each channel becomes its widened 16-bit value
// times 1/65535, as the conversion to float colour gives it.
bool WriteByteColorFloatRows(TMapWriter& Out, const TImageData& Image) {
  const int32_t bpp = Image.Format == fmtR8G8B8 ? 3 : Image.Format == fmtA8R8G8B8 || Image.Format == fmtX8R8G8B8 ? 4 : 0;
  if (bpp == 0) return false;
  float table[256];
  for (uint32_t c = 0; c < 256; ++c) table[c] = PixelMath::WordToFloat(c * 65535 / 255);
  std::vector<float> row(size_t(Image.Width) * 3);
  const size_t rowBytes = size_t(Image.Width) * size_t(bpp);
  for (int32_t y = Image.Height - 1; y >= 0; --y) {
    if ((y & 63) == 0) PollCancel();
    const uint8_t* src = static_cast<const uint8_t*>(Image.Bits) + size_t(y) * rowBytes;
    float* out = row.data();
    for (int32_t x = 0; x < Image.Width; ++x, src += bpp, out += 3) {
      out[0] = table[src[2]];
      out[1] = table[src[1]];
      out[2] = table[src[0]];
    }
    Out.Bytes(reinterpret_cast<const uint8_t*>(row.data()), row.size() * 4);
  }
  return true;
}

void WriteFloatRows(TMapWriter& Out, const TImageData& Image, TImageFormat Float) {
  constexpr size_t BandBytes = size_t(4) << 20;
  const bool color = Float == fmtA32B32G32R32F;
  if (color && WriteByteColorFloatRows(Out, Image)) return;
  const size_t pixelBytes = color ? 16 : 4, rowBytes = size_t(Image.Width) * pixelBytes;
  const bool direct = Image.Format == Float;
  const int32_t bandRows =
      direct ? Image.Height : int32_t(std::clamp<size_t>(BandBytes / rowBytes, 1, size_t(Image.Height)));
  std::vector<uint8_t> band(direct ? 0 : rowBytes * size_t(bandRows));
  std::vector<uint8_t> row(color ? size_t(Image.Width) * 12 : 0);
  for (int32_t end = Image.Height; end > 0;) {
    const int32_t first = std::max(0, end - bandRows);
    const uint8_t* rows;
    if (direct) {
      rows = static_cast<const uint8_t*>(Image.Bits) + size_t(first) * rowBytes;
    } else {
      ConvertImageRows(Image, first, end - first, Float, band.data());
      rows = band.data();
    }
    for (int32_t y = end - 1; y >= first; --y) {
      const uint8_t* src = rows + size_t(y - first) * rowBytes;
      if (color) {
        for (int32_t x = 0; x < Image.Width; ++x) std::memcpy(&row[size_t(x) * 12], src + size_t(x) * 16, 12);
        Out.Bytes(row.data(), row.size());
      } else {
        Out.Bytes(src, rowBytes);
      }
    }
    end = first;
  }
}

// The header of a map, each line ended by a single LF.
std::string MapHeader(char Magic, int32_t Width, int32_t Height, int32_t Channels, uint32_t MaxVal, int32_t Kind) {
  std::string header = std::string("P") + Magic + "\n";
  if (Magic == '7') {
    header += FormatText("%s %d\n", {"WIDTH", Width});
    header += FormatText("%s %d\n", {"HEIGHT", Height});
    header += FormatText("%s %d\n", {"DEPTH", Channels});
    header += FormatText("%s %d\n", {"MAXVAL", int(MaxVal)});
    header += FormatText("%s %s\n", {"TUPLTYPE", TupleTypeNames[Kind]});
    header += "ENDHDR\n";
  } else {
    header += FormatText("%d %d\n", {Width, Height});
    if (Kind == mkGrayScaleFP || Kind == mkRGBFP)
      header += "-1\n";
    else
      header += FormatText("%d\n", {int(MaxVal)});
  }
  return header;
}

// The samples of integer maps written from rows of their pixel format:
// raw (big-endian 16-bit samples) or as decimal text.
class TMapSamplesOut {
public:
  TMapSamplesOut(TMapWriter& Out, const TImageFormatInfo& Info, bool Binary, int32_t Width)
      : FOut(Out),
        FBinary(Binary),
        FChannels(Info.ChannelCount),
        FSampleBytes(Info.BytesPerPixel / Info.ChannelCount),
        FBytesPerPixel(Info.BytesPerPixel),
        FRgb(!Info.HasGrayChannel),
        FWidth(Width),
        FRowSamples(int64_t(Width) * FChannels),
        FRow(Binary ? size_t(FRowSamples * FSampleBytes) : 0) {}

  // Count rows from Bits; FileOrder: 8-bit colour samples already in the
  // file's R, G, B (, A) order rather than memory's B, G, R (, A).
  void Rows(const uint8_t* Bits, int32_t Count, bool FileOrder = false) {
    const size_t rowBytes = size_t(FWidth) * size_t(FBytesPerPixel);
    if (!FBinary) {
      Text(Bits, int64_t(Count) * FWidth, FileOrder);
      return;
    }
    for (int32_t y = 0; y < Count; ++y) Row(Bits + size_t(y) * rowBytes, FileOrder);
  }

private:
  void Row(const uint8_t* src, bool FileOrder) {
    if (FSampleBytes == 1) {
      if (!FRgb || FileOrder) {
        FOut.Bytes(src, size_t(FRowSamples));
        return;
      }
      // B, G, R (, A) in memory; R, G, B (, A) in the file.
      uint8_t* dst = FRow.data();
      if (FChannels == 3) {
        for (int64_t i = 0; i < FRowSamples; i += 3) {
          dst[i] = src[i + 2];
          dst[i + 1] = src[i + 1];
          dst[i + 2] = src[i];
        }
      } else {
        for (int64_t i = 0; i < FRowSamples; i += 4) {
          uint32_t v;
          std::memcpy(&v, src + i, 4);
          v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
          std::memcpy(dst + i, &v, 4);
        }
      }
      FOut.Bytes(FRow.data(), FRow.size());
      return;
    }
    const auto* words = reinterpret_cast<const uint16_t*>(src);
    for (int64_t i = 0; i < FRowSamples; ++i) {
      int64_t from = i;
      if (FRgb) {
        int64_t c = i % FChannels;
        if (c == 0) from = i + 2;
        else if (c == 2) from = i - 2;
      }
      FRow[size_t(i * 2)] = uint8_t(words[from] >> 8);
      FRow[size_t(i * 2 + 1)] = uint8_t(words[from]);
    }
    FOut.Bytes(FRow.data(), FRow.size());
  }

  // Decimal text, each pixel followed by a space; a LF is put between
  // pixels once a line has passed 65 characters.
  void Text(const uint8_t* Bits, int64_t Pixels, bool FileOrder) {
    const int32_t n = FChannels == 1 ? 1 : 3;
    const int r = FileOrder ? 0 : 2, b = FileOrder ? 2 : 0;
    for (int64_t i = 0; i < Pixels; ++i) {
      uint32_t v[3];
      if (FSampleBytes == 1) {
        const uint8_t* p = Bits + i * FBytesPerPixel;
        if (n == 1) v[0] = p[0];
        else v[0] = p[r], v[1] = p[1], v[2] = p[b];
      } else {
        const auto* p = reinterpret_cast<const uint16_t*>(Bits + i * FBytesPerPixel);
        if (n == 1) v[0] = p[0];
        else v[0] = p[2], v[1] = p[1], v[2] = p[0];
      }
      if (FCount > 65) {
        FOut.Char('\n');
        FCount = 1;
      }
      for (int32_t c = 0; c < n; ++c) {
        FCount += FOut.Number(v[c]) + 1;
        FOut.Char(' ');
      }
    }
  }

  TMapWriter& FOut;
  const bool FBinary;
  const int32_t FChannels, FSampleBytes, FBytesPerPixel;
  const bool FRgb;
  const int32_t FWidth;
  const int64_t FRowSamples;
  std::vector<uint8_t> FRow;
  int32_t FCount = 0;  // characters on the current text line
};

}  // namespace

// ---------------------------------------------------------------------------
// TPortableMapFileFormat
// ---------------------------------------------------------------------------

TPortableMapFileFormat::TPortableMapFileFormat() {
  FCanLoad = true;
  FCanSave = false;
  FIsMultiImageFormat = false;
  FReadsRows = true;
}

std::unique_ptr<TRowReader> TPortableMapFileFormat::OpenRowReader(THandle Handle) {
  TIOFunctions io = CurrentIOTable();
  TMapInfo info;
  int64_t dataStart;
  {
    TMapReader reader(io, Handle);
    if (!ReadMapHeader(reader, info)) return nullptr;
    dataStart = reader.Position();
  }
  // Raw 8-bit gray and colour maps, with or without alpha; the others are
  // loaded whole.
  if (!info.Binary || info.SampleBytes != 1 ||
      (info.Kind != mkGrayScale && info.Kind != mkRGB && info.Kind != mkGrayScaleAlpha && info.Kind != mkRGBAlpha) ||
      (info.Variant != '5' && info.Variant != '6' && info.Variant != '7'))
    return nullptr;
  const TImageFormat format = FormatForMap(info);
  CheckMapData(io, Handle, info, format, dataStart);
  io.Seek(Handle, int32_t(dataStart), smFromBeginning);
  return std::make_unique<TMapRowReader>(io, Handle, info, format);
}

bool TPortableMapFileFormat::AcceptsRows(TImageFormat Format, bool RedFirst) const {
  // Integer maps: 8-bit gray and colour rows (gray ones of course not in
  // colour order), and those with alpha for the maps that keep it; float
  // maps: 8-bit gray and colour.
  if (!FCanSave || ((Format == fmtGray8 || Format == fmtA8Gray8) && RedFirst)) return false;
  if (FIdNumbers[0] == 'F') return Format == fmtGray8 || Format == fmtR8G8B8;
  if (GetSupportedFormats().Contains(Format))
    return Format == fmtGray8 || Format == fmtR8G8B8 || Format == fmtA8R8G8B8 || Format == fmtA8Gray8;
  return (Format == fmtGray8 || Format == fmtR8G8B8) &&
         CanConvertRows(Format, AcceptedFormatFor(FormatInfoFor(Format)));
}

bool TPortableMapFileFormat::WriteRows(THandle Handle, TRowReader& Reader) {
  if (!AcceptsRows(Reader.Format, Reader.RedFirst)) return false;
  if (FIdNumbers[0] == 'F') return WriteFloatMapRows(Handle, Reader);
  const bool binary = FIdNumbers[0] == '7' || FSaveBinary != 0;
  const char magic = FIdNumbers[binary ? 1 : 0];
  // The rows as a save of the image would write them: in the map's own
  // format, or converted to it (gray from colour, colour from gray) by the
  // conversion a save does, from rows in memory order.
  const TImageFormat rowFormat = Reader.Format;
  const bool direct = GetSupportedFormats().Contains(rowFormat);
  const TImageFormat mapFormat = direct ? rowFormat : AcceptedFormatFor(FormatInfoFor(rowFormat));
  const TImageFormatInfo info = FormatInfoFor(mapFormat);
  const int32_t kind = info.HasGrayChannel ? (info.HasAlphaChannel ? mkGrayScaleAlpha : mkGrayScale)
                                           : (info.HasAlphaChannel ? mkRGBAlpha : mkRGB);
  TIOFunctions io = CurrentIOTable();
  TMapWriter out(io, Handle);
  out.Text(MapHeader(magic, Reader.Width, Reader.Height, info.ChannelCount, 255, kind));

  TMapSamplesOut samples(out, info, binary, Reader.Width);
  const size_t rowBytes = size_t(Reader.Width) * size_t(FormatInfoFor(rowFormat).BytesPerPixel);
  constexpr size_t BandBytes = size_t(256) << 10;
  const int32_t bandRows = int32_t(std::clamp<size_t>(BandBytes / rowBytes, 1, size_t(Reader.Height)));
  std::vector<uint8_t> band(size_t(bandRows) * rowBytes);
  std::vector<uint8_t> converted(direct ? 0 : size_t(bandRows) * size_t(Reader.Width) * size_t(info.BytesPerPixel));
  const bool colour = rowFormat != fmtGray8;
  for (int32_t y = 0; y < Reader.Height; y += bandRows) {
    PollCancel();
    const int32_t n = std::min(bandRows, Reader.Height - y);
    Reader.ReadRows(band.data(), n);
    if (direct) {
      samples.Rows(band.data(), n, colour && Reader.RedFirst);
      continue;
    }
    if (colour && Reader.RedFirst) SwapRedBlue8(band.data(), int64_t(n) * int64_t(rowBytes), rowFormat == fmtR8G8B8 ? 3 : 4);
    TImageData rows;
    rows.Width = Reader.Width;
    rows.Height = n;
    rows.Format = rowFormat;
    rows.Size = int32_t(size_t(n) * rowBytes);
    rows.Bits = band.data();
    ConvertImageRows(rows, 0, n, mapFormat, converted.data());
    samples.Rows(converted.data(), n);
  }
  out.Flush();
  return true;
}

// Float maps store the bottom row first: each band of rows read from the
// top goes to its own place in the file, written where it belongs (the
// rows after it in the file are written first), so neither the image nor
// its floats are ever held whole.
bool TPortableMapFileFormat::WriteFloatMapRows(THandle Handle, TRowReader& Reader) {
  const bool colour = Reader.Format == fmtR8G8B8;
  const std::string header = MapHeader(colour ? 'F' : 'f', Reader.Width, Reader.Height, colour ? 3 : 1, 0,
                                       colour ? mkRGBFP : mkGrayScaleFP);
  const size_t inBytes = size_t(Reader.Width) * (colour ? 3 : 1);
  const size_t fileRowBytes = size_t(Reader.Width) * (colour ? 12 : 4);
  const int64_t fileSize = int64_t(header.size()) + int64_t(fileRowBytes) * Reader.Height;
  if (fileSize > INT32_MAX) RaiseImagingError("Portable map image of %d x %d pixels is too large.", Reader.Width, Reader.Height);
  TIOFunctions io = CurrentIOTable();
  const int32_t start = io.Tell(Handle);
  if (start < 0 || int64_t(start) + fileSize > INT32_MAX) RaiseImagingError("Error when writing portable map data.");
  auto put = [&](const void* Data, size_t Size) {
    if (io.Write(Handle, Data, int32_t(Size)) != int32_t(Size)) RaiseImagingError("Error when writing portable map data.");
  };
  put(header.data(), header.size());
  // 8-bit gray becomes the float a save converts it to; each colour channel
  // its widened 16-bit value times 1/65535, as for a save of the image.
  float table[256];
  for (uint32_t c = 0; c < 256; ++c) table[c] = PixelMath::WordToFloat(c * 65535 / 255);
  const int r = Reader.RedFirst ? 0 : 2, b = Reader.RedFirst ? 2 : 0;
  constexpr size_t BandBytes = size_t(1) << 20;
  const int32_t bandRows = int32_t(std::clamp<size_t>(BandBytes / fileRowBytes, 1, size_t(Reader.Height)));
  std::vector<uint8_t> rows(size_t(bandRows) * inBytes);
  std::vector<float> floats(size_t(bandRows) * fileRowBytes / 4);
  for (int32_t y = 0; y < Reader.Height; y += bandRows) {
    PollCancel();
    const int32_t n = std::min(bandRows, Reader.Height - y);
    Reader.ReadRows(rows.data(), n);
    TImageData band;
    if (!colour) {
      band.Width = Reader.Width;
      band.Height = n;
      band.Format = fmtGray8;
      band.Size = int32_t(size_t(n) * inBytes);
      band.Bits = rows.data();
    }
    // Rows y .. y + n - 1 lie in the file from the last to the first: the
    // band is put in that order and written at once.
    for (int32_t k = 0; k < n; ++k) {
      uint8_t* dst = reinterpret_cast<uint8_t*>(floats.data()) + size_t(n - 1 - k) * fileRowBytes;
      if (!colour) {
        ConvertImageRows(band, k, 1, fmtR32F, dst);
        continue;
      }
      const uint8_t* src = rows.data() + size_t(k) * inBytes;
      float* out = reinterpret_cast<float*>(dst);
      for (int32_t x = 0; x < Reader.Width; ++x, src += 3, out += 3) {
        out[0] = table[src[r]];
        out[1] = table[src[1]];
        out[2] = table[src[b]];
      }
    }
    const int64_t at = start + int64_t(header.size()) + int64_t(Reader.Height - y - n) * int64_t(fileRowBytes);
    if (io.Seek(Handle, int32_t(at), smFromBeginning) != int32_t(at)) RaiseImagingError("Error when writing portable map data.");
    put(floats.data(), size_t(n) * fileRowBytes);
  }
  // The handle is left at the end of the map.
  if (io.Seek(Handle, int32_t(start + fileSize), smFromBeginning) != int32_t(start + fileSize))
    RaiseImagingError("Error when writing portable map data.");
  return true;
}

bool TPortableMapFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = CurrentIOTable();
  uint8_t id[4] = {0, 0, 0, 0};
  int32_t read = io.Read(Handle, id, 4);
  if (read > 0) io.Seek(Handle, -read, smFromCurrent);
  return read >= 3 && id[0] == 'P' && (id[1] == uint8_t(FIdNumbers[0]) || id[1] == uint8_t(FIdNumbers[1])) &&
         (id[2] == '\t' || id[2] == '\n' || id[2] == '\r' || id[2] == ' ');
}

bool TPortableMapFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = CurrentIOTable();
  TMapInfo info;
  int64_t dataStart;
  {
    TMapReader reader(io, Handle);
    if (!ReadMapHeader(reader, info)) return false;
    dataStart = reader.Position();

    TImageFormat format = FormatForMap(info);
    CheckMapData(io, Handle, info, format, dataStart);

    TImageData image;
    try {
      if (!CreateImage(info.Width, info.Height, format, image)) return false;
    } catch (const std::bad_alloc&) {
      RaiseImagingError("Not enough memory for a portable map of %d x %d pixels.", info.Width, info.Height);
    }
    Images.push_back(image);
    if (!info.Binary) {
      ReadPlainSamples(reader, info, Images.back());
      // Leave the handle behind the last sample read.
      io.Seek(Handle, int32_t(reader.Position()), smFromBeginning);
      return true;
    }
  }
  // Raw data starts right after the header's last whitespace character.
  io.Seek(Handle, int32_t(dataStart), smFromBeginning);
  TImageData& image = Images.back();
  if (info.Variant == '4')
    ReadRawBits(io, Handle, info, image);
  else if (info.Variant == 'F' || info.Variant == 'f')
    ReadFloats(io, Handle, info, image);
  else
    ReadRawSamples(io, Handle, info, image);
  return true;
}

bool TPortableMapFileFormat::SaveDataInternal(THandle Handle, const TDynImageDataArray& Images, int32_t Index,
                                              char Magic, bool Binary, int32_t Kind) {
  TIOFunctions io = CurrentIOTable();
  // Binary maps (above all float maps, four or sixteen bytes a pixel) are
  // converted a band of rows at a time as they are written, never the whole
  // image at once.
  const TImageFormat rowFormat = Binary ? RowConversionFor(Images[size_t(Index)]) : fmtNone;
  TCompatibleImage compatible;
  if (rowFormat == fmtNone && !MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = rowFormat != fmtNone ? Images[size_t(Index)] : compatible.Image;
  const TImageFormat mapFormat = rowFormat != fmtNone ? rowFormat : image.Format;
  TImageFormatInfo info = FormatInfoFor(mapFormat);
  // Float maps: the compatible format decides between colour and gray.
  if (mapFormat == fmtR32F) {
    Magic = 'f';
    Kind = mkGrayScaleFP;
  } else if (mapFormat == fmtA32B32G32R32F) {
    Magic = 'F';
    Kind = mkRGBFP;
  }
  int32_t channels = info.ChannelCount;
  int32_t sampleBytes = info.BytesPerPixel / channels;
  if (Kind == mkInvalid) {
    if (info.HasGrayChannel)
      Kind = info.HasAlphaChannel ? mkGrayScaleAlpha : mkGrayScale;
    else
      Kind = info.HasAlphaChannel ? mkRGBAlpha : mkRGB;
  }
  uint32_t maxVal = sampleBytes == 2 ? 65535 : 255;
  TMapWriter out(io, Handle);
  out.Text(MapHeader(Magic, image.Width, image.Height, channels, maxVal, Kind));

  const auto* bytes = static_cast<const uint8_t*>(image.Bits);
  if (Kind == mkGrayScaleFP || Kind == mkRGBFP) {
    WriteFloatRows(out, image, mapFormat);
  } else if (Binary && rowFormat != fmtNone) {
    // Rows of another format are converted in bands small enough to stay in
    // the cache until they are written.
    TMapSamplesOut samples(out, info, true, image.Width);
    const size_t rowBytes = size_t(image.Width) * size_t(info.BytesPerPixel);
    constexpr size_t BandBytes = size_t(256) << 10;
    const int32_t bandRows = int32_t(std::clamp<size_t>(BandBytes / rowBytes, 1, size_t(image.Height)));
    std::vector<uint8_t> band(size_t(bandRows) * rowBytes);
    for (int32_t y = 0; y < image.Height; y += bandRows) {
      const int32_t n = std::min(bandRows, image.Height - y);
      ConvertImageRows(image, y, n, rowFormat, band.data());
      samples.Rows(band.data(), n);
    }
  } else {
    TMapSamplesOut(out, info, Binary, image.Width).Rows(bytes, image.Height);
  }
  out.Flush();
  return true;
}

// ---------------------------------------------------------------------------
// The five handlers
// ---------------------------------------------------------------------------

TPBMFileFormat::TPBMFileFormat() {
  FName = "Portable Bit Map";
  FIdNumbers[0] = '1';
  FIdNumbers[1] = '4';
  SetMaskList("*.pbm");
}

TPGMFileFormat::TPGMFileFormat() {
  FName = "Portable Gray Map";
  FWritesRows = true;
  FCanSave = true;
  FIdNumbers[0] = '2';
  FIdNumbers[1] = '5';
  FSupportedFormats = {fmtGray8, fmtGray16};
  SetMaskList("*.pgm");
  RegisterOptionVariable(OptPgmSaveBinary, &FSaveBinary);
}

bool TPGMFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  bool binary = FSaveBinary != 0;
  return SaveDataInternal(Handle, Images, Index, binary ? FIdNumbers[1] : FIdNumbers[0], binary, mkInvalid);
}

TImageFormat TPGMFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  if (Info.IsFloatingPoint)
    return fmtGray16;
  else if (Info.HasGrayChannel)
    return Info.BytesPerPixel / Info.ChannelCount > 1 ? fmtGray16 : fmtGray8;
  else
    return Info.BytesPerPixel <= 4 ? fmtGray8 : fmtGray16;
}

TPPMFileFormat::TPPMFileFormat() {
  FName = "Portable Pixel Map";
  FWritesRows = true;
  FCanSave = true;
  FIdNumbers[0] = '3';
  FIdNumbers[1] = '6';
  FSupportedFormats = {fmtR8G8B8, fmtR16G16B16};
  // ".pnm" is netpbm's name for a map of any of the three kinds; the content
  // decides how it is read.
  SetMaskList("*.ppm,*.pnm");
  RegisterOptionVariable(OptPpmSaveBinary, &FSaveBinary);
}

bool TPPMFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  bool binary = FSaveBinary != 0;
  return SaveDataInternal(Handle, Images, Index, binary ? FIdNumbers[1] : FIdNumbers[0], binary, mkInvalid);
}

TImageFormat TPPMFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  if (Info.IsFloatingPoint)
    return fmtR16G16B16;
  else if (Info.HasGrayChannel)
    return Info.BytesPerPixel / Info.ChannelCount > 1 ? fmtR16G16B16 : fmtR8G8B8;
  else
    return Info.BytesPerPixel <= 4 ? fmtR8G8B8 : fmtR16G16B16;
}

TPAMFileFormat::TPAMFileFormat() {
  FName = "Portable Arbitrary Map";
  FWritesRows = true;
  FCanSave = true;
  FIdNumbers[0] = '7';
  FIdNumbers[1] = '7';
  FSupportedFormats = {fmtGray8,  fmtA8Gray8,  fmtGray16,    fmtA16Gray16,
                       fmtR8G8B8, fmtA8R8G8B8, fmtR16G16B16, fmtA16R16G16B16};
  SetMaskList("*.pam");
}

bool TPAMFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  return SaveDataInternal(Handle, Images, Index, '7', true, mkInvalid);
}

TImageFormat TPAMFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  if (Info.IsFloatingPoint)
    return Info.HasAlphaChannel ? fmtA16R16G16B16 : fmtR16G16B16;
  else if (Info.HasGrayChannel)
    return Info.HasAlphaChannel ? fmtA16Gray16 : fmtGray16;
  else if (Info.BytesPerPixel <= 4)
    return Info.HasAlphaChannel ? fmtA8R8G8B8 : fmtR8G8B8;
  else
    return Info.HasAlphaChannel ? fmtA16R16G16B16 : fmtR16G16B16;
}

TPFMFileFormat::TPFMFileFormat() {
  FName = "Portable Float Map";
  FCanSave = true;
  FIdNumbers[0] = 'F';
  FIdNumbers[1] = 'f';
  FSupportedFormats = {fmtR32F, fmtA32B32G32R32F};
  SetMaskList("*.pfm");
  FWritesRows = true;
}

bool TPFMFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  // "PF" or "Pf" follows from the compatible image (A32B32G32R32F or R32F).
  return SaveDataInternal(Handle, Images, Index, 'F', true, mkRGBFP);
}

TImageFormat TPFMFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  return (Info.ChannelCount > 1 || Info.IsIndexed) ? fmtA32B32G32R32F : fmtR32F;
}

}  // namespace Imaging
