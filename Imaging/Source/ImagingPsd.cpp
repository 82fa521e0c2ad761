// Photoshop reader and writer. A file is a 26-byte header, the colour mode
// data, the image resources, the layer and mask section (each a 4-byte length
// and its bytes) and the merged image: a 2-byte compression code, then the
// channels one after another, raw or as PackBits rows with a table of row
// byte counts in front. Every number is big-endian. Only the merged image is
// read; resources and layers are skipped. Large documents (version 2, .psb)
// have an 8-byte layer and mask section length and 4-byte row byte counts.
//
// The merged image of a transparent document is stored blended onto white;
// it is taken back to plain colour when every partly transparent pixel is
// as light as that blending makes it (files written without the blending
// are left alone). Lab documents are converted to sRGB as ICC colour
// management does (D50 Lab through Little CMS's built-in profiles).
//
// Reading checks every section length, the channel data and the PackBits
// row counts against the bytes left in the file before the image is
// allocated, so truncated files fail instead of loading stale pixels.
#include "ImagingPsd.h"

#include "ImagingCpu.h"
#include "ImagingDeflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <lcms2.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Imaging {

namespace {

constexpr int32_t HeaderSize = 26;
constexpr uint16_t ModeBitmap = 0, ModeGray = 1, ModeIndexed = 2, ModeRGB = 3, ModeCMYK = 4, ModeMultichannel = 7,
                   ModeDuotone = 8, ModeLab = 9;
constexpr uint16_t CompressionRaw = 0, CompressionRLE = 1;
constexpr int32_t PaletteDataSize = 768;
// Channels past the fifth are never read.
constexpr int32_t MaxReadChannel = 4;

uint16_t Get16(const uint8_t* P) { return uint16_t(P[0] << 8 | P[1]); }
uint32_t Get32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }
void Put16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}
void Put32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

struct TPSDHeader {
  uint16_t Channels;
  uint32_t Rows, Columns;
  uint16_t Depth, Mode;
};

// Pixel format of the merged image; fmtNone for combinations no reader
// knows.
TImageFormat SelectFormat(const TPSDHeader& H) {
  const int32_t c = H.Channels;
  switch (H.Mode) {
    case ModeGray:
    case ModeDuotone:
      if (c < 1) return fmtNone;
      if (H.Depth == 8) return c == 1 ? fmtGray8 : fmtA8Gray8;
      if (H.Depth == 16) return c == 1 ? fmtGray16 : fmtA16Gray16;
      if (H.Depth == 32 && c == 1) return fmtR32F;
      return fmtNone;
    case ModeIndexed:
      return H.Depth == 8 && c >= 1 ? fmtIndex8 : fmtNone;
    case ModeRGB:
    case ModeCMYK:
    case ModeMultichannel:
    case ModeLab:
      if (H.Depth == 32 && c >= 1) return fmtA32R32G32B32F;
      if (c < 3) return fmtNone;
      if (H.Depth == 8) return c == 3 ? fmtR8G8B8 : fmtA8R8G8B8;
      if (H.Depth == 16) return c == 3 ? fmtR16G16B16 : fmtA16R16G16B16;
      return fmtNone;
  }
  return fmtNone;
}

// Slot of a pixel that file channel C goes to, or -1 for ignored channels.
int32_t ReadSlot(int32_t C, const TImageFormatInfo& Info, bool CMYK) {
  if (C > MaxReadChannel) return -1;
  int32_t s;
  if (Info.HasAlphaChannel && !CMYK)
    s = C == Info.ChannelCount - 1 ? C : Info.ChannelCount - 2 - C;
  else
    s = Info.ChannelCount - 1 - C;
  return s >= 0 ? s : -1;
}

// Slot written channel I takes its samples from.
int32_t WriteSlot(int32_t I, const TImageFormatInfo& Info, bool Alpha) {
  if (!Alpha) return Info.ChannelCount - 1 - I;
  return I == Info.ChannelCount - 1 ? I : Info.ChannelCount - 2 - I;
}

// Whether the format stores a transparency channel (an index plane is not
// one, even though indexed pixels may be transparent through the palette).
bool StoresAlpha(const TImageFormatInfo& Info) { return Info.HasAlphaChannel && !Info.IsIndexed; }

// Big-endian samples of a row to and from memory order.
void SwapSamples(uint8_t* Row, int64_t Count, int32_t SampleSize) {
  if (SampleSize == 2) {
    for (int64_t i = 0; i < Count; ++i) std::swap(Row[i * 2], Row[i * 2 + 1]);
  } else if (SampleSize == 4) {
    for (int64_t i = 0; i < Count; ++i) {
      uint8_t* p = Row + i * 4;
      std::swap(p[0], p[3]);
      std::swap(p[1], p[2]);
    }
  }
}

// Copies Width samples of Row into slot Slot of each pixel.
template <int32_t SampleSize>
void ScatterSamples(const uint8_t* Row, uint8_t* Pixels, int32_t Width, int32_t PixelSize, int32_t Slot) {
  uint8_t* dst = Pixels + Slot * SampleSize;
  for (int32_t x = 0; x < Width; ++x, Row += SampleSize, dst += PixelSize) std::memcpy(dst, Row, SampleSize);
}

template <int32_t SampleSize>
void GatherSamples(const uint8_t* Pixels, uint8_t* Row, int32_t Width, int32_t PixelSize, int32_t Slot) {
  const uint8_t* src = Pixels + Slot * SampleSize;
  for (int32_t x = 0; x < Width; ++x, Row += SampleSize, src += PixelSize) std::memcpy(Row, src, SampleSize);
}

void Scatter(const uint8_t* Row, uint8_t* Pixels, int32_t Width, int32_t PixelSize, int32_t Slot, int32_t SampleSize) {
  switch (SampleSize) {
    case 1: ScatterSamples<1>(Row, Pixels, Width, PixelSize, Slot); break;
    case 2: ScatterSamples<2>(Row, Pixels, Width, PixelSize, Slot); break;
    default: ScatterSamples<4>(Row, Pixels, Width, PixelSize, Slot); break;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define PSD_HAVE_SSSE3_PATH 1
// Sample slot Slot of 8-bit pixels of Slots samples (2, 3 or 4), sixteen
// pixels at a time; returns the pixels done, the rest is left to the caller.
__attribute__((target("ssse3"))) int32_t GatherSlotSSSE3(const uint8_t* Src, int32_t Width, int32_t Slots,
                                                          int32_t Slot, uint8_t* Dst) {
  int32_t x = 0;
  if (Slots == 4) {
    // Four pixels per register give their four samples of the slot in the
    // low word; four registers make sixteen.
    alignas(16) int8_t pick[16];
    for (int k = 0; k < 16; ++k) pick[k] = int8_t(k < 4 ? 4 * k + Slot : -1);
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(pick));
    for (; x + 16 <= Width; x += 16) {
      const uint8_t* p = Src + x * 4;
      const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
      const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
      const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
      const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + x),
                       _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d)));
    }
  } else if (Slots == 3) {
    // Sixteen pixels in three registers, each giving its share of the
    // slot's samples (index -1 gives zero).
    alignas(16) int8_t masks[3][16];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 16; ++k) {
        const int from = 3 * k + Slot - 16 * r;
        masks[r][k] = int8_t(from >= 0 && from < 16 ? from : -1);
      }
    const __m128i m0 = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[0]));
    const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[1]));
    const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[2]));
    for (; x + 16 <= Width; x += 16) {
      const uint8_t* p = Src + x * 3;
      const __m128i v = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m0),
                       _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), m1)),
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), m2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + x), v);
    }
  } else if (Slots == 2) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; x + 16 <= Width; x += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Src + x * 2));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Src + x * 2 + 16));
      if (Slot == 1) {
        a = _mm_srli_epi16(a, 8);
        b = _mm_srli_epi16(b, 8);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + x), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    }
  }
  return x;
}

bool HaveSSSE3() {
  static const bool have = CpuSupports(cfSSSE3);
  return have;
}
#endif

void Gather(const uint8_t* Pixels, uint8_t* Row, int32_t Width, int32_t PixelSize, int32_t Slot, int32_t SampleSize) {
#if defined(PSD_HAVE_SSSE3_PATH)
  if (SampleSize == 1 && PixelSize >= 2 && PixelSize <= 4 && HaveSSSE3()) {
    const int32_t done = GatherSlotSSSE3(Pixels, Width, PixelSize, Slot, Row);
    Pixels += int64_t(done) * PixelSize;
    Row += done;
    Width -= done;
  }
#endif
  switch (SampleSize) {
    case 1: GatherSamples<1>(Pixels, Row, Width, PixelSize, Slot); break;
    case 2: GatherSamples<2>(Pixels, Row, Width, PixelSize, Slot); break;
    default: GatherSamples<4>(Pixels, Row, Width, PixelSize, Slot); break;
  }
}

// CMYK stored as inverted ink, in slots 3 (C) to 0 (K), to opaque RGB.
template <typename T>
void ConvertCMYK(T* P, int64_t PixelCount, uint32_t Max) {
  for (int64_t i = 0; i < PixelCount; ++i, P += 4) {
    const uint32_t c = Max - P[3], m = Max - P[2], y = Max - P[1], k = Max - P[0];
    P[2] = T(Max - (c - c * k / Max + k));
    P[1] = T(Max - (m - m * k / Max + k));
    P[0] = T(Max - (y - y * k / Max + k));
    P[3] = T(Max);
  }
}

// Takes colour blended onto white back to plain colour: c = (c' - (1 - a)) / a
// in the samples' range, for pixels of Channels samples whose last is alpha.
// Left alone when some partly transparent pixel is darker than blending onto
// white can make it (then the file holds plain colour).
template <typename T>
void RemoveWhiteMatte(T* P, int64_t PixelCount, int32_t Channels) {
  constexpr int64_t Max = std::numeric_limits<T>::max();
  constexpr int64_t Slack = Max / 255;  // one 8-bit step of rounding
  bool any = false;
  for (int64_t i = 0; i < PixelCount; ++i) {
    const T* p = P + i * Channels;
    const int64_t a = p[Channels - 1];
    if (a == Max) continue;
    any = true;
    for (int32_t c = 0; c < Channels - 1; ++c)
      if (int64_t(p[c]) + Slack < Max - a) return;
  }
  if (!any) return;
  for (int64_t i = 0; i < PixelCount; ++i) {
    T* p = P + i * Channels;
    const int64_t a = p[Channels - 1];
    if (a == Max || a == 0) continue;
    for (int32_t c = 0; c < Channels - 1; ++c) {
      const int64_t v = (int64_t(p[c]) - (Max - a)) * Max;
      p[c] = T(std::clamp<int64_t>((v + (v >= 0 ? a / 2 : -(a / 2))) / a, 0, Max));
    }
  }
}

// Lab stored in the red (L), green (a) and blue (b) slots of pixels of
// Channels samples to sRGB, through Little CMS's D50 Lab and sRGB profiles.
// Samples are 8-bit (L 0..255 for 0..100, a and b offset by 128) or 16-bit
// (the same scaled by 257).
template <typename T>
void LabToSRGB(T* P, int64_t PixelCount, int32_t Channels) {
  struct TProfile {
    cmsHPROFILE Handle;
    ~TProfile() {
      if (Handle) cmsCloseProfile(Handle);
    }
  };
  TProfile lab{cmsCreateLab4Profile(nullptr)}, srgb{cmsCreate_sRGBProfile()};
  if (!lab.Handle || !srgb.Handle) RaiseImagingError("Photoshop Lab image: the colour profiles are not available.");
  const bool deep = sizeof(T) == 2;
  cmsHTRANSFORM transform = cmsCreateTransform(lab.Handle, deep ? TYPE_Lab_16 : TYPE_Lab_8, srgb.Handle,
                                               deep ? TYPE_RGB_16 : TYPE_RGB_8, INTENT_PERCEPTUAL,
                                               cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  if (!transform) RaiseImagingError("Photoshop Lab image: the colour conversion is not available.");
  std::unique_ptr<void, void (*)(void*)> release(transform, [](void* Transform) { cmsDeleteTransform(Transform); });
  constexpr int64_t Chunk = 4096;
  T in[Chunk * 3], out[Chunk * 3];
  for (int64_t start = 0; start < PixelCount; start += Chunk) {
    const int64_t n = std::min(Chunk, PixelCount - start);
    T* p = P + start * Channels;
    for (int64_t i = 0; i < n; ++i) {
      in[i * 3] = p[i * Channels + 2];
      in[i * 3 + 1] = p[i * Channels + 1];
      in[i * 3 + 2] = p[i * Channels];
    }
    cmsDoTransform(transform, in, out, cmsUInt32Number(n));
    for (int64_t i = 0; i < n; ++i) {
      p[i * Channels + 2] = out[i * 3];
      p[i * Channels + 1] = out[i * 3 + 1];
      p[i * Channels] = out[i * 3 + 2];
    }
    PollCancel();
  }
}

// Image resources that hold metadata.
constexpr uint16_t ResourceIcc = 1039, ResourceExif = 1058, ResourceXmp = 1060;

class TReader {
public:
  TReader(const TIOFunctions& IO, THandle Handle, int64_t Available) : FIO(IO), FHandle(Handle), FLeft(Available) {}
  int64_t Left() const { return FLeft; }
  void Read(void* Buffer, int64_t Count, const char* What) {
    if (Count <= 0) return;
    if (Count > FLeft || FIO.Read(FHandle, Buffer, int32_t(Count)) != Count)
      RaiseImagingError("Photoshop %s is truncated.", What);
    FLeft -= Count;
  }
  void Skip(int64_t Count, const char* What) {
    if (Count <= 0) return;
    if (Count > FLeft) RaiseImagingError("Photoshop %s is truncated.", What);
    FIO.Seek(FHandle, int32_t(Count), smFromCurrent);
    FLeft -= Count;
  }
  uint32_t Read32(const char* What) {
    uint8_t b[4];
    Read(b, 4, What);
    return Get32(b);
  }
  uint64_t Read64(const char* What) {
    uint8_t b[8];
    Read(b, 8, What);
    return uint64_t(Get32(b)) << 32 | Get32(b + 4);
  }
  // Skips a section given by a 4-byte (or 8-byte) length.
  void SkipSection(const char* What, bool Long = false) {
    const uint64_t length = Long ? Read64(What) : Read32(What);
    if (length > uint64_t(FLeft))
      RaiseImagingError("Photoshop %s of %d bytes is longer than the %d bytes left.", What, length, FLeft);
    Skip(length, What);
  }

private:
  const TIOFunctions& FIO;
  THandle FHandle;
  int64_t FLeft;
};

}  // namespace

// ---------------------------------------------------------------------------
// PackBits
// ---------------------------------------------------------------------------

namespace {

// Walks the image resources section, handing the profile, EXIF and XMP
// resources to the metadata scope; a resource that does not fit the
// section ends the walk (the section is passed over as a whole).
void ReadResources(TReader& In) {
  const uint32_t length = In.Read32("image resources section");
  if (length > In.Left())
    RaiseImagingError("Photoshop %s of %d bytes is longer than the %d bytes left.", "image resources section", length,
                      In.Left());
  int64_t left = length;
  while (left >= 12) {
    uint8_t head[7];
    In.Read(head, 7, "image resources section");
    left -= 7;
    if (std::memcmp(head, "8BIM", 4) != 0) break;
    const uint16_t id = uint16_t(head[4] << 8 | head[5]);
    // The Pascal name with its length byte is padded to an even size.
    const int64_t namePad = ((int64_t(head[6]) + 2) & ~int64_t(1)) - 1;
    if (namePad + 4 > left) break;
    In.Skip(namePad, "image resources section");
    const uint32_t size = In.Read32("image resources section");
    left -= namePad + 4;
    const int64_t padded = int64_t(size) + (size & 1);
    if (padded > left) break;
    const TMetadataKind kind = id == ResourceIcc ? mkIcc : id == ResourceExif ? mkExif : mkXmp;
    if ((id == ResourceIcc || id == ResourceExif || id == ResourceXmp) && MetadataWanted(kind) &&
        MetadataBlockFits(kind, size)) {
      std::vector<uint8_t> data(size);
      In.Read(data.data(), size, "image resources section");
      In.Skip(padded - size, "image resources section");
      if (kind == mkIcc) AcceptIcc(data.data(), data.size());
      if (kind == mkExif) AcceptExif(data.data(), data.size());
      if (kind == mkXmp) AcceptXmp(data.data(), data.size());
    } else {
      In.Skip(padded, "image resources section");
    }
    left -= padded;
  }
  In.Skip(left, "image resources section");
}

}  // namespace

namespace PSDPackBits {

int64_t Decode(const uint8_t* In, int64_t InSize, uint8_t* Out, int64_t OutSize) {
  int64_t in = 0, out = 0;
  while (in < InSize && out < OutSize) {
    const int8_t h = int8_t(In[in++]);
    if (h >= 0) {
      const int64_t count = std::min({int64_t(h) + 1, OutSize - out, InSize - in});
      std::memcpy(Out + out, In + in, size_t(count));
      out += count;
      in += int64_t(h) + 1;
    } else if (h != -128) {
      if (in >= InSize) break;
      const int64_t count = std::min(int64_t(1 - h), OutSize - out);
      std::memset(Out + out, In[in++], size_t(count));
      out += count;
    }
  }
  return out;
}

// A literal of 128 bytes takes 129; a shorter one is cut by a run, which
// saves at least the byte its header takes, or by the rule that leaves the
// last byte of a row alone, which costs two headers once.
int64_t MaxEncodedSize(int64_t Size) { return Size + Size / 128 + 2; }

int64_t Encode(const uint8_t* In, int64_t Size, uint8_t* Out) {
  uint8_t* const start = Out;
  int64_t i = 0;
  while (i < Size) {
    const int64_t left = Size - i;
    const int64_t runLimit = std::min<int64_t>(left, 128);
    int64_t run = 1;
    bool runOpen = true;
#if defined(__SSE2__)
    // Sixteen bytes at a time while they lie inside the run's limit.
    const __m128i first = _mm_set1_epi8(char(In[i]));
    while (runOpen && run + 16 <= runLimit) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + i + run));
      const uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, first)));
      runOpen = equal == 0xFFFF;
      run += runOpen ? 16 : std::countr_zero(~equal);
    }
#endif
    while (runOpen && run < runLimit && In[i + run] == In[i]) ++run;
    if (run >= 3) {
      *Out++ = uint8_t(1 - run);
      *Out++ = In[i];
      i += run;
      continue;
    }
    // Literals up to where three equal bytes begin; the last byte of the
    // row is taken only when it is all that is left. Eight start positions
    // are tested at once while all their triples lie inside the row.
    int64_t n = 0;
    const int64_t wordEnd = std::min<int64_t>(128, left - 2);
    while (n + 8 <= wordEnd && n + 10 <= left) {
      uint64_t a, b, c;
      std::memcpy(&a, In + i + n, 8);
      std::memcpy(&b, In + i + n + 1, 8);
      std::memcpy(&c, In + i + n + 2, 8);
      // A zero byte of v marks a start whose triple is equal; the lowest
      // flagged byte of the test below is always a true one.
      const uint64_t v = (a ^ b) | (b ^ c);
      const uint64_t zero = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
      if (zero != 0) {
        n += std::countr_zero(zero) / 8;
        break;
      }
      n += 8;
    }
    while (n < 128 && n < left) {
      const uint8_t* p = In + i + n;
      if (n + 2 < left && p[0] == p[1] && p[0] == p[2]) break;
      if (n == left - 1 && n > 0) break;
      ++n;
    }
    *Out++ = uint8_t(n - 1);
    std::memcpy(Out, In + i, size_t(n));
    Out += n;
    i += n;
  }
  return Out - start;
}

}  // namespace PSDPackBits

// ---------------------------------------------------------------------------
// Handler
// ---------------------------------------------------------------------------

TPSDFileFormat::TPSDFileFormat() {
  FName = "Photoshop Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FWritesRows = true;
  FSupportedFormats = {fmtIndex8,    fmtGray8,        fmtA8Gray8,      fmtGray16, fmtA16Gray16,    fmtR8G8B8,
                       fmtA8R8G8B8,  fmtR16G16B16,    fmtA16R16G16B16, fmtR32F,   fmtA32R32G32B32F};
  SetMaskList("*.psd,*.pdd,*.psb");
  RegisterOptionVariable(OptPsdSaveAsLayer, &FSaveAsLayer);
}

bool TPSDFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions IO = CurrentIOTable();
  uint8_t b[HeaderSize];
  int32_t got = IO.Read(Handle, b, HeaderSize);
  if (got > 0) IO.Seek(Handle, -got, smFromCurrent);
  return got == HeaderSize && std::memcmp(b, "8BPS", 4) == 0 && (Get16(b + 4) == 1 || Get16(b + 4) == 2);
}

bool TPSDFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions IO = CurrentIOTable();
  const int64_t start = IO.Tell(Handle);
  TReader in(IO, Handle, std::max<int64_t>(0, int64_t(MeasureHandleSize(IO, Handle)) - start));
  uint8_t raw[HeaderSize];
  in.Read(raw, HeaderSize, "header");
  TPSDHeader h;
  h.Channels = Get16(raw + 12);
  h.Rows = Get32(raw + 14);
  h.Columns = Get32(raw + 18);
  h.Depth = Get16(raw + 22);
  h.Mode = Get16(raw + 24);
  const bool large = Get16(raw + 4) == 2;
  const int32_t countBytes = large ? 4 : 2;

  const TImageFormat format = SelectFormat(h);
  if (format == fmtNone) return false;
  const bool cmyk = h.Mode == ModeCMYK;
  if (cmyk && h.Depth == 32)
    RaiseImagingError("Photoshop CMYK images of 32 bits per channel are not supported.");
  if (cmyk && h.Channels < 4)
    RaiseImagingError("Photoshop CMYK image has %d channels; four are needed.", int32_t(h.Channels));
  if (h.Rows == 0 || h.Columns == 0 || h.Rows > INT32_MAX || h.Columns > INT32_MAX)
    RaiseImagingError("Invalid Photoshop image dimensions %u x %u.", h.Columns, h.Rows);
  const int32_t width = int32_t(h.Columns), height = int32_t(h.Rows);
  const TImageFormatInfo info = FormatInfoFor(format);
  const int32_t sampleSize = info.BytesPerPixel / info.ChannelCount;
  const int64_t rowBytes = int64_t(width) * sampleSize;
  // Each factor fits 31 bits, so the first product cannot overflow.
  if (int64_t(width) * height > MaxImageSize || int64_t(width) * height * info.BytesPerPixel > MaxImageSize)
    RaiseImagingError("Photoshop image of %d x %d pixels is too large.", width, height);

  // Colour mode data: the palette of indexed images, planar red, green, blue.
  const uint32_t modeLength = in.Read32("colour mode data");
  uint8_t palette[PaletteDataSize];
  if (format == fmtIndex8) {
    if (modeLength < uint32_t(PaletteDataSize))
      RaiseImagingError("Photoshop indexed image has a colour table of %d bytes instead of 768.", modeLength);
    in.Read(palette, PaletteDataSize, "colour table");
    in.Skip(int64_t(modeLength) - PaletteDataSize, "colour mode data");
  } else {
    in.Skip(modeLength, "colour mode data");
  }
  if (TMetadataScope::Current())
    ReadResources(in);
  else
    in.SkipSection("image resources section");
  in.SkipSection("layer and mask section", large);

  uint8_t code[2];
  in.Read(code, 2, "merged image data");
  const bool rle = Get16(code) == CompressionRLE;
  const int32_t channels = h.Channels;
  std::vector<int32_t> slots(static_cast<size_t>(channels));
  for (int32_t c = 0; c < channels; ++c) slots[size_t(c)] = ReadSlot(c, info, cmyk);

  // Row byte counts, channel by channel; everything the read channels need
  // must be in the file before the image is allocated.
  std::vector<uint32_t> counts;
  int64_t largest = 0;
  if (rle) {
    const int64_t tableBytes = int64_t(height) * channels * countBytes;
    if (tableBytes > in.Left()) RaiseImagingError("Photoshop row byte count table is truncated.");
    std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
    in.Read(table.data(), tableBytes, "row byte count table");
    counts.resize(size_t(height) * channels);
    // A whole row takes at least two bytes per 128 bytes it unpacks to; a
    // shorter row is damaged (and would let a tiny file claim a huge image).
    const int64_t fewest = (rowBytes + 127) / 128 * 2;
    int64_t needed = 0, total = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = large ? Get32(table.data() + i * 4) : Get16(table.data() + i * 2);
      total += counts[i];
      if (slots[i / size_t(height)] >= 0) {
        if (counts[i] < fewest)
          RaiseImagingError("Photoshop row %d of channel %d is packed into %d bytes; %d unpacked bytes need %d.",
                            int64_t(i % size_t(height)), int64_t(i / size_t(height)), int64_t(counts[i]), rowBytes,
                            fewest);
        needed = total;
        largest = std::max<int64_t>(largest, counts[i]);
      }
    }
    if (needed > in.Left())
      RaiseImagingError("Photoshop image data is truncated: %d bytes of rows needed, %d present.", needed, in.Left());
  } else {
    int32_t last = -1;
    for (int32_t c = 0; c < channels; ++c)
      if (slots[size_t(c)] >= 0) last = c;
    const int64_t needed = (last + 1) * rowBytes * height;
    if (needed > in.Left())
      RaiseImagingError("Photoshop image data is truncated: %d bytes needed, %d present.", needed, in.Left());
  }

  Images.resize(1);
  TImageData& image = Images[0];
  if (!CreateImage(width, height, format, image))
    RaiseImagingError("Cannot create a %d x %d Photoshop image.", width, height);
  if (format == fmtIndex8)
    for (int32_t i = 0; i < 256; ++i)
      image.Palette[i] = Color32(255, palette[i], palette[256 + i], palette[512 + i]);

  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  std::vector<uint8_t> packed(static_cast<size_t>(largest));
  auto* bits = static_cast<uint8_t*>(image.Bits);
  const int64_t imageRow = int64_t(width) * info.BytesPerPixel;
  for (int32_t c = 0; c < channels; ++c) {
    const int32_t slot = slots[size_t(c)];
    const uint32_t* rowCounts = rle ? counts.data() + size_t(c) * height : nullptr;
    if (slot < 0) {
      // Channels after the last one read are never reached.
      bool more = false;
      for (int32_t k = c + 1; k < channels; ++k) more |= slots[size_t(k)] >= 0;
      if (!more) break;
      int64_t skip = 0;
      if (rle)
        for (int32_t y = 0; y < height; ++y) skip += rowCounts[y];
      else
        skip = rowBytes * height;
      in.Skip(skip, "channel data");
      continue;
    }
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* target = info.ChannelCount == 1 ? bits + y * imageRow : row.data();
      if (rle) {
        in.Read(packed.data(), rowCounts[y], "row data");
        // A row that unpacks short keeps zeros, not the previous row.
        const int64_t got = PSDPackBits::Decode(packed.data(), rowCounts[y], target, rowBytes);
        if (got < rowBytes) std::memset(target + got, 0, size_t(rowBytes - got));
      } else {
        in.Read(target, rowBytes, "row data");
      }
      SwapSamples(target, width, sampleSize);
      if (info.ChannelCount != 1) Scatter(target, bits + y * imageRow, width, info.BytesPerPixel, slot, sampleSize);
    }
  }

  const int64_t pixels = int64_t(width) * height;
  // With a CMYK profile and the option set, 8-bit CMYK goes through the
  // profile; otherwise the plain CMYK rule.
  const std::string* icc = cmyk && sampleSize == 1 && ConvertToSRGBEnabled() ? LoadedIcc() : nullptr;
  if (icc && ConvertCmykToSRGB(bits, size_t(pixels), *icc, true, true)) {
    MarkLoadedToSRGB();
  } else if (cmyk) {
    if (sampleSize == 1)
      ConvertCMYK(bits, pixels, 255);
    else
      ConvertCMYK(reinterpret_cast<uint16_t*>(bits), pixels, 65535);
  }
  if (h.Depth == 32 && h.Channels == 3 && h.Mode == ModeRGB) {
    auto* p = reinterpret_cast<float*>(bits);
    for (int64_t i = 0; i < pixels; ++i) p[i * 4 + 3] = 1.0f;
  }
  if (h.Mode == ModeLab && h.Depth != 32) {
    if (sampleSize == 1)
      LabToSRGB(bits, pixels, info.ChannelCount);
    else
      LabToSRGB(reinterpret_cast<uint16_t*>(bits), pixels, info.ChannelCount);
  }
  if (StoresAlpha(info) && !cmyk && !info.IsFloatingPoint) {
    if (sampleSize == 1)
      RemoveWhiteMatte(bits, pixels, info.ChannelCount);
    else
      RemoveWhiteMatte(reinterpret_cast<uint16_t*>(bits), pixels, info.ChannelCount);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TImageFormat TPSDFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = Info.ChannelCount == 1 ? fmtR32F : fmtA32R32G32B32F;
  else if (Info.HasGrayChannel)
    target = Info.HasAlphaChannel ? fmtA16Gray16 : fmtGray16;
  else if (Info.RBSwapFormat != fmtNone && FSupportedFormats.Contains(Info.RBSwapFormat))
    target = Info.RBSwapFormat;
  else
    target = Info.HasAlphaChannel ? fmtA8R8G8B8 : fmtR8G8B8;
  return target;
}

namespace {

// The rows of the image to save in the format written: the image's own
// rows, or rows converted a band of a few megabytes at a time.
class TPixelRows {
public:
  TPixelRows(const TImageData& Image, TImageFormat RowFormat, const TImageFormatInfo& Info)
      : FImage(Image), FFormat(RowFormat), FRowBytes(int64_t(Image.Width) * Info.BytesPerPixel) {
    if (FFormat != fmtNone) {
      FBandRows = int32_t(std::clamp<int64_t>((int64_t(4) << 20) / std::max<int64_t>(FRowBytes, 1), 1, Image.Height));
      FBand.resize(size_t(FRowBytes) * size_t(FBandRows));
    }
  }
  const uint8_t* Row(int32_t Y) {
    if (FFormat == fmtNone) return static_cast<const uint8_t*>(FImage.Bits) + int64_t(Y) * FRowBytes;
    if (FFirst < 0 || Y < FFirst || Y >= FFirst + FBandRows) {
      PollCancel();
      FFirst = Y - Y % FBandRows;
      ConvertImageRows(FImage, FFirst, std::min(FBandRows, FImage.Height - FFirst), FFormat, FBand.data());
    }
    return FBand.data() + int64_t(Y - FFirst) * FRowBytes;
  }

private:
  const TImageData& FImage;
  TImageFormat FFormat;
  int64_t FRowBytes;
  int32_t FBandRows = 0;
  int32_t FFirst = -1;
  std::vector<uint8_t> FBand;
};

// The rows of one channel of an image as big-endian samples, one row at a
// time.
class TChannelRows {
public:
  TChannelRows(int32_t Width, const TImageFormatInfo& Info, int32_t SampleSize)
      : FWidth(Width), FInfo(Info), FSampleSize(SampleSize), FRowBytes(int64_t(Width) * SampleSize),
        FRow(size_t(FRowBytes)) {}
  // The big-endian samples of slot Slot of a row of pixels.
  const uint8_t* Row(const uint8_t* Pixels, int32_t Slot) {
    if (FInfo.ChannelCount == 1)
      std::memcpy(FRow.data(), Pixels, size_t(FRowBytes));
    else
      Gather(Pixels, FRow.data(), FWidth, FInfo.BytesPerPixel, Slot, FSampleSize);
    SwapSamples(FRow.data(), FWidth, FSampleSize);
    return FRow.data();
  }
  int64_t RowBytes() const { return FRowBytes; }

private:
  int32_t FWidth;
  const TImageFormatInfo& FInfo;
  int32_t FSampleSize;
  int64_t FRowBytes;
  std::vector<uint8_t> FRow;
};

// Collects output and writes it in large blocks.
class TWriter {
public:
  TWriter(const TIOFunctions& IO, THandle Handle) : FIO(IO), FHandle(Handle) { FBuffer.reserve(Capacity); }
  void Write(const void* Data, int64_t Count) {
    const auto* p = static_cast<const uint8_t*>(Data);
    if (int64_t(FBuffer.size()) + Count > Capacity) Flush();
    if (Count >= Capacity) {
      Put(p, Count);
      return;
    }
    FBuffer.insert(FBuffer.end(), p, p + Count);
  }
  void Write16(uint32_t V) {
    uint8_t b[2];
    Put16(b, V);
    Write(b, 2);
  }
  void Write32(uint32_t V) {
    uint8_t b[4];
    Put32(b, V);
    Write(b, 4);
  }
  int64_t Position() {
    Flush();
    return FIO.Tell(FHandle);
  }
  void Seek(int64_t Position) {
    Flush();
    FIO.Seek(FHandle, int32_t(Position), smFromBeginning);
  }
  void Flush() {
    Put(FBuffer.data(), int64_t(FBuffer.size()));
    FBuffer.clear();
  }
  bool Ok() const { return FOk; }

private:
  static constexpr int64_t Capacity = int64_t(1) << 20;
  void Put(const uint8_t* Data, int64_t Count) {
    if (Count > 0 && FIO.Write(FHandle, Data, int32_t(Count)) != Count) FOk = false;
  }
  const TIOFunctions FIO;
  THandle FHandle;
  TByteBuffer FBuffer;
  bool FOk = true;
};

// The image resources section: the profile, EXIF and XMP a save on this
// thread carries (an empty section without them).
void WriteResources(TWriter& Out, bool GrayPixels) {
  std::string section;
  auto add = [&](uint16_t Id, const std::string* Data) {
    if (!Data || Data->size() > 0x7FFFFFFFu) return;
    uint8_t head[12] = {'8', 'B', 'I', 'M'};
    Put16(head + 4, Id);
    // head[6], head[7]: an empty name padded to two bytes
    Put32(head + 8, uint32_t(Data->size()));
    section.append(reinterpret_cast<const char*>(head), sizeof head);
    section += *Data;
    if (Data->size() & 1) section += '\0';
  };
  add(ResourceIcc, IccForSave(GrayPixels));
  add(ResourceExif, ExifForSave());
  add(ResourceXmp, XmpForSave());
  Out.Write32(uint32_t(section.size()));
  Out.Write(section.data(), int64_t(section.size()));
}

// Pictures of at least this many pixels are packed in two halves at once
// when a spare core is free.
constexpr int64_t TwoPartPixels = int64_t(1) << 20;

// Every channel packed into PackBits rows once, for the layer and the merged
// image alike, which store the same rows: per channel its table of
// big-endian row byte counts and its rows, kept in one or two parts of
// consecutive rows.
class TPackedChannels {
public:
  // Slots[i] is the slot of a pixel that written channel i takes.
  TPackedChannels(int32_t Width, int32_t Height, const TImageFormatInfo& Info, std::vector<int32_t> Slots)
      : FWidth(Width), FHeight(Height), FInfo(Info), FSlots(std::move(Slots)),
        FSampleSize(Info.BytesPerPixel / Info.ChannelCount), FRowBytes(int64_t(Width) * FSampleSize),
        FTables(FSlots.size(), std::vector<uint8_t>(size_t(Height) * 2)) {}

  // Packs a whole image: the upper and lower half side by side on a spare
  // core when one is free.
  void PackImage(const TImageData& Image, TImageFormat RowFormat) {
    const int32_t half = FHeight / 2;
    const bool twoParts = int64_t(FWidth) * FHeight >= TwoPartPixels && half > 0 && TakeSpareCores(1) == 1;
    const int32_t bounds[3] = {0, twoParts ? half : FHeight, FHeight};
    FParts.resize(twoParts ? 2 : 1);
    auto pack = [&](size_t Part) {
      const int32_t y0 = bounds[Part], y1 = bounds[Part + 1];
      StartPart(FParts[Part], y1 - y0);
      TPixelRows pixels(Image, RowFormat, FInfo);
      TChannelRows rows(FWidth, FInfo, FSampleSize);
      for (int32_t y = y0; y < y1; ++y) {
        if (y % 256 == 0) PollCancel();
        PackRow(FParts[Part], rows, y, pixels.Row(y));
      }
    };
    if (!twoParts) {
      pack(0);
      return;
    }
    const std::atomic<bool>* flag = CancelFlag();
    std::exception_ptr helperFailure, ownFailure;
    std::thread helper;
    try {
      helper = std::thread([&] {
        SetCancelFlag(flag);
        try {
          pack(1);
        } catch (...) {
          helperFailure = std::current_exception();
        }
      });
    } catch (...) {
      ReturnSpareCores(1);
      throw;
    }
    try {
      pack(0);
    } catch (...) {
      ownFailure = std::current_exception();
    }
    helper.join();
    ReturnSpareCores(1);
    if (ownFailure) std::rethrow_exception(ownFailure);
    if (helperFailure) std::rethrow_exception(helperFailure);
  }

  // Packs the rows Reader gives, a band at a time as they come.
  void PackRows(TRowReader& Reader) {
    const int64_t pixelBytes = int64_t(FWidth) * FInfo.BytesPerPixel;
    const int32_t bandRows = int32_t(std::clamp<int64_t>((int64_t(1) << 20) / std::max<int64_t>(pixelBytes, 1), 1, FHeight));
    std::vector<uint8_t> band(size_t(pixelBytes) * size_t(bandRows));
    FParts.resize(1);
    StartPart(FParts[0], FHeight);
    TChannelRows rows(FWidth, FInfo, FSampleSize);
    for (int32_t y = 0; y < FHeight; y += bandRows) {
      PollCancel();
      const int32_t n = std::min(bandRows, FHeight - y);
      Reader.ReadRows(band.data(), n);
      for (int32_t r = 0; r < n; ++r) PackRow(FParts[0], rows, y + r, band.data() + int64_t(r) * pixelBytes);
    }
  }

  size_t Channels() const { return FSlots.size(); }
  const std::vector<uint8_t>& Table(int32_t I) const { return FTables[size_t(I)]; }
  // Bytes of channel I's rows.
  int64_t Size(int32_t I) const {
    int64_t n = 0;
    for (const TPart& p : FParts) n += p.Size[size_t(I)];
    return n;
  }
  // Writes channel I's rows a megabyte at a time, looking at the cancel flag
  // before each.
  void WriteRows(TWriter& Out, int32_t I) const {
    constexpr int64_t piece = int64_t(1) << 20;
    for (const TPart& p : FParts)
      for (int64_t at = 0; at < p.Size[size_t(I)]; at += piece) {
        PollCancel();
        Out.Write(p.Data[size_t(I)].get() + at, std::min(piece, p.Size[size_t(I)] - at));
      }
  }

private:
  struct TPart {
    std::vector<std::unique_ptr<uint8_t[]>> Data;
    std::vector<int64_t> Size;
  };
  void StartPart(TPart& Part, int32_t Rows) const {
    Part.Size.assign(FSlots.size(), 0);
    Part.Data.resize(FSlots.size());
    for (auto& d : Part.Data) d.reset(new uint8_t[size_t(PSDPackBits::MaxEncodedSize(FRowBytes) * Rows)]);
  }
  void PackRow(TPart& Part, TChannelRows& Rows, int32_t Y, const uint8_t* Pixels) {
    for (size_t i = 0; i < FSlots.size(); ++i) {
      const int64_t n = PSDPackBits::Encode(Rows.Row(Pixels, FSlots[i]), FRowBytes, Part.Data[i].get() + Part.Size[i]);
      Put16(FTables[i].data() + int64_t(Y) * 2, uint32_t(n));
      Part.Size[i] += n;
    }
  }

  int32_t FWidth, FHeight;
  const TImageFormatInfo& FInfo;
  std::vector<int32_t> FSlots;
  int32_t FSampleSize;
  int64_t FRowBytes;
  std::vector<std::vector<uint8_t>> FTables;
  std::vector<TPart> FParts;
};

// The header, the colour mode data (the palette of an indexed image) and
// the image resources.
void WriteHead(TWriter& Out, int32_t Width, int32_t Height, const TImageFormatInfo& Info, const TColor32Rec* Palette) {
  const int32_t channels = Info.ChannelCount;
  uint8_t header[HeaderSize] = {'8', 'B', 'P', 'S'};
  Put16(header + 4, 1);
  Put16(header + 12, uint32_t(channels));
  Put32(header + 14, uint32_t(Height));
  Put32(header + 18, uint32_t(Width));
  Put16(header + 22, uint32_t(8 * (Info.BytesPerPixel / channels)));
  Put16(header + 24, Info.IsIndexed ? ModeIndexed : (Info.HasGrayChannel || channels == 1 ? ModeGray : ModeRGB));
  Out.Write(header, HeaderSize);
  if (Info.IsIndexed) {
    uint8_t palette[PaletteDataSize] = {};
    for (int32_t i = 0; i < std::min(Info.PaletteEntries, 256); ++i) {
      palette[i] = Palette[i].R;
      palette[256 + i] = Palette[i].G;
      palette[512 + i] = Palette[i].B;
    }
    Out.Write32(PaletteDataSize);
    Out.Write(palette, PaletteDataSize);
  } else {
    Out.Write32(0);
  }
  WriteResources(Out, Info.HasGrayChannel);
}

// The layer and mask section (one layer holding the packed channels when
// AsLayer is set, else empty) and the merged image.
void WritePackedBody(TWriter& Out, int32_t Width, int32_t Height, bool Alpha, bool AsLayer,
                     const TPackedChannels& Packed) {
  const int32_t channels = int32_t(Packed.Channels());
  const int64_t sectionPos = Out.Position();
  Out.Write32(0);
  if (AsLayer) {
    Out.Write32(0);  // layer info length
    Out.Write16(Alpha ? 0xFFFF : 1);
    Out.Write32(0);
    Out.Write32(0);
    Out.Write32(uint32_t(Height));
    Out.Write32(uint32_t(Width));
    Out.Write16(uint32_t(channels));
    for (int32_t i = 0; i < channels; ++i) {
      Out.Write16(Alpha && i == channels - 1 ? 0xFFFF : uint32_t(i));
      Out.Write32(uint32_t(2 + int64_t(Packed.Table(i).size()) + Packed.Size(i)));
    }
    Out.Write("8BIMnorm", 8);
    const uint8_t blending[4] = {255, 0, 0, 0};  // opacity, clipping, flags, filler
    Out.Write(blending, 4);
    Out.Write32(16);  // extra data
    Out.Write32(0);   // layer mask data
    Out.Write32(0);   // blending ranges
    Out.Write("\x07Layer 0", 8);
    for (int32_t i = 0; i < channels; ++i) {
      Out.Write16(CompressionRLE);
      Out.Write(Packed.Table(i).data(), int64_t(Packed.Table(i).size()));
      Packed.WriteRows(Out, i);
    }
    Out.Write32(0);
    const int64_t end = Out.Position();
    Out.Seek(sectionPos);
    Out.Write32(uint32_t(end - sectionPos - 4));
    Out.Write32(uint32_t(end - sectionPos - 8));
    Out.Seek(end);
  }
  // Code 1, every channel's row table, then every channel's rows.
  Out.Write16(CompressionRLE);
  for (int32_t i = 0; i < channels; ++i) Out.Write(Packed.Table(i).data(), int64_t(Packed.Table(i).size()));
  for (int32_t i = 0; i < channels; ++i) Packed.WriteRows(Out, i);
}

}  // namespace

bool TPSDFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  // An image of another format is converted a band of rows at a time.
  const TImageFormat rowFormat = RowConversionFor(Images[size_t(Index)]);
  TCompatibleImage compatible;
  if (rowFormat == fmtNone && !MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = rowFormat != fmtNone ? Images[size_t(Index)] : compatible.Image;
  const TImageFormatInfo info = FormatInfoFor(rowFormat != fmtNone ? rowFormat : image.Format);
  const int32_t channels = info.ChannelCount;
  const int32_t sampleSize = info.BytesPerPixel / channels;
  const bool alpha = StoresAlpha(info);
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < channels; ++i) slots.push_back(WriteSlot(i, info, alpha));

  TWriter out(CurrentIOTable(), Handle);
  WriteHead(out, image.Width, image.Height, info, image.Palette);
  if (info.IsFloatingPoint) {
    // Floating-point channels are stored raw, in the merged image only.
    out.Write32(0);
    out.Write16(CompressionRaw);
    TPixelRows pixels(image, rowFormat, info);
    TChannelRows rows(image.Width, info, sampleSize);
    for (int32_t i = 0; i < channels; ++i)
      for (int32_t y = 0; y < image.Height; ++y) out.Write(rows.Row(pixels.Row(y), slots[size_t(i)]), rows.RowBytes());
  } else {
    TPackedChannels packed(image.Width, image.Height, info, std::move(slots));
    packed.PackImage(image, rowFormat);
    WritePackedBody(out, image.Width, image.Height, alpha, FSaveAsLayer != 0, packed);
  }
  out.Flush();
  return out.Ok();
}

bool TPSDFileFormat::AcceptsRows(TImageFormat Format, bool RedFirst) const {
  return ((Format == fmtGray8 || Format == fmtA8Gray8) && !RedFirst) || Format == fmtR8G8B8 ||
         Format == fmtA8R8G8B8;
}

// The bytes a save of the same picture writes: every channel is packed as
// the bands come, then the document is written.
bool TPSDFileFormat::WriteRows(THandle Handle, TRowReader& Reader) {
  if (!AcceptsRows(Reader.Format, Reader.RedFirst)) return false;
  const TImageFormatInfo info = FormatInfoFor(Reader.Format);
  const bool alpha = StoresAlpha(info);
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < info.ChannelCount; ++i)
    slots.push_back(Reader.RedFirst && !(alpha && i == info.ChannelCount - 1) ? i : WriteSlot(i, info, alpha));
  TPackedChannels packed(Reader.Width, Reader.Height, info, std::move(slots));
  packed.PackRows(Reader);
  TWriter out(CurrentIOTable(), Handle);
  WriteHead(out, Reader.Width, Reader.Height, info, nullptr);
  WritePackedBody(out, Reader.Width, Reader.Height, alpha, FSaveAsLayer != 0, packed);
  out.Flush();
  return out.Ok();
}

}  // namespace Imaging
