// Resizing of a whole image for conversion (the user's resize settings) and
// flattening of transparent pixels onto a background colour.
//
// The resampler is separable: rows are filtered first into an 8-bit
// intermediate image, then columns. Each output pixel centre maps to
// (i + 0.5) * scale in the source; the kernel support widens by the
// reduction factor, so a reduction averages every source pixel an output
// pixel covers. Weights are normalised to sum 1 and applied in 22-bit fixed
// point with rounding, the usual definition of bilinear, bicubic (a = -0.5)
// and Lanczos-3 resampling.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "Imaging.h"
#include "ImagingCpu.h"
#include "ImagingFormats.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Imaging {

namespace {

// Weights are fixed point with 22 fraction bits, so a weight of 1.0 is 4194304. Accumulators start
// at half of that (2097152), which makes the final shift in Clip8 round to nearest instead of
// truncating.
constexpr int PrecisionBits = 22;

// The contributions to every output pixel along one axis: the first source
// index and the fixed-point weights of Taps consecutive source pixels.
struct TAxisWeights {
  // Stride of Weights per output pixel: room for the widest support, 2 * ceil(support) + 1 taps,
  // though a pixel may use fewer.
  int32_t Taps = 0;
  // Index of the first source pixel that output pixel i reads; it is never negative.
  std::vector<int32_t> First;
  // Taps actually used by output pixel i, at most Taps; the weights past it stay zero.
  std::vector<int32_t> Count;
  std::vector<int32_t> Weights;  // OutSize x Taps
};

// For each output pixel, builds its window [lo, hi) of source pixels and evaluates the kernel at
// each one, measured from the output centre and stretched by the reduction factor, then normalises
// the window to sum 1. Example with the box kernel enlarging 2 pixels to 4: scale 0.5, filterScale
// 1, support 0.5, Taps 3; output 0 has centre 0.25, lo = int(0.25) = 0 and hi = int(1.25) = 1, so
// it reads source pixel 0 alone.
TAxisWeights BuildAxis(int32_t InSize, int32_t OutSize, TSampleKernel Kernel) {
  TFilterFunction filter = SampleKernelFunction(Kernel);
  const double radius = Kernel == skBox ? 0.5 : double(SampleKernelRadius(Kernel));
  const double scale = double(InSize) / double(OutSize);
  // Enlarging keeps the kernel at its own width. Reducing by 4 stretches it fourfold, so it covers
  // every source pixel under the output pixel.
  const double filterScale = std::max(scale, 1.0);
  const double support = radius * filterScale;
  TAxisWeights axis;
  axis.Taps = int32_t(std::ceil(support)) * 2 + 1;
  axis.First.resize(size_t(OutSize));
  axis.Count.resize(size_t(OutSize));
  axis.Weights.assign(size_t(OutSize) * size_t(axis.Taps), 0);
  std::vector<double> w(size_t(axis.Taps));
  for (int32_t i = 0; i < OutSize; ++i) {
    const double centre = (i + 0.5) * scale;
    // Adding 0.5 and truncating rounds the window ends to pixel boundaries. A window that starts
    // left of the image is clamped to 0 and one that ends past it to InSize, so edge pixels simply
    // get fewer taps.
    int32_t lo = std::max(int32_t(centre - support + 0.5), 0);
    int32_t hi = std::min(int32_t(centre + support + 0.5), InSize);
    // Capped at Taps so the weights of one pixel never spill into the next pixel's block of
    // Weights.
    int32_t n = std::min(hi - lo, axis.Taps);
    double sum = 0;
    for (int32_t k = 0; k < n; ++k) {
      // Source pixel lo + k has its centre at lo + k + 0.5. Its distance to the output centre is
      // divided by filterScale so that the kernel's own radius applies in output-pixel units.
      w[size_t(k)] = double(filter(float((k + lo - centre + 0.5) / filterScale)));
      sum += w[size_t(k)];
    }
    if (sum == 0) {
      // No kernel weight at all (a box between two pixels): take the nearest.
      lo = std::clamp(int32_t(centre), 0, InSize - 1);
      n = 1;
      // Setting sum to 1 as well makes the normalisation below give this single tap exactly 1 <<
      // PrecisionBits.
      w[0] = sum = 1;
    }
    axis.First[size_t(i)] = lo;
    axis.Count[size_t(i)] = n;
    int32_t* out = &axis.Weights[size_t(i) * size_t(axis.Taps)];
    for (int32_t k = 0; k < n; ++k) {
      // Each weight is normalised by the window sum and rounded half away from zero on its own. A
      // pixel's fixed-point weights can therefore total a few units more or less than 4194304.
      double v = w[size_t(k)] / sum * double(1 << PrecisionBits);
      out[k] = int32_t(v < 0 ? v - 0.5 : v + 0.5);
    }
  }
  return axis;
}

// Drops the fraction bits of an accumulated sum and clamps it. Negative lobes of bicubic or
// Lanczos can push a sum below 0 or above 255 near sharp edges; such sums give 0 or 255.
inline uint8_t Clip8(int32_t Sum) {
  int32_t v = Sum >> PrecisionBits;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Runs Work(first, last) over [0, Count) in two halves on two threads when
// the machine has two cores and the work is large; the helper thread
// answers the caller's cancel flag too. The result does not depend on the
// split.
template <typename TWork>
void InTwoHalves(int32_t Count, int64_t Cost, TWork Work) {
  // Small jobs (total cost below 4194304), a single row or column, and machines reporting fewer
  // than two hardware threads (0 when unknown) all run on the caller's thread only.
  if (Count < 2 || Cost < (int64_t(1) << 22) || std::thread::hardware_concurrency() < 2) {
    Work(0, Count);
    return;
  }
  // The caller takes [0, half) and the helper [half, Count); with Count 7 that is 0 to 2 and 3 to
  // 6. Work must tolerate two concurrent calls on disjoint ranges.
  const int32_t half = Count / 2;
  const std::atomic<bool>* flag = CancelFlag();
  std::exception_ptr helperFailure, ownFailure;
  std::thread helper([&] {
    // The helper installs the caller's cancel flag, so PollCancel inside Work on this thread sees
    // the same cancellation request.
    SetCancelFlag(flag);
    try {
      Work(half, Count);
    } catch (...) {
      helperFailure = std::current_exception();
    }
  });
  try {
    Work(0, half);
  } catch (...) {
    ownFailure = std::current_exception();
  }
  // The join comes before any rethrow. The helper captures locals by reference, and destroying a
  // still-joinable std::thread terminates the program.
  helper.join();
  // When both halves fail, the caller's own exception wins and the helper's is dropped.
  if (ownFailure) std::rethrow_exception(ownFailure);
  if (helperFailure) std::rethrow_exception(helperFailure);
}

// Horizontal pass for rows [R0, R1) of the intermediate; row r comes from source row FirstRow + r.
// Each output byte is the weighted sum of Count consecutive source pixels' bytes of the same
// channel.
template <int Channels>
void FilterRows(const uint8_t* Src, int32_t SrcWidth, int32_t FirstRow, int32_t R0, int32_t R1, uint8_t* Dst,
                int32_t DstWidth, const TAxisWeights& X) {
  for (int32_t r = R0; r < R1; ++r) {
    // Checking cancellation once every 64 rows keeps the cost of polling small while bounding the
    // delay.
    if ((r & 63) == 0) PollCancel();
    const uint8_t* line = Src + size_t(FirstRow + r) * size_t(SrcWidth) * Channels;
    uint8_t* out = Dst + size_t(r) * size_t(DstWidth) * Channels;
    for (int32_t i = 0; i < DstWidth; ++i) {
      const int32_t* w = &X.Weights[size_t(i) * size_t(X.Taps)];
      const uint8_t* s = line + size_t(X.First[size_t(i)]) * Channels;
      const int32_t n = X.Count[size_t(i)];
      int32_t acc[Channels];
      for (int c = 0; c < Channels; ++c) acc[c] = 1 << (PrecisionBits - 1);
      for (int32_t k = 0; k < n; ++k)
        for (int c = 0; c < Channels; ++c) acc[c] += int32_t(s[k * Channels + c]) * w[k];
      for (int c = 0; c < Channels; ++c) out[size_t(i) * Channels + c] = Clip8(acc[c]);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define RESIZE_HAVE_AVX2_PATH 1

// The row pass on AVX2 registers, with the integer arithmetic of FilterRows
// (sums of exact products, so the same bytes). Each source pixel takes Lanes
// 32-bit lanes (a 3-channel pixel is widened to 4), so one register holds
// 8 / Lanes taps of every channel; Weights repeats each tap's weight over
// its lanes, Steps registers per output pixel, zero past its taps.
struct TLaneWeights {
  int32_t Lanes = 1, Steps = 0;
  std::vector<int32_t> Weights;
};

// Lays X's weights out in register order. Tap k of output pixel i fills lanes k * Lanes to k *
// Lanes + Lanes - 1 of that pixel's block of Steps * 8 ints. For 3 channels widened to 4 lanes, 2
// taps fit a register, so Taps 5 gives Steps 3 and 24 ints per pixel.
TLaneWeights SpreadWeights(const TAxisWeights& X, int32_t OutSize, int32_t Lanes) {
  TLaneWeights w;
  w.Lanes = Lanes;
  const int32_t perStep = 8 / Lanes;
  w.Steps = (X.Taps + perStep - 1) / perStep;
  w.Weights.assign(size_t(OutSize) * size_t(w.Steps) * 8, 0);
  for (int32_t i = 0; i < OutSize; ++i)
    for (int32_t k = 0; k < X.Count[size_t(i)]; ++k)
      for (int32_t j = 0; j < Lanes; ++j)
        w.Weights[(size_t(i) * size_t(w.Steps)) * 8 + size_t(k) * size_t(Lanes) + size_t(j)] =
            X.Weights[size_t(i) * size_t(X.Taps) + size_t(k)];
  return w;
}

// Picks the FilterRows instance for the pixel size; any Bpp other than 1, 2 or 3 runs as 4
// channels.
void FilterRowsAny(int Bpp, const uint8_t* Src, int32_t SrcWidth, int32_t FirstRow, int32_t R0, int32_t R1, uint8_t* Dst,
                   int32_t DstWidth, const TAxisWeights& X) {
  switch (Bpp) {
    case 1:
      FilterRows<1>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X);
      break;
    case 2:
      FilterRows<2>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X);
      break;
    case 3:
      FilterRows<3>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X);
      break;
    default:
      FilterRows<4>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X);
  }
}

// Bytes of the scratch line FilterRowsAVX2 takes.
size_t LaneLineBytes(int32_t SrcWidth, const TLaneWeights& W) {
  // The size counts SrcWidth pixels, plus the Steps * (8 / Lanes) pixels that a window starting at
  // the last source pixel can read past the row, plus 8 more pixels of margin. Each pixel is Lanes
  // bytes wide.
  return (size_t(SrcWidth) + size_t(W.Steps) * size_t(8 / W.Lanes) + 8) * size_t(W.Lanes);
}

// Line is scratch of LaneLineBytes, zero past the row's pixels (it stays so).
template <int Channels>
__attribute__((target("avx2"))) void FilterRowsAVX2(const uint8_t* Src, int32_t SrcWidth, int32_t FirstRow, int32_t R0,
                                                    int32_t R1, uint8_t* Dst, int32_t DstWidth, const TAxisWeights& X,
                                                    const TLaneWeights& W, std::vector<uint8_t>& Line) {
  // Three channels are padded to four lanes so that a tap never straddles two registers. A
  // register holds 2 taps for 3 or 4 channels, 4 for 2 and 8 for 1.
  constexpr int Lanes = Channels == 3 ? 4 : Channels;
  constexpr int PerStep = 8 / Lanes;
  // The row widened to Lanes bytes a pixel, with zeros after it for the
  // last register of the rightmost pixels.
  std::vector<uint8_t>& line = Line;
  for (int32_t r = R0; r < R1; ++r) {
    if ((r & 63) == 0) PollCancel();
    const uint8_t* in = Src + size_t(FirstRow + r) * size_t(SrcWidth) * Channels;
    if constexpr (Channels == 3) {
      // Four pixels a step while 16 bytes can be read inside the row.
      const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      int32_t x = 0;
      // A 16-byte load from pixel x reaches byte 3x + 15, the first byte of pixel x + 5, so the
      // vector path needs x + 6 <= SrcWidth. With SrcWidth 10 it converts pixels 0 to 7 and copies
      // pixels 8 and 9 one at a time.
      for (; x + 6 <= SrcWidth; x += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t(x) * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&line[size_t(x) * 4]), _mm_shuffle_epi8(p, spread));
      }
      for (; x < SrcWidth; ++x) {
        std::memcpy(&line[size_t(x) * 4], in + size_t(x) * 3, 3);
        line[size_t(x) * 4 + 3] = 0;
      }
    } else {
      // One, two and four channels need no widening. Only the row's own bytes are overwritten, so
      // the zero tail of Line survives every row.
      std::memcpy(line.data(), in, size_t(SrcWidth) * Channels);
    }
    uint8_t* out = Dst + size_t(r) * size_t(DstWidth) * Channels;
    for (int32_t i = 0; i < DstWidth; ++i) {
      const uint8_t* s = line.data() + size_t(X.First[size_t(i)]) * Lanes;
      const int32_t* w = &W.Weights[size_t(i) * size_t(W.Steps) * 8];
      // Registers past the pixel's Count taps are skipped. A register that mixes used and unused
      // taps meets zero weights for the unused ones.
      const int32_t steps = (X.Count[size_t(i)] + PerStep - 1) / PerStep;
      __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
      int32_t k = 0;
      // Two accumulators take alternate registers so consecutive multiply-adds do not wait on each
      // other. Each step widens 8 source bytes to 8 lanes, hence the stride of 8 bytes in s and 8
      // ints in w.
      for (; k + 2 <= steps; k += 2) {
        const __m256i p0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + size_t(k) * 8)));
        const __m256i p1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + size_t(k) * 8 + 8)));
        acc0 = _mm256_add_epi32(acc0, _mm256_mullo_epi32(p0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 8))));
        acc1 = _mm256_add_epi32(acc1, _mm256_mullo_epi32(p1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 8 + 8))));
      }
      if (k < steps) {
        const __m256i p0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + size_t(k) * 8)));
        acc0 = _mm256_add_epi32(acc0, _mm256_mullo_epi32(p0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 8))));
      }
      const __m256i acc = _mm256_add_epi32(acc0, acc1);
      // Folding the high half onto the low half adds the taps within a register. For 4 lanes this
      // already leaves one channel per lane. For 2 lanes a second fold adds lanes 2 and 3 onto 0
      // and 1, and for 1 lane a third adds lane 1 onto lane 0.
      __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      if constexpr (Lanes <= 2) sum = _mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum));
      if constexpr (Lanes == 1) sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 1));
      int32_t total[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(total), sum);
      // The rounding half is added after the sum instead of first. Integer addition gives the same
      // total, so the bytes match FilterRows.
      for (int c = 0; c < Channels; ++c) out[size_t(i) * Channels + c] = Clip8(total[c] + (1 << (PrecisionBits - 1)));
    }
  }
}

void FilterRowsAVX2Any(int Bpp, const uint8_t* Src, int32_t SrcWidth, int32_t FirstRow, int32_t R0, int32_t R1,
                       uint8_t* Dst, int32_t DstWidth, const TAxisWeights& X, const TLaneWeights& W,
                       std::vector<uint8_t>& Line) {
  switch (Bpp) {
    case 1:
      FilterRowsAVX2<1>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X, W, Line);
      break;
    case 2:
      FilterRowsAVX2<2>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X, W, Line);
      break;
    case 3:
      FilterRowsAVX2<3>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X, W, Line);
      break;
    default:
      FilterRowsAVX2<4>(Src, SrcWidth, FirstRow, R0, R1, Dst, DstWidth, X, W, Line);
  }
}

// The CPU check runs once, and later calls read the cached value; a function-local static is
// initialised once even across threads.
bool HaveAVX2() {
  static const bool have = CpuSupports(cfAVX2);
  return have;
}
#endif

// Vertical pass: output row j is a weighted sum of Count intermediate rows, starting at source row
// Y.First[j], which Src stores at index First - SrcFirstRow. All RowBytes bytes of a row share one
// weight, so channels need no special handling. Because acc is local, two halves can run at once.
void FilterColumns(const uint8_t* Src, int32_t RowBytes, int32_t SrcFirstRow, uint8_t* Dst, int32_t J0, int32_t J1,
                   const TAxisWeights& Y) {
  std::vector<int32_t> acc(static_cast<size_t>(RowBytes));
  for (int32_t j = J0; j < J1; ++j) {
    if ((j & 63) == 0) PollCancel();
    std::fill(acc.begin(), acc.end(), 1 << (PrecisionBits - 1));
    const int32_t* w = &Y.Weights[size_t(j) * size_t(Y.Taps)];
    const int32_t n = Y.Count[size_t(j)];
    for (int32_t k = 0; k < n; ++k) {
      // First[j] is never below SrcFirstRow, the minimum of all First values, so the index is
      // never negative.
      const uint8_t* row = Src + size_t(Y.First[size_t(j)] + k - SrcFirstRow) * size_t(RowBytes);
      const int32_t wk = w[k];
      int32_t* a = acc.data();
      for (int32_t b = 0; b < RowBytes; ++b) a[b] += int32_t(row[b]) * wk;
    }
    uint8_t* out = Dst + size_t(j) * size_t(RowBytes);
    for (int32_t b = 0; b < RowBytes; ++b) out[b] = Clip8(acc[size_t(b)]);
  }
}

// Colour with alpha is filtered premultiplied, so that the colour of
// transparent pixels does not bleed into their neighbours: Bits (channels
// B, G, R, A or Gray, A) are premultiplied in place, or divided back.
void Premultiply(uint8_t* Bits, int64_t Pixels, int Bpp, bool Back) {
  // The alpha byte is last. Example with a = 128: colour 200 premultiplies to (25600 + 127) / 255
  // = 100 and divides back to (25500 + 64) / 128 = 199. Opaque pixels are left untouched in both
  // directions, and a fully transparent pixel gets colour 0.
  const int alpha = Bpp - 1;
  for (int64_t i = 0; i < Pixels; ++i, Bits += Bpp) {
    const uint32_t a = Bits[alpha];
    if (a == 255) continue;
    for (int c = 0; c < alpha; ++c) {
      if (!Back)
        Bits[c] = uint8_t((Bits[c] * a + 127) / 255);
      else
        Bits[c] = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (Bits[c] * 255u + a / 2) / a));
    }
  }
}

// Returns at the first alpha below 255, so only a fully opaque image costs a full scan.
bool HasTransparency(const TImageData& Image, int Bpp) {
  const auto* p = static_cast<const uint8_t*>(Image.Bits);
  const int64_t n = int64_t(Image.Width) * Image.Height;
  for (int64_t i = 0; i < n; ++i)
    if (p[i * Bpp + Bpp - 1] != 255) return true;
  return false;
}

// Both passes over an image of 8-bit channels (BytesPerPixel channels).
void Resample8(const TImageData& Source, TImageData& Dst, TSampleKernel Kernel) {
  const TImageFormatInfo& info = *FormatInfoTable[Source.Format];
  const int bpp = info.BytesPerPixel;
  // Only 2-byte and 4-byte formats with alpha are premultiplied, and only when some pixel is not
  // opaque. An opaque image is filtered straight from Source with no copy.
  const bool premultiplied = info.HasAlphaChannel && (bpp == 2 || bpp == 4) && HasTransparency(Source, bpp);
  // A copy of the descriptor whose Bits may be pointed at the premultiplied copy, so Source's
  // pixels are never changed.
  TImageData Src = Source;
  std::unique_ptr<uint8_t[]> premultipliedBits;
  if (premultiplied) {
    premultipliedBits.reset(new uint8_t[size_t(Source.Size)]);
    std::memcpy(premultipliedBits.get(), Source.Bits, size_t(Source.Size));
    Premultiply(premultipliedBits.get(), int64_t(Source.Width) * Source.Height, bpp, false);
    Src.Bits = premultipliedBits.get();
  }
  const TAxisWeights x = BuildAxis(Src.Width, Dst.Width, Kernel);
  const TAxisWeights y = BuildAxis(Src.Height, Dst.Height, Kernel);
  // Only the rows some output row reads are filtered horizontally.
  int32_t firstRow = Src.Height, lastRow = 0;
  for (int32_t j = 0; j < Dst.Height; ++j) {
    firstRow = std::min(firstRow, y.First[size_t(j)]);
    lastRow = std::max(lastRow, y.First[size_t(j)] + y.Count[size_t(j)]);
  }
  const int32_t rows = lastRow - firstRow;
  std::unique_ptr<uint8_t[]> mid(new uint8_t[size_t(rows) * size_t(Dst.Width) * size_t(bpp)]);
  const auto* s = static_cast<const uint8_t*>(Src.Bits);
  // Cost is output bytes times taps, roughly the number of multiply-adds, which InTwoHalves
  // compares against its threshold.
  const int64_t rowCost = int64_t(Dst.Width) * x.Taps * bpp;
#if defined(RESIZE_HAVE_AVX2_PATH)
  if (HaveAVX2()) {
    const TLaneWeights lanes = SpreadWeights(x, Dst.Width, bpp == 3 ? 4 : bpp);
    InTwoHalves(rows, rowCost * rows, [&](int32_t R0, int32_t R1) {
      // Each half gets its own zeroed scratch line because FilterRowsAVX2 writes into it.
      std::vector<uint8_t> line(LaneLineBytes(Src.Width, lanes), 0);
      FilterRowsAVX2Any(bpp, s, Src.Width, firstRow, R0, R1, mid.get(), Dst.Width, x, lanes, line);
    });
  } else
#endif
  InTwoHalves(rows, rowCost * rows, [&](int32_t R0, int32_t R1) {
    FilterRowsAny(bpp, s, Src.Width, firstRow, R0, R1, mid.get(), Dst.Width, x);
  });
  auto* d = static_cast<uint8_t*>(Dst.Bits);
  InTwoHalves(Dst.Height, int64_t(Dst.Width) * bpp * y.Taps * Dst.Height, [&](int32_t J0, int32_t J1) {
    FilterColumns(mid.get(), Dst.Width * bpp, firstRow, d, J0, J1, y);
  });
  // Colour is divided back only after both passes, on the resampled pixels in Dst.
  if (premultiplied) Premultiply(d, int64_t(Dst.Width) * Dst.Height, bpp, true);
}

// True only for plain formats storing exactly one byte per channel. A 3-byte, 3-channel format
// qualifies; a 6-byte, 3-channel format gives 2 and does not.
bool IsByteChannelFormat(const TImageFormatInfo& Info) {
  return !Info.IsIndexed && !Info.IsSpecial && !Info.UsePixelFormat && !Info.IsFloatingPoint &&
         Info.ChannelCount > 0 && Info.BytesPerPixel / Info.ChannelCount == 1;
}

}  // namespace

// Computes the output size and returns whether it differs from the input; invalid input or an
// unknown mode returns false with the source size. Fit example: 4000 x 3000 into 800 x 800
// compares 800 * 3000 = 2400000 with 800 * 4000 = 3200000. Width limits, so the result is 800 x
// (4800000 + 4000) / 8000 = 600.
bool ResizeTargetSize(int32_t Width, int32_t Height, int32_t Mode, int32_t FitWidth, int32_t FitHeight,
                      int32_t Percent, bool NoEnlarge, int32_t& NewWidth, int32_t& NewHeight) {
  NewWidth = Width;
  NewHeight = Height;
  if (Width <= 0 || Height <= 0) return false;
  const int64_t w = Width, h = Height;
  if (Mode == rmFit) {
    if (FitWidth <= 0 || FitHeight <= 0) return false;
    // The side that limits the scale gets its bound exactly; the other is
    // rounded to nearest.
    if (int64_t(FitWidth) * h <= int64_t(FitHeight) * w) {
      NewWidth = FitWidth;
      NewHeight = int32_t(std::max<int64_t>(1, (2 * h * FitWidth + w) / (2 * w)));
    } else {
      NewHeight = FitHeight;
      NewWidth = int32_t(std::max<int64_t>(1, (2 * w * FitHeight + h) / (2 * h)));
    }
  } else if (Mode == rmPercent) {
    if (Percent <= 0) return false;
    // Percentages round half up: 333 pixels at 50 percent gives (33300 + 100) / 200 = 167. Each
    // side stays between 1 and 655350.
    NewWidth = int32_t(std::clamp<int64_t>((2 * w * Percent + 100) / 200, 1, 65535 * 10));
    NewHeight = int32_t(std::clamp<int64_t>((2 * h * Percent + 100) / 200, 1, 65535 * 10));
  } else {
    return false;
  }
  // If either side would grow, both keep the source size, so this clamp never changes the aspect
  // ratio.
  if (NoEnlarge && (NewWidth > Width || NewHeight > Height)) {
    NewWidth = Width;
    NewHeight = Height;
  }
  return NewWidth != Width || NewHeight != Height;
}

namespace {

// Source (neither indexed nor block-compressed) resampled into Result, a new
// image.
void ResampleInto(const TImageData& Source, int32_t Width, int32_t Height, TSampleKernel Kernel,
                  TImageData& Result) {
  // Byte-channel formats go through the separable resampler, every other format through
  // StretchResample over the whole image. Result is created uninitialised; on any exception it is
  // released before rethrowing, so the caller never sees a half-written image.
  const TImageFormatInfo* info = FormatInfoTable[Source.Format];
  ResetImage(Result);
  if (!CreateImageUncleared(Width, Height, Source.Format, Result))
    RaiseImagingError("Error while creating image data with params: Width=%d Height=%d Format=%s.", Width, Height,
                      std::string(info->Name));
  try {
    if (IsByteChannelFormat(*info)) {
      Resample8(Source, Result, Kernel);
    } else {
      StretchResample(Source, 0, 0, Source.Width, Source.Height, Result, 0, 0, Width, Height, Kernel);
    }
  } catch (...) {
    ReleaseImage(Result);
    throw;
  }
}

}  // namespace

// Resizes in place and returns false when Image is invalid or already the requested size. Indexed
// and special formats are first converted to fmtA8R8G8B8 in place, so the result keeps that
// format. Imaging errors pass through unchanged; any other exception becomes an imaging error
// describing the image. Image is replaced only after ResampleInto succeeds.
bool ResampleImage(TImageData& Image, int32_t Width, int32_t Height, TSampleKernel Kernel) {
  IMAGING_ASSERT(Width > 0 && Height > 0);
  if (!IsValidImage(Image)) return false;
  if (Image.Width == Width && Image.Height == Height) return false;
  if (Kernel < skBox || Kernel > skCatmullRom) Kernel = skTriangle;
  CheckPixelLimit(Width, Height);
  try {
    const TImageFormatInfo* info = FormatInfoTable[Image.Format];
    if (info->IsIndexed || info->IsSpecial) ChangeImageFormat(Image, fmtA8R8G8B8);
    TImageData result;
    ResampleInto(Image, Width, Height, Kernel, result);
    ReleaseImage(Image);
    Image = result;
  } catch (const EImagingError&) {
    throw;
  } catch (...) {
    RaiseImagingError("Error while resizing image.  %s", DescribeImage(Image));
  }
  return true;
}

// Same-size, indexed and special sources are duplicated and then resized in place, so Target is a
// copy even when ResampleImage returns false for equal sizes. Other sources are resampled straight
// from Source without a copy.
bool ResampleImageCopy(const TImageData& Source, int32_t Width, int32_t Height, TSampleKernel Kernel,
                       TImageData& Target) {
  IMAGING_ASSERT(Width > 0 && Height > 0);
  if (!IsValidImage(Source)) return false;
  const TImageFormatInfo* info = FormatInfoTable[Source.Format];
  if ((Source.Width == Width && Source.Height == Height) || info->IsIndexed || info->IsSpecial) {
    // A copy, converted and resampled where it must be.
    if (!DuplicateImage(Source, Target)) return false;
    try {
      ResampleImage(Target, Width, Height, Kernel);
    } catch (...) {
      ReleaseImage(Target);
      throw;
    }
    return true;
  }
  if (Kernel < skBox || Kernel > skCatmullRom) Kernel = skTriangle;
  CheckPixelLimit(Width, Height);
  try {
    ResampleInto(Source, Width, Height, Kernel, Target);
  } catch (const EImagingError&) {
    throw;
  } catch (...) {
    RaiseImagingError("Error while resizing image.  %s", DescribeImage(Source));
  }
  return true;
}

struct TRowResizer::TState {
  int32_t SrcWidth, SrcHeight, Width, Height, Bpp;
  TImageFormat Format;
  bool SameSize;
  TAxisWeights X, Y;
  // FirstRow and LastRow bound the source rows kept in Mid; Received counts rows passed to
  // AddRows, up to SrcHeight.
  int32_t FirstRow = 0, LastRow = 0, Received = 0;
  std::unique_ptr<uint8_t[]> Mid;
#if defined(RESIZE_HAVE_AVX2_PATH)
  TLaneWeights Lanes;
  // Line stays empty without AVX2, and AddRows tests that to pick the path.
  std::vector<uint8_t> Line;
#endif
};

// Only byte-channel formats without alpha can stream, because this path has no premultiply step.
// Format values outside the table's range are refused.
bool TRowResizer::Takes(TImageFormat Format) {
  const TImageFormatInfo* info = Format > fmtNone && Format <= MaxImageFormatValue ? FormatInfoTable[Format] : nullptr;
  return info && IsByteChannelFormat(*info) && !info->HasAlphaChannel;
}

// Precomputes both axes and sizes Mid for just the rows the column pass will read. A same-size job
// keeps every row and builds no weights.
TRowResizer::TRowResizer(int32_t SrcWidth, int32_t SrcHeight, TImageFormat Format, int32_t Width, int32_t Height,
                         TSampleKernel Kernel)
    : F(std::make_unique<TState>()) {
  IMAGING_ASSERT(Takes(Format) && SrcWidth > 0 && SrcHeight > 0 && Width > 0 && Height > 0);
  TState& s = *F;
  s.SrcWidth = SrcWidth;
  s.SrcHeight = SrcHeight;
  s.Width = Width;
  s.Height = Height;
  s.Format = Format;
  s.Bpp = FormatInfoTable[Format]->BytesPerPixel;
  s.SameSize = SrcWidth == Width && SrcHeight == Height;
  if (Kernel < skBox || Kernel > skCatmullRom) Kernel = skTriangle;
  CheckPixelLimit(Width, Height);
  if (s.SameSize) {
    s.LastRow = Height;
    s.Mid.reset(new uint8_t[size_t(Width) * size_t(Height) * size_t(s.Bpp)]);
    return;
  }
  s.X = BuildAxis(SrcWidth, Width, Kernel);
  s.Y = BuildAxis(SrcHeight, Height, Kernel);
  s.FirstRow = SrcHeight;
  for (int32_t j = 0; j < Height; ++j) {
    s.FirstRow = std::min(s.FirstRow, s.Y.First[size_t(j)]);
    s.LastRow = std::max(s.LastRow, s.Y.First[size_t(j)] + s.Y.Count[size_t(j)]);
  }
  s.Mid.reset(new uint8_t[size_t(s.LastRow - s.FirstRow) * size_t(Width) * size_t(s.Bpp)]);
#if defined(RESIZE_HAVE_AVX2_PATH)
  if (HaveAVX2()) {
    s.Lanes = SpreadWeights(s.X, Width, s.Bpp == 3 ? 4 : s.Bpp);
    s.Line.assign(LaneLineBytes(SrcWidth, s.Lanes), 0);
  }
#endif
}

TRowResizer::~TRowResizer() = default;

// Rows holds Count rows of SrcWidth * Bpp bytes, continuing from the previous call. Each row in
// the needed range is filtered horizontally on arrival into its Mid row. Rows outside that range
// are only counted, and rows beyond SrcHeight are ignored.
void TRowResizer::AddRows(const uint8_t* Rows, int32_t Count) {
  TState& s = *F;
  const size_t rowBytes = size_t(s.SrcWidth) * size_t(s.Bpp);
  for (int32_t r = 0; r < Count && s.Received < s.SrcHeight; ++r, ++s.Received) {
    if (s.Received < s.FirstRow || s.Received >= s.LastRow) continue;
    const uint8_t* row = Rows + size_t(r) * rowBytes;
    uint8_t* mid = s.Mid.get() + size_t(s.Received - s.FirstRow) * size_t(s.Width) * size_t(s.Bpp);
    if (s.SameSize) {
      std::memcpy(mid, row, rowBytes);
      continue;
    }
#if defined(RESIZE_HAVE_AVX2_PATH)
    if (!s.Line.empty()) {
      // The row is passed as a one-row image: FirstRow 0 and the range [0, 1) make the filter read
      // this row and write straight into mid.
      FilterRowsAVX2Any(s.Bpp, row, s.SrcWidth, 0, 0, 1, mid, s.Width, s.X, s.Lanes, s.Line);
      continue;
    }
#endif
    FilterRowsAny(s.Bpp, row, s.SrcWidth, 0, 0, 1, mid, s.Width, s.X);
  }
}

// Every source row must have been added first. The column pass runs on the calling thread over all
// output rows, and a same-size job copies Mid unchanged.
void TRowResizer::Finish(TImageData& Result) {
  TState& s = *F;
  IMAGING_ASSERT(s.Received == s.SrcHeight);
  ResetImage(Result);
  if (!CreateImageUncleared(s.Width, s.Height, s.Format, Result))
    RaiseImagingError("Error while creating image data with params: Width=%d Height=%d Format=%s.", s.Width, s.Height,
                      std::string(FormatInfoTable[s.Format]->Name));
  if (s.SameSize) {
    std::memcpy(Result.Bits, s.Mid.get(), size_t(Result.Size));
    return;
  }
  try {
    FilterColumns(s.Mid.get(), s.Width * s.Bpp, s.FirstRow, static_cast<uint8_t*>(Result.Bits), 0, s.Height, s.Y);
  } catch (...) {
    ReleaseImage(Result);
    throw;
  }
}

// Blends each pixel over Background and makes it opaque. Formats with more than one byte per
// channel, or floating point, become fmtA16R16G16B16; all others become fmtA8R8G8B8. Returns false
// only for an invalid image.
bool FlattenImage(TImageData& Image, uint32_t Background) {
  if (!IsValidImage(Image)) return false;
  const TImageFormatInfo* info = FormatInfoTable[Image.Format];
  const bool deep = !info->IsIndexed && !info->IsSpecial && info->ChannelCount > 0 &&
                    (info->IsFloatingPoint || info->BytesPerPixel / info->ChannelCount > 1);
  // Background holds blue in the low byte, then green, then red; its top byte is ignored.
  const uint32_t bg[3] = {Background & 0xFF, (Background >> 8) & 0xFF, (Background >> 16) & 0xFF};  // B, G, R
  const int64_t count = int64_t(Image.Width) * Image.Height;
  if (deep) {
    ChangeImageFormat(Image, fmtA16R16G16B16);
    auto* p = static_cast<uint16_t*>(Image.Bits);
    for (int64_t i = 0; i < count; ++i, p += 4) {
      const uint32_t a = p[3];
      // 16-bit channels against the background widened to 16 bits.
      for (int c = 0; c < 3; ++c) p[c] = uint16_t((p[c] * a + bg[c] * 257 * (65535 - a) + 32767) / 65535);
      p[3] = 65535;
    }
  } else {
    ChangeImageFormat(Image, fmtA8R8G8B8);
    auto* p = static_cast<uint8_t*>(Image.Bits);
    for (int64_t i = 0; i < count; ++i, p += 4) {
      const uint32_t a = p[3];
      // Example: colour 200 at a = 128 over a black background gives (25600 + 0 + 127) / 255 =
      // 100.
      for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * a + bg[c] * (255 - a) + 127) / 255);
      p[3] = 255;
    }
  }
  return true;
}

}  // namespace Imaging
