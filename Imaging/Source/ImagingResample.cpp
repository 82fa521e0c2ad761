// Resampling: the sampling kernels, the contribution tables of a stretch, the
// filtered resampler with its 8-bit integer and floating-point paths, and the
// nearest-neighbour stretch in 16.16 fixed point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Imaging.h"
#include "ImagingCpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Imaging {

namespace {

constexpr double Pi = 3.14159265358979323846;

double Sinc(double X) {
  if (X == 0.0) return 1.0;
  const double t = Pi * X;
  return std::sin(t) / t;
}

// The interval is half-open, so a sample exactly halfway between two source pixels counts for one
// side only: X = -0.5 gives 0 and X = 0.5 gives 1.
float BoxKernel(float X) { return (X > -0.5f && X <= 0.5f) ? 1.0f : 0.0f; }

float TriangleKernel(float X) {
  const double a = std::fabs(double(X));
  return a < 1.0 ? float(1.0 - a) : 0.0f;
}

// Computes (cos(pi X) + 1) / 2, which falls smoothly from 1 at X = 0 to 0 at |X| = 1.
float CosineKernel(float X) {
  const double a = std::fabs(double(X));
  return a < 1.0 ? float((std::cos(Pi * X) + 1.0) / 2.0) : 0.0f;
}

// Computes 2a^3 - 3a^2 + 1, which is 1 at a = 0, 0.5 at a = 0.5 and 0 at a = 1, with zero slope at
// both ends.
float HermiteKernel(float X) {
  const double a = std::fabs(double(X));
  return a < 1.0 ? float(a * a * (2.0 * a - 3.0) + 1.0) : 0.0f;
}

// The two pieces meet at a = 0.5, where both give 0.5 (0.75 - 0.25 and 0.5 * 1), so the kernel is
// continuous there.
float QuadraticKernel(float X) {
  const double a = std::fabs(double(X));
  if (a < 0.5) return float(0.75 - a * a);
  if (a < 1.5) return float(0.5 * (a - 1.5) * (a - 1.5));
  return 0.0f;
}

// Never reaches zero, so only the radius of 1.25 in KernelTable limits its support; at X = 1.25 it
// still gives about 0.035.
float GaussianKernel(float X) {
  const double x = X;
  return float(std::exp(-2.0 * x * x) * std::sqrt(2.0 / Pi));
}

// The cubic B-spline is 2/3 at 0 and 1/6 at 1 and is never negative, so it blurs and never
// overshoots.
float SplineKernel(float X) {
  const double a = std::fabs(double(X));
  if (a < 1.0) return float(a * a * a / 2.0 - a * a + 2.0 / 3.0);
  if (a < 2.0) return float((2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0);
  return 0.0f;
}

// Sinc windowed by a sinc three times wider; it is negative for a between 1 and 2, so results can
// leave the channel range and are clamped later.
float Lanczos3Kernel(float X) {
  const double a = std::fabs(double(X));
  return a < 3.0 ? float(Sinc(a) * Sinc(a / 3.0)) : 0.0f;
}

// The Mitchell-Netravali cubic with B = C = 1/3; at 0 it gives 16/18, and it has small negative
// lobes between 1 and 2.
float MitchellKernel(float X) {
  const double a = std::fabs(double(X));
  if (a < 1.0) return float((7.0 * a * a * a - 12.0 * a * a + 16.0 / 3.0) / 6.0);
  if (a < 2.0) return float((-(7.0 / 3.0) * a * a * a + 12.0 * a * a - 20.0 * a + 32.0 / 3.0) / 6.0);
  return 0.0f;
}

// Gives 1 at a = 0 and 0 at a = 1 and a = 2, so at a scale of 1 each destination pixel reproduces
// its source pixel exactly.
float CatmullRomKernel(float X) {
  const double a = std::fabs(double(X));
  if (a < 1.0) return float((a * a * (3.0 * a - 5.0) + 2.0) / 2.0);
  if (a < 2.0) return float((a * (a * (5.0 - a) - 8.0) + 4.0) / 2.0);
  return 0.0f;
}

// A kernel with the half-width of its support; BuildMappingTable scans source positions only
// within Radius of each centre.
struct TKernelEntry {
  TFilterFunction Function;
  float Radius;
};

// Indexed directly by a TSampleKernel value, so the entries follow the order of that enumeration
// from skBox to skCatmullRom.
const TKernelEntry KernelTable[10] = {
    {BoxKernel, 1.0f},      {TriangleKernel, 1.0f}, {CosineKernel, 1.0f},   {HermiteKernel, 1.0f},
    {QuadraticKernel, 1.5f}, {GaussianKernel, 1.25f}, {SplineKernel, 2.0f},  {Lanczos3Kernel, 3.0f},
    {MitchellKernel, 2.0f}, {CatmullRomKernel, 2.0f},
};

// Returns nullptr for a format outside FormatInfoTable rather than indexing past it.
PImageFormatInfo InfoOf(TImageFormat Format) {
  if (Format < 0 || Format > MaxImageFormatValue) return nullptr;
  return FormatInfoTable[Format];
}

// Fixed-point weights of the 8-bit path. With 1/256 steps the rounding of
// the weights alone moves results by up to 2.5 levels from the exact value;
// 1/4096 keeps the path within one level of the float path.
constexpr int32_t IntWeightBits = 12;
constexpr float IntWeightOne = float(1 << IntWeightBits);

// A mapping table flattened into arrays: the contributions of destination i
// are Pos/Weight[Start[i] .. Start[i + 1]).
struct TFlatTable {
  // Has one entry more than there are destinations, so Start[i + 1] always exists as the end of
  // cluster i.
  std::vector<int32_t> Start;
  std::vector<int32_t> Pos;
  std::vector<float> Weight;
  // Filled only when Flatten is asked for integer weights; the float path leaves it empty.
  std::vector<int32_t> IntWeight;
  // The largest cluster size, which sizes the row cache of ResampleFloat.
  size_t MaxCluster = 0;
};

TFlatTable Flatten(const TMappingTable& Table, bool IntegerWeights) {
  TFlatTable flat;
  flat.Start.reserve(Table.size() + 1);
  flat.Start.push_back(0);
  for (const TCluster& cluster : Table) {
    const size_t first = flat.Pos.size();
    int32_t intSum = 0;
    for (const TPointRec& p : cluster) {
      flat.Pos.push_back(p.Pos);
      flat.Weight.push_back(p.Weight);
      if (IntegerWeights) {
        // A weight of 0.25 becomes 1024 and 0.5 becomes 2048.
        const int32_t w = RoundToInt(p.Weight * IntWeightOne);
        flat.IntWeight.push_back(w);
        intSum += w;
      }
    }
    // Rounding each weight can lose or gain a little in total (strongly with
    // many small weights of a large reduction); the remainder goes to the
    // middle entry, as the normalisation of the float weights does, so that
    // flat areas keep their level.
    const int32_t one = 1 << IntWeightBits;
    // For example, three weights of 1/3 each round to 1365, giving a sum of 4095; the missing 1
    // goes to entry (3 - 1) / 2 = 1, which becomes 1366.
    if (IntegerWeights && !cluster.empty() && intSum != one) flat.IntWeight[first + (cluster.size() - 1) / 2] += one - intSum;
    flat.MaxCluster = std::max(flat.MaxCluster, cluster.size());
    flat.Start.push_back(int32_t(flat.Pos.size()));
  }
  return flat;
}

// Weights one source row into the column buffer (stores instead of adding for
// the first row of a cluster), eight values at a time in vector registers.
using TInt8x = int32_t __attribute__((vector_size(32)));
using TByte8x = uint8_t __attribute__((vector_size(8)));

template <bool First>
void WeightRow(int32_t* __restrict Buf, const uint8_t* __restrict Row, int64_t Count, int32_t W) {
  int64_t i = 0;
  // Takes eight bytes per step; the scalar loop below handles the remaining fewer than eight
  // values.
  for (; i + 8 <= Count; i += 8) {
    TByte8x bytes;
    // memcpy loads unaligned bytes without breaking aliasing rules; the compiler turns it into a
    // plain load.
    std::memcpy(&bytes, Row + i, sizeof bytes);
    // Widens the eight bytes to 32-bit lanes before multiplying, because 255 * 4096 does not fit
    // in a byte or a 16-bit lane.
    TInt8x v = __builtin_convertvector(bytes, TInt8x) * W;
    if constexpr (!First) {
      TInt8x sum;
      std::memcpy(&sum, Buf + i, sizeof sum);
      v += sum;
    }
    std::memcpy(Buf + i, &v, sizeof v);
  }
  for (; i < Count; ++i) {
    if constexpr (First) Buf[i] = int32_t(Row[i]) * W;
    else Buf[i] += int32_t(Row[i]) * W;
  }
}

// The 8-bit path: every byte of a pixel is a channel. Rows of the source are
// weighted into a column buffer (weights in 1/4096), then the columns of the
// buffer into the destination pixels; the buffer enters the second pass with
// 8 fractional bits (1/256 of a level, so that the 32-bit sums cannot
// overflow for any kernel) and the result is clamped to the channel range
// and truncated.
constexpr int32_t BufferShift = IntWeightBits - 8;
// For example, a channel of 200 with weights summing to 4096 becomes 819200 in the row pass, then
// 51200 (200 * 256) after BufferShift, then 209715200 in the column pass, and shifting by 20 gives
// 200 again.
constexpr int32_t ResultShift = 8 + IntWeightBits;

#if defined(__x86_64__) || defined(__i386__)
#define RESAMPLE_HAVE_AVX2_PATH 1
#endif

// Row passes of the 8-bit path on AVX2 registers, with the arithmetic of the
// portable loops and so the same results.
#if defined(RESAMPLE_HAVE_AVX2_PATH)
template <bool First>
__attribute__((target("avx2"))) void WeightRowAVX2(int32_t* __restrict Buf, const uint8_t* __restrict Row,
                                                   int64_t Count, int32_t W) {
  // Broadcasts the weight to all eight lanes once per call.
  const __m256i w = _mm256_set1_epi32(W);
  int64_t i = 0;
  for (; i + 8 <= Count; i += 8) {
    // mullo keeps the low 32 bits of each product, which is exactly the int32 multiply of
    // WeightRow.
    __m256i v = _mm256_mullo_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Row + i))), w);
    if constexpr (!First) v = _mm256_add_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Buf + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Buf + i), v);
  }
  for (; i < Count; ++i) {
    if constexpr (First) Buf[i] = int32_t(Row[i]) * W;
    else Buf[i] += int32_t(Row[i]) * W;
  }
}

// The arithmetic shift keeps negative sums from negative kernel lobes negative, as >> on int32_t
// does in the scalar loop.
__attribute__((target("avx2"))) void ShiftBufferAVX2(int32_t* Buf, int64_t Count) {
  int64_t i = 0;
  for (; i + 8 <= Count; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Buf + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Buf + i), _mm256_srai_epi32(v, BufferShift));
  }
  for (; i < Count; ++i) Buf[i] >>= BufferShift;
}

// Columns of four-channel pixels: one pixel's four sums in one register.
__attribute__((target("avx2"))) void WeightColumns4AVX2(const int32_t* Buf, const TFlatTable& MapX, int32_t XMin,
                                                        int32_t DstWidth, uint8_t* Out) {
  // The upper bound is 255 << ResultShift, the largest sum that still shifts down to 255.
  const __m128i zero = _mm_setzero_si128(), maxValue = _mm_set1_epi32(255 << ResultShift);
  const int32_t* start = MapX.Start.data();
  const int32_t* pos = MapX.Pos.data();
  const int32_t* weight = MapX.IntWeight.data();
  for (int32_t dx = 0; dx < DstWidth; ++dx, Out += 4) {
    __m128i acc = zero;
    for (int32_t k = start[dx]; k < start[dx + 1]; ++k) {
      // Loads the four int32 sums of one buffer pixel, so each multiply-add handles all four
      // channels of that pixel at once.
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + int64_t(pos[k] - XMin) * 4));
      acc = _mm_add_epi32(acc, _mm_mullo_epi32(b, _mm_set1_epi32(weight[k])));
    }
    // Clamping first makes every lane nonnegative, so the logical shift gives the same values as
    // the scalar clamp and shift.
    acc = _mm_srli_epi32(_mm_min_epi32(_mm_max_epi32(acc, zero), maxValue), ResultShift);
    // Packs 32-bit lanes to 16 bits and then to 8 bits with unsigned saturation; the values are
    // already at most 255, so nothing changes on the way.
    acc = _mm_packus_epi16(_mm_packus_epi32(acc, zero), zero);
    // The low 32 bits now hold the four result bytes in channel order.
    const int32_t v = _mm_cvtsi128_si32(acc);
    std::memcpy(Out, &v, 4);
  }
}

// The function-local static runs the CPU query once and reuses its answer on every later call.
bool HaveAVX2() {
  static const bool have = CpuSupports(cfAVX2);
  return have;
}
#endif

// Destination rows [FirstRow, EndRow) of an integer resampling; RowAt(Y)
// gives column XMin of source row Y, and Buffer holds (XMax - XMin + 1) x
// Channels sums (kept from one call to the next, as a row without source
// rows reuses the one before it).
template <int Channels, typename TRowAt>
void ResampleIntegerRows(TRowAt RowAt, TImageData& Dst, int32_t DstX, int32_t DstY, const TFlatTable& MapX,
                         const TFlatTable& MapY, int32_t XMin, int32_t XMax, int32_t FirstRow, int32_t EndRow,
                         int32_t* Buffer) {
  const int32_t columns = XMax - XMin + 1;
  // Start has one entry per destination column plus the closing one.
  const int32_t dstWidth = int32_t(MapX.Start.size()) - 1;
  auto* dstBits = static_cast<uint8_t*>(Dst.Bits);
  const int64_t count = int64_t(columns) * Channels;
  int32_t* buf = Buffer;
  constexpr int32_t maxValue = 255 << ResultShift;
#if defined(RESAMPLE_HAVE_AVX2_PATH)
  const bool avx2 = HaveAVX2();
#else
  constexpr bool avx2 = false;
#endif

  // Each destination row first gathers its source rows into buf, then turns buf into one row of
  // pixels.
  for (int32_t dy = FirstRow; dy < EndRow; ++dy) {
    for (int32_t k = MapY.Start[dy]; k < MapY.Start[dy + 1]; ++k) {
      const uint8_t* row = RowAt(MapY.Pos[k]);
      // The first source row of a cluster overwrites buf, so buf needs no clearing between
      // destination rows.
      const bool first = k == MapY.Start[dy];
#if defined(RESAMPLE_HAVE_AVX2_PATH)
      if (avx2) {
        if (first) WeightRowAVX2<true>(buf, row, count, MapY.IntWeight[k]);
        else WeightRowAVX2<false>(buf, row, count, MapY.IntWeight[k]);
        // Skips the portable calls below, which would weight the same row a second time.
        continue;
      }
#endif
      if (first) WeightRow<true>(buf, row, count, MapY.IntWeight[k]);
      else WeightRow<false>(buf, row, count, MapY.IntWeight[k]);
    }
    // Offsets by DstX and DstY because a destination rectangle may start inside a larger image.
    uint8_t* out = dstBits + (int64_t(DstY + dy) * Dst.Width + DstX) * Channels;
#if defined(RESAMPLE_HAVE_AVX2_PATH)
    if (avx2) {
      // After the AVX2 shift, only four-channel pixels use the vector column pass; other channel
      // counts continue with the portable column loop below.
      ShiftBufferAVX2(buf, count);
      if constexpr (Channels == 4) {
        WeightColumns4AVX2(buf, MapX, XMin, dstWidth, out);
        continue;
      }
    } else
#endif
      for (int64_t i = 0; i < count; ++i) buf[i] >>= BufferShift;
    for (int32_t dx = 0; dx < dstWidth; ++dx, out += Channels) {
      int32_t acc[Channels] = {};
      for (int32_t k = MapX.Start[dx]; k < MapX.Start[dx + 1]; ++k) {
        const int32_t* b = buf + int64_t(MapX.Pos[k] - XMin) * Channels;
        const int32_t w = MapX.IntWeight[k];
        for (int c = 0; c < Channels; ++c) acc[c] += b[c] * w;
      }
      // Clamping to 0 cuts off negative sums from negative lobes, clamping to maxValue cuts off
      // overshoot, and the shift truncates to the 8-bit level.
      for (int c = 0; c < Channels; ++c) out[c] = uint8_t(std::clamp(acc[c], 0, maxValue) >> ResultShift);
    }
  }
}

template <int Channels>
void ResampleInteger(const TImageData& Src, TImageData& Dst, int32_t DstX, int32_t DstY, const TFlatTable& MapX,
                     const TFlatTable& MapY, int32_t XMin, int32_t XMax) {
  const auto* srcBits = static_cast<const uint8_t*>(Src.Bits);
  // Holds one sum per channel for each source column from XMin to XMax, the columns any
  // destination pixel reads.
  std::vector<int32_t> buffer(size_t(XMax - XMin + 1) * Channels);
  // Points at column XMin of source row Y; XMin and the MapY positions are absolute image
  // coordinates that already include SrcX and SrcY.
  auto rowAt = [&](int32_t Y) { return srcBits + (int64_t(Y) * Src.Width + XMin) * Channels; };
  ResampleIntegerRows<Channels>(rowAt, Dst, DstX, DstY, MapX, MapY, XMin, XMax, 0, int32_t(MapY.Start.size()) - 1,
                                buffer.data());
}

// The general path: pixels are read as floats through the format's access
// functions. Converted source rows are cached, since neighbouring
// destination rows share most of their source rows.
void ResampleFloat(const TImageData& Src, TImageData& Dst, int32_t DstX, int32_t DstY, const TFlatTable& MapX,
                   const TFlatTable& MapY, int32_t XMin, int32_t XMax, PImageFormatInfo Info) {
  const int32_t columns = XMax - XMin + 1;
  const int32_t dstWidth = int32_t(MapX.Start.size()) - 1;
  const int32_t dstHeight = int32_t(MapY.Start.size()) - 1;
  const int32_t bpp = Info->BytesPerPixel;
  const auto* srcBits = static_cast<const uint8_t*>(Src.Bits);
  auto* dstBits = static_cast<uint8_t*>(Dst.Bits);

  // One slot per row of the largest cluster, limited to 1..16; a cluster of contiguous rows, for
  // example rows 10 to 15 with six slots, lands in distinct slots 4, 5, 0, 1, 2, 3.
  const size_t slots = std::clamp<size_t>(MapY.MaxCluster, 1, 16);
  std::vector<std::vector<TColorFPRec>> cache(slots, std::vector<TColorFPRec>(size_t(columns)));
  std::vector<int32_t> cachedRow(slots, -1);
  auto sourceRow = [&](int32_t Row) -> const TColorFPRec* {
    const size_t slot = size_t(Row) % slots;
    std::vector<TColorFPRec>& line = cache[slot];
    // A slot holding another row is converted again, so colliding rows cost time but never give
    // wrong values.
    if (cachedRow[slot] != Row) {
      const uint8_t* p = srcBits + (int64_t(Row) * Src.Width + XMin) * bpp;
      for (int32_t i = 0; i < columns; ++i, p += bpp) line[size_t(i)] = Info->GetPixelFP(p, Info, Src.Palette);
      cachedRow[slot] = Row;
    }
    // The pointer stays valid only until the next call that maps to the same slot; the loop below
    // finishes with it before asking for another row.
    return line.data();
  };

  std::vector<TColorFPRec> buffer(static_cast<size_t>(columns));
  for (int32_t dy = 0; dy < dstHeight; ++dy) {
    // Clears the sums of each destination row, since the float path adds every source row,
    // including the first.
    for (TColorFPRec& c : buffer) c.B = c.G = c.R = c.A = 0.0f;
    for (int32_t k = MapY.Start[dy]; k < MapY.Start[dy + 1]; ++k) {
      const TColorFPRec* row = sourceRow(MapY.Pos[k]);
      const float w = MapY.Weight[k];
      for (int32_t i = 0; i < columns; ++i) {
        buffer[size_t(i)].B += row[i].B * w;
        buffer[size_t(i)].G += row[i].G * w;
        buffer[size_t(i)].R += row[i].R * w;
        buffer[size_t(i)].A += row[i].A * w;
      }
    }
    uint8_t* out = dstBits + (int64_t(DstY + dy) * Dst.Width + DstX) * bpp;
    for (int32_t dx = 0; dx < dstWidth; ++dx, out += bpp) {
      TColorFPRec acc;
      acc.B = acc.G = acc.R = acc.A = 0.0f;
      for (int32_t k = MapX.Start[dx]; k < MapX.Start[dx + 1]; ++k) {
        const TColorFPRec& b = buffer[size_t(MapX.Pos[k] - XMin)];
        const float w = MapX.Weight[k];
        acc.B += b.B * w;
        acc.G += b.G * w;
        acc.R += b.R * w;
        acc.A += b.A * w;
      }
      // Converts the float sums back to the destination format through the format's own setter,
      // which handles the format's range.
      Info->SetPixelFP(out, Info, Dst.Palette, acc);
    }
  }
}

// A compile-time Size lets each memcpy become a fixed-size move of one pixel.
template <size_t Size>
void NearestRow(const uint8_t* Src, const int32_t* Columns, int32_t Count, uint8_t* Dst) {
  for (int32_t i = 0; i < Count; ++i, Dst += Size) std::memcpy(Dst, Src + int64_t(Columns[i]) * Size, Size);
}

void NearestRowAny(const uint8_t* Src, const int32_t* Columns, int32_t Count, uint8_t* Dst, int32_t Size) {
  for (int32_t i = 0; i < Count; ++i, Dst += Size) std::memcpy(Dst, Src + int64_t(Columns[i]) * Size, size_t(Size));
}

// The 64-bit sums keep X + Width from overflowing int32 before the comparison.
bool RectInside(const TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height) {
  return X >= 0 && Y >= 0 && Width > 0 && Height > 0 && int64_t(X) + Width <= Image.Width &&
         int64_t(Y) + Height <= Image.Height;
}

}  // namespace

TFilterFunction SampleKernelFunction(TSampleKernel Kernel) {
  IMAGING_ASSERT(Kernel >= skBox && Kernel <= skCatmullRom);
  return KernelTable[Kernel].Function;
}

float SampleKernelRadius(TSampleKernel Kernel) {
  IMAGING_ASSERT(Kernel >= skBox && Kernel <= skCatmullRom);
  return KernelTable[Kernel].Radius;
}

// Builds, for each of DstCount destination positions, the source positions and weights that make
// it; positions are absolute, between SrcLow and SrcLow + SrcCount - 1 unless edges wrap.
TMappingTable BuildMappingTable(int32_t DstCount, int32_t SrcLow, int32_t SrcCount, int32_t SrcImageSize,
                                TFilterFunction Filter, float Radius, bool WrapEdges) {
  IMAGING_ASSERT(Filter != nullptr);
  TMappingTable table;
  // A zero or negative count gives an empty table, which StretchResample treats as nothing to do.
  if (DstCount <= 0 || SrcCount <= 0) return table;
  table.resize(size_t(DstCount));
  // With a single source pixel, every destination copies it with weight 1.
  if (SrcCount == 1) {
    for (TCluster& cluster : table) cluster.push_back({SrcLow, 1.0f});
    return table;
  }

  // Above 1 means enlarging and below 1 means reducing.
  const float scale = float(DstCount) / float(SrcCount);
  const int32_t low = SrcLow, high = SrcLow + SrcCount - 1;
  // Repeats the edge pixels of the source rectangle for positions the support reaches beyond it.
  auto clampIndex = [&](int64_t Index) { return int32_t(std::clamp<int64_t>(Index, low, high)); };
  // Wraps once around the whole image, not the source rectangle, so a position of -1 reads the
  // image's last pixel.
  auto wrapIndex = [&](int64_t Index) {
    if (Index < 0) Index += SrcImageSize;
    else if (Index >= SrcImageSize) Index -= SrcImageSize;
    // A support wider than the whole image would still leave it; such
    // indices are clamped so that they never address outside the source.
    return int32_t(std::clamp<int64_t>(Index, 0, std::max(SrcImageSize - 1, 0)));
  };

  for (int32_t i = 0; i < DstCount; ++i) {
    TCluster& cluster = table[size_t(i)];
    // Maps destination pixel centres into source coordinates; reducing 4 pixels to 2 from SrcLow 0
    // gives centres 0.5 and 2.5.
    const double centre = double(SrcLow) - 0.5 + (double(i) + 0.5) / double(scale);
    // Enlarging samples the kernel at its own width; only this branch honours WrapEdges.
    if (scale >= 1.0f) {
      const int64_t left = int64_t(std::floor(centre - Radius));
      const int64_t right = int64_t(std::ceil(centre + Radius));
      for (int64_t j = left; j <= right; ++j) {
        const float weight = Filter(float(centre - double(j)));
        if (weight == 0.0f) continue;
        cluster.push_back({WrapEdges ? wrapIndex(j) : clampIndex(j), weight});
      }
    } else {
      // Reducing stretches the kernel over 1 / scale source pixels and scales its height by scale
      // to keep the area 1. With the triangle kernel, 4 to 2, centre 0.5, the weights are 0.125
      // and 0.375 at clamped index 0, 0.375 at 1 and 0.125 at 2.
      const double width = double(Radius) / double(scale);
      const int64_t left = int64_t(std::floor(centre - width));
      const int64_t right = int64_t(std::ceil(centre + width));
      for (int64_t j = left; j <= right; ++j) {
        const float weight = scale * Filter(float(double(scale) * (centre - double(j))));
        if (weight == 0.0f) continue;
        cluster.push_back({clampIndex(j), weight});
      }
      // When no weight is nonzero, the nearest source pixel to the centre is taken alone.
      if (cluster.empty()) cluster.push_back({clampIndex(int64_t(std::floor(centre))), 1.0f});
    }
    // An empty cluster from the enlarging branch is left empty.
    if (cluster.empty()) continue;
    float sum = 0.0f;
    for (const TPointRec& p : cluster) sum += p.Weight;
    // Puts the whole error on the middle entry instead of scaling all the weights; for example,
    // 0.3, 0.3, 0.3 become 0.3, 0.4, 0.3.
    if (sum != 1.0f) cluster[(cluster.size() - 1) / 2].Weight -= sum - 1.0f;
  }
  return table;
}

// Builds both tables, then finds the range of source columns MapX uses; the row buffers of the
// resamplers cover only XMin to XMax.
void BuildSampleMap(int32_t SrcWidth, int32_t SrcHeight, int32_t DstWidth, int32_t DstHeight, int32_t SrcImageWidth,
                    int32_t SrcImageHeight, int32_t SrcX, int32_t SrcY, TFilterFunction Filter, float Radius,
                    bool WrapEdges, TMappingTable& MapX, TMappingTable& MapY, int32_t& XMin, int32_t& XMax) {
  MapX = BuildMappingTable(DstWidth, SrcX, SrcWidth, SrcImageWidth, Filter, Radius, WrapEdges);
  MapY = BuildMappingTable(DstHeight, SrcY, SrcHeight, SrcImageHeight, Filter, Radius, WrapEdges);
  XMin = INT32_MAX;
  XMax = INT32_MIN;
  for (const TCluster& cluster : MapX)
    for (const TPointRec& p : cluster) {
      XMin = std::min(XMin, p.Pos);
      XMax = std::max(XMax, p.Pos);
    }
  // An empty MapX leaves the start values crossed, so both are set to 0.
  if (XMin > XMax) XMin = XMax = 0;
}

// Both images must have the same non-indexed, non-special format, and both rectangles must lie
// inside their images.
void StretchResample(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                     TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                     TSampleKernel Kernel, bool WrapEdges) {
  PImageFormatInfo info = InfoOf(Src.Format);
  IMAGING_ASSERT(info != nullptr && info == InfoOf(Dst.Format) && !info->IsIndexed && !info->IsSpecial);
  IMAGING_ASSERT(RectInside(Src, SrcX, SrcY, SrcWidth, SrcHeight) && RectInside(Dst, DstX, DstY, DstWidth, DstHeight));
  IMAGING_ASSERT(Src.Bits != nullptr && Dst.Bits != nullptr);

  TMappingTable mapX, mapY;
  int32_t xMin, xMax;
  BuildSampleMap(SrcWidth, SrcHeight, DstWidth, DstHeight, Src.Width, Src.Height, SrcX, SrcY,
                 SampleKernelFunction(Kernel), SampleKernelRadius(Kernel), WrapEdges, mapX, mapY, xMin, xMax);
  // A zero-sized rectangle yields an empty table; the asserts above already rule this out when
  // they are active.
  if (mapX.empty() || mapY.empty()) return;

  // Formats with one byte per channel and at most four bytes per pixel, read directly, take the
  // fixed-point path; all others go through float conversion.
  const bool integerPath = info->ChannelCount > 0 && info->BytesPerPixel / info->ChannelCount == 1 &&
                           !info->UsePixelFormat && info->BytesPerPixel <= 4;
  // Integer weights are computed only for the integer path.
  const TFlatTable flatX = Flatten(mapX, integerPath);
  const TFlatTable flatY = Flatten(mapY, integerPath);
  if (!integerPath) {
    ResampleFloat(Src, Dst, DstX, DstY, flatX, flatY, xMin, xMax, info);
    return;
  }
  // BytesPerPixel is between 1 and 4 here, so default covers 4.
  switch (info->BytesPerPixel) {
    case 1:
      ResampleInteger<1>(Src, Dst, DstX, DstY, flatX, flatY, xMin, xMax);
      break;
    case 2:
      ResampleInteger<2>(Src, Dst, DstX, DstY, flatX, flatY, xMin, xMax);
      break;
    case 3:
      ResampleInteger<3>(Src, Dst, DstX, DstY, flatX, flatY, xMin, xMax);
      break;
    default:
      ResampleInteger<4>(Src, Dst, DstX, DstY, flatX, flatY, xMin, xMax);
  }
}

// Accepts exactly the formats that StretchResample sends down its integer path, minus indexed and
// special ones.
bool TRowResampler::Takes(TImageFormat Format) {
  PImageFormatInfo info = InfoOf(Format);
  return info && !info->IsIndexed && !info->IsSpecial && info->ChannelCount > 0 &&
         info->BytesPerPixel / info->ChannelCount == 1 && !info->UsePixelFormat && info->BytesPerPixel <= 4;
}

// State of a resampler that receives source rows top to bottom and writes each destination row as
// soon as all its source rows have arrived.
struct TRowResampler::TState {
  // The destination passed to the constructor; it is not owned and must outlive the resampler.
  TImageData* Dst;
  int32_t Channels, SrcWidth, SrcHeight;
  TFlatTable MapX, MapY;
  int32_t XMin = 0, XMax = 0;
  // The last source row each destination row needs (-1 for none).
  std::vector<int32_t> LastRow;
  // The source rows kept: row Y in slot Y % Slots, columns XMin to XMax.
  int32_t Slots = 1;
  // One kept row: XMax - XMin + 1 columns of Channels bytes each.
  int64_t SlotBytes = 0;
  std::vector<uint8_t> Window;
  // The column buffer of ResampleIntegerRows, kept from one batch of rows to the next.
  std::vector<int32_t> Sums;
  // Received counts the source rows copied so far; NextRow is the first destination row not yet
  // made.
  int32_t Received = 0, NextRow = 0;

  // Makes every destination row whose source rows are all in.
  void MakeReadyRows() {
    // A row is ready when LastRow < Received; rows with LastRow -1 need no source row and are
    // ready at once.
    const int32_t dstHeight = int32_t(LastRow.size());
    int32_t end = NextRow;
    while (end < dstHeight && LastRow[size_t(end)] < Received) ++end;
    if (end == NextRow) return;
    // Maps source row Y to its slot in the ring of kept rows.
    auto rowAt = [this](int32_t Y) { return Window.data() + int64_t(Y % Slots) * SlotBytes; };
    switch (Channels) {
      case 1:
        ResampleIntegerRows<1>(rowAt, *Dst, 0, 0, MapX, MapY, XMin, XMax, NextRow, end, Sums.data());
        break;
      case 2:
        ResampleIntegerRows<2>(rowAt, *Dst, 0, 0, MapX, MapY, XMin, XMax, NextRow, end, Sums.data());
        break;
      case 3:
        ResampleIntegerRows<3>(rowAt, *Dst, 0, 0, MapX, MapY, XMin, XMax, NextRow, end, Sums.data());
        break;
      default:
        ResampleIntegerRows<4>(rowAt, *Dst, 0, 0, MapX, MapY, XMin, XMax, NextRow, end, Sums.data());
    }
    // Advances past the rows just written.
    NextRow = end;
  }
};

TRowResampler::TRowResampler(int32_t SrcWidth, int32_t SrcHeight, TImageData& Dst, TSampleKernel Kernel)
    : F(std::make_unique<TState>()) {
  IMAGING_ASSERT(Takes(Dst.Format) && Dst.Bits != nullptr && SrcWidth > 0 && SrcHeight > 0);
  TState& s = *F;
  s.Dst = &Dst;
  // With one byte per channel, the byte count per pixel is the channel count.
  s.Channels = InfoOf(Dst.Format)->BytesPerPixel;
  s.SrcWidth = SrcWidth;
  s.SrcHeight = SrcHeight;
  TMappingTable mapX, mapY;
  // The source is taken as a whole image at 0, 0, and edges are always clamped.
  BuildSampleMap(SrcWidth, SrcHeight, Dst.Width, Dst.Height, SrcWidth, SrcHeight, 0, 0, SampleKernelFunction(Kernel),
                 SampleKernelRadius(Kernel), false, mapX, mapY, s.XMin, s.XMax);
  s.MapX = Flatten(mapX, true);
  s.MapY = Flatten(mapY, true);
  // Each destination row waits for its last source row. When source row Y
  // comes, the rows still to be made need none below the lowest row any of
  // them takes, so a window from there to Y is enough; it is widest where a
  // row still waits for its last source row.
  const int32_t dstHeight = Dst.Height;
  s.LastRow.assign(size_t(dstHeight), -1);
  // lowest[dy] is the smallest source row any destination row from dy on takes; the extra entry
  // INT32_MAX ends the backward scan.
  std::vector<int32_t> lowest(size_t(dstHeight) + 1, INT32_MAX);
  for (int32_t dy = dstHeight - 1; dy >= 0; --dy) {
    int32_t low = INT32_MAX;
    for (int32_t k = s.MapY.Start[size_t(dy)]; k < s.MapY.Start[size_t(dy) + 1]; ++k) {
      low = std::min(low, s.MapY.Pos[size_t(k)]);
      s.LastRow[size_t(dy)] = std::max(s.LastRow[size_t(dy)], s.MapY.Pos[size_t(k)]);
    }
    lowest[size_t(dy)] = std::min(low, lowest[size_t(dy) + 1]);
    // For example, rows needing {0,1,2}, {1,2,3} and {3,4,5} give lowest values 0, 1, 3 and
    // windows 3, 3, 3, so three slots.
    if (s.LastRow[size_t(dy)] >= 0) s.Slots = std::max(s.Slots, s.LastRow[size_t(dy)] - lowest[size_t(dy)] + 1);
  }
  // There are never more distinct source rows to keep than SrcHeight.
  s.Slots = std::min(s.Slots, SrcHeight);
  s.SlotBytes = int64_t(s.XMax - s.XMin + 1) * s.Channels;
  s.Window.resize(size_t(s.SlotBytes) * size_t(s.Slots));
  // One row of sums per column and channel, the same count as the bytes of a slot.
  s.Sums.resize(size_t(s.SlotBytes));
}

TRowResampler::~TRowResampler() = default;

// Rows holds Count source rows of SrcWidth pixels in the destination's format; rows past SrcHeight
// are ignored.
void TRowResampler::AddRows(const uint8_t* Rows, int32_t Count) {
  TState& s = *F;
  const int64_t rowBytes = int64_t(s.SrcWidth) * s.Channels;
  for (int32_t r = 0; r < Count && s.Received < s.SrcHeight; ++r) {
    // Row Received takes the slot of a row no waiting destination row needs.
    s.MakeReadyRows();
    // Keeps only columns XMin to XMax of the incoming row.
    std::memcpy(s.Window.data() + int64_t(s.Received % s.Slots) * s.SlotBytes,
                Rows + int64_t(r) * rowBytes + int64_t(s.XMin) * s.Channels, size_t(s.SlotBytes));
    ++s.Received;
  }
  // Makes the rows that the last copied rows complete.
  s.MakeReadyRows();
}

// Copies, for each destination pixel, one source pixel picked by stepping in 16.16 fixed point;
// unlike StretchResample, indexed formats are accepted.
void StretchNearest(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                    TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight) {
  PImageFormatInfo info = InfoOf(Src.Format);
  IMAGING_ASSERT(info != nullptr && info == InfoOf(Dst.Format) && !info->IsSpecial);
  IMAGING_ASSERT(RectInside(Src, SrcX, SrcY, SrcWidth, SrcHeight) && RectInside(Dst, DstX, DstY, DstWidth, DstHeight));
  IMAGING_ASSERT(Src.Bits != nullptr && Dst.Bits != nullptr);

  const int32_t bpp = info->BytesPerPixel;
  // 16.16 steps; the products are 64-bit so that wide sources do not overflow.
  const int64_t xStep = (int64_t(SrcWidth) << 16) / DstWidth;
  const int64_t yStep = (int64_t(SrcHeight) << 16) / DstHeight;
  std::vector<int32_t> columns(static_cast<size_t>(DstWidth));
  int64_t xAcc = 0;
  // Column indices are computed once and shared by every destination row.
  for (int32_t i = 0; i < DstWidth; ++i, xAcc += xStep) columns[size_t(i)] = SrcX + int32_t(xAcc >> 16);

  const auto* srcBits = static_cast<const uint8_t*>(Src.Bits);
  auto* dstBits = static_cast<uint8_t*>(Dst.Bits);
  const int64_t rowBytes = int64_t(DstWidth) * bpp;
  int64_t yAcc = 0;
  // previousRow points into the destination, at the row just written for the source row previous.
  int32_t previous = -1;
  const uint8_t* previousRow = nullptr;
  for (int32_t j = 0; j < DstHeight; ++j, yAcc += yStep) {
    const int32_t sy = SrcY + int32_t(yAcc >> 16);
    uint8_t* out = dstBits + (int64_t(DstY + j) * Dst.Width + DstX) * bpp;
    if (sy == previous) {
      // Enlarging repeats source rows: copy the row built just before.
      std::memcpy(out, previousRow, size_t(rowBytes));
    } else {
      // The column table already includes SrcX, so the row starts at column 0 of source row sy.
      const uint8_t* in = srcBits + int64_t(sy) * Src.Width * bpp;
      // Common pixel sizes get a fixed-size copy; others copy bpp bytes at a time.
      switch (bpp) {
        case 1:
          NearestRow<1>(in, columns.data(), DstWidth, out);
          break;
        case 2:
          NearestRow<2>(in, columns.data(), DstWidth, out);
          break;
        case 3:
          NearestRow<3>(in, columns.data(), DstWidth, out);
          break;
        case 4:
          NearestRow<4>(in, columns.data(), DstWidth, out);
          break;
        case 8:
          NearestRow<8>(in, columns.data(), DstWidth, out);
          break;
        case 16:
          NearestRow<16>(in, columns.data(), DstWidth, out);
          break;
        default:
          NearestRowAny(in, columns.data(), DstWidth, out, bpp);
      }
    }
    previous = sy;
    previousRow = out;
  }
}

}  // namespace Imaging
