// Image lifecycle and manipulation: creating, validating, duplicating and
// releasing images, flips, channel exchange, rectangle copy, fill, colour
// replacement, stretching and scaling, palette helpers, pixel access and the
// one-line image description used in every error message.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Imaging.h"
#include "ImagingCpu.h"

namespace Imaging {

namespace {

PImageFormatInfo InfoOf(TImageFormat Format) {
  if (Format < 0 || Format > MaxImageFormatValue) return nullptr;
  return FormatInfoTable[Format];
}

// A valid record whose Size is not 0 must have pixel memory; anything else is
// a damaged record that would be dereferenced.
void CheckPixelMemory(const TImageData& Image) {
  if (Image.Size > 0 && !Image.Bits) RaiseImagingError("The image has no pixel memory.");
}

// Offsets assume tightly packed rows with no padding and whole bytes per pixel, so callers first
// pass the image through WithPlainFormat. For a 4-byte format of width 10, pixel (3, 2) is at (2 *
// 10 + 3) * 4 = 92 bytes.
uint8_t* PixelAddress(const TImageData& Image, PImageFormatInfo Info, int64_t X, int64_t Y) {
  return static_cast<uint8_t*>(Image.Bits) + (Y * Image.Width + X) * Info->BytesPerPixel;
}

// Compares the format description records rather than the format values, so two formats that share
// one record count as the same and need no conversion.
bool SameDescription(TImageFormat A, TImageFormat B) { return InfoOf(A) == InfoOf(B); }

// True when both records point at the same pixel memory or the same palette. DuplicateImage then
// resets the target instead of releasing it, so freeing the target cannot free memory the source
// still uses.
bool SharesMemory(const TImageData& A, const TImageData& B) {
  return (A.Bits && A.Bits == B.Bits) || (A.Palette && A.Palette == B.Palette);
}

// Runs Work on Image in a format whose pixels can be addressed: a special
// (block-compressed) image is decoded to the default format first and encoded
// back into its own format afterwards, also when Work fails.
template <typename TWork>
bool WithPlainFormat(TImageData& Image, TWork&& Work) {
  PImageFormatInfo info = InfoOf(Image.Format);
  // Callers have already passed IsValidImage, so info is not null here. Plain formats run Work
  // directly with no copy.
  if (!info->IsSpecial) return Work(Image, info);
  const TImageFormat original = Image.Format;
  // Special images are decoded in place, so Work sees the default format's pixel layout. Fill and
  // replace values must therefore be given in that layout.
  if (!ChangeImageFormat(Image, DefaultImageFormat)) RaiseImagingError("The image could not be decoded.");
  bool result;
  try {
    result = Work(Image, InfoOf(Image.Format));
  } catch (...) {
    // The re-encode on the error path swallows its own failure so that the original exception is
    // the one rethrown.
    try {
      ChangeImageFormat(Image, original);
    } catch (...) {
    }
    throw;
  }
  // The re-encode result is not checked; the function returns Work's result.
  ChangeImageFormat(Image, original);
  return result;
}

// Releases a temporary image when it goes out of scope.
struct TTempImage {
  TImageData Image;
  // Errors are swallowed because a destructor that threw while an exception was already unwinding
  // would terminate the program.
  ~TTempImage() {
    try {
      ReleaseImage(Image);
    } catch (...) {
    }
  }
};

// Fill and replace clipping of one axis. False when nothing is left.
bool ClipFillAxis(int64_t& Start, int64_t& Length, int64_t Size) {
  // A negative start shortens the length by the part outside the image. For example, Start -4,
  // Length 10, Size 8 becomes Start 0, Length 6, and 0 + 6 fits. A zero or negative length means
  // there is nothing to fill.
  if (Length <= 0) return false;
  if (Start < 0) {
    Length += Start;
    Start = 0;
  }
  if (Start + Length > Size) Length = std::max<int64_t>(Size - Start, 0);
  return Length > 0;
}

// Copy clipping of one axis: S source start, T target start, N length.
bool ClipCopyAxis(int64_t& S, int64_t& T, int64_t& N, int64_t SrcSize, int64_t DstSize) {
  // A cut on either side moves both starts together, so source and target pixels stay paired. For
  // example, S 2, T -3, N 10, with a source of 8 and a target of 20: T < 0 gives N 7, S 5, T 0.
  // Then N = min(7, 8 - 5, 20) = 3.
  if (N <= 0) return false;
  if (T < 0) {
    N += T;
    S -= T;
    T = 0;
  }
  if (S < 0) {
    N += S;
    T -= S;
    S = 0;
  }
  N = std::min({N, SrcSize - S, DstSize - T});
  return N > 0;
}

// Rounds to the nearest integer (ties to even), kept in a range where the
// clipping arithmetic cannot overflow.
int64_t RoundClip(double Value) {
  // NaN is the only value not equal to itself and maps to 0.
  if (!(Value == Value)) return 0;
  // The clamp keeps llrint inside int64 range and leaves headroom for the later additions of
  // starts and lengths.
  if (Value > 4.0e18) return int64_t(4000000000000000000LL);
  if (Value < -4.0e18) return -int64_t(4000000000000000000LL);
  return std::llrint(Value);
}

// Stretch clipping of one axis: source start S and length N in a source of
// SrcSize, target start T and length M in a target of DstSize. A cut on one
// side shortens the other side in proportion. The ratio is a single, the
// products are formed in double precision: cuts near 2^31 pixels do not fit
// the 24 bits of a single's mantissa.
bool ClipStretchAxis(int64_t& S, int64_t& N, int64_t SrcSize, int64_t& T, int64_t& M, int64_t DstSize) {
  if (N <= 0 || M <= 0) return false;
  // Target pixels per source pixel. A source cut becomes cut * ratio target pixels, and a target
  // cut becomes cut / ratio source pixels.
  const float ratio = float(M) / float(N);
  if (T < 0) {
    const int64_t cut = -T;
    const int64_t srcCut = RoundClip(double(cut) / double(ratio));
    M -= cut;
    T = 0;
    N -= srcCut;
    S += srcCut;
  }
  if (S < 0) {
    const int64_t cut = -S;
    const int64_t dstCut = RoundClip(double(cut) * double(ratio));
    N -= cut;
    S = 0;
    M -= dstCut;
    T += dstCut;
  }
  if (N <= 0 || M <= 0) return false;
  // For example, with S 0, N 100, SrcSize 100, T -10, M 200, DstSize 150, the ratio is 2. The left
  // cut gives M 190, T 0, N 95, S 5. The source side fits. On the target side, 190 > 150, so M
  // becomes 150 and N = round(150 / 190 * 95) = 75.
  if (S + N > SrcSize) {
    const int64_t oldN = N;
    N = SrcSize - S;
    if (N <= 0) return false;
    M = RoundClip(double(N) / double(oldN) * double(M));
  }
  if (M <= 0) return false;
  if (T + M > DstSize) {
    const int64_t oldM = M;
    M = DstSize - T;
    if (M <= 0) return false;
    N = RoundClip(double(M) / double(oldM) * double(N));
  }
  // Rounding of the proportional lengths can leave a side empty or past the edge, so every bound
  // is checked once more before anything is drawn.
  return N > 0 && M > 0 && S + N <= SrcSize && T + M <= DstSize;
}

// Reverses the order of the Count pixels of Size bytes at Row.
template <size_t Size>
void MirrorRow(uint8_t* Row, int64_t Count) {
  uint8_t* left = Row;
  // Count must be at least 1; FlipHorizontal returns early for widths under 2. The pointers meet
  // in the middle, so an odd count leaves the centre pixel in place.
  uint8_t* right = Row + (Count - 1) * int64_t(Size);
  for (; left < right; left += Size, right -= Size) {
    uint8_t t[Size];
    std::memcpy(t, left, Size);
    std::memcpy(left, right, Size);
    std::memcpy(right, t, Size);
  }
}

void MirrorRowAny(uint8_t* Row, int64_t Count, int32_t Size) {
  uint8_t* left = Row;
  uint8_t* right = Row + (Count - 1) * Size;
  // The generic form is used for pixel sizes without a fixed-size instantiation; it swaps byte
  // ranges of Size bytes.
  for (; left < right; left += Size, right -= Size) std::swap_ranges(left, left + Size, right);
}

// Fills Count pixels of Size bytes at Dst with the pixel at Value.
void FillPixels(uint8_t* Dst, int64_t Count, const uint8_t* Value, int32_t Size) {
  // Sizes 1, 2 and 4 fill with a whole machine word per pixel. Value is read by memcpy, so it
  // needs no alignment.
  switch (Size) {
    case 1:
      std::memset(Dst, Value[0], size_t(Count));
      return;
    case 2: {
      uint16_t v;
      std::memcpy(&v, Value, 2);
      std::fill_n(reinterpret_cast<uint16_t*>(Dst), Count, v);
      return;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, Value, 4);
      std::fill_n(reinterpret_cast<uint32_t*>(Dst), Count, v);
      return;
    }
    default: {
      // Seed one pixel, then double the filled run.
      std::memcpy(Dst, Value, size_t(Size));
      const int64_t total = Count * Size;
      int64_t done = Size;
      // Each pass copies what is already filled, so the run doubles. For example, Size 3 and Count
      // 5 give a total of 15 bytes: done goes 3, 6, 12, then the last copy is cut to 3 bytes to
      // reach 15.
      while (done < total) {
        const int64_t n = std::min(done, total - done);
        std::memcpy(Dst + done, Dst, size_t(n));
        done += n;
      }
    }
  }
}

template <typename T>
void ReplaceTyped(uint8_t* Row, int64_t Count, const void* OldValue, const void* NewValue) {
  T o, n;
  std::memcpy(&o, OldValue, sizeof(T));
  std::memcpy(&n, NewValue, sizeof(T));
  T* p = reinterpret_cast<T*>(Row);
  for (int64_t i = 0; i < Count; ++i)
    if (p[i] == o) p[i] = n;
}

void ReplaceRow(uint8_t* Row, int64_t Count, const void* OldValue, const void* NewValue, int32_t Size) {
  // Pixel sizes without a matching integer type are compared and written byte by byte.
  switch (Size) {
    case 1:
      ReplaceTyped<uint8_t>(Row, Count, OldValue, NewValue);
      return;
    case 2:
      ReplaceTyped<uint16_t>(Row, Count, OldValue, NewValue);
      return;
    case 4:
      ReplaceTyped<uint32_t>(Row, Count, OldValue, NewValue);
      return;
    case 8:
      ReplaceTyped<uint64_t>(Row, Count, OldValue, NewValue);
      return;
    default:
      for (int64_t i = 0; i < Count; ++i, Row += Size)
        if (std::memcmp(Row, OldValue, size_t(Size)) == 0) std::memcpy(Row, NewValue, size_t(Size));
  }
}

// Sum of the absolute differences of the four channels. With byte channels this ranges from 0 to
// 1020, four times 255.
int32_t ChannelDistance(const TColor32Rec& A, const TColor32Rec& B) {
  return std::abs(int32_t(A.R) - B.R) + std::abs(int32_t(A.G) - B.G) + std::abs(int32_t(A.B) - B.B) +
         std::abs(int32_t(A.A) - B.A);
}

// Maps channel indices 0 to 3 onto B, G, R and A. Any other index falls to A, which is why callers
// assert the 0..3 range.
uint16_t& DeepChannel(TColorDeepRec& C, int32_t Index) {
  switch (Index) {
    case 0:
      return C.B;
    case 1:
      return C.G;
    case 2:
      return C.R;
    default:
      return C.A;
  }
}

// Exchanges two bytes (or two 16-bit words) at fixed offsets in every pixel.
template <typename T>
void ExchangeElements(uint8_t* Bits, int64_t PixelCount, int32_t PixelSize, int32_t First, int32_t Second) {
  // First and Second are offsets in units of T inside each pixel, not in bytes. memcpy keeps
  // unaligned 16-bit reads legal.
  for (int64_t i = 0; i < PixelCount; ++i, Bits += PixelSize) {
    T a, b;
    std::memcpy(&a, Bits + First * sizeof(T), sizeof(T));
    std::memcpy(&b, Bits + Second * sizeof(T), sizeof(T));
    std::memcpy(Bits + First * sizeof(T), &b, sizeof(T));
    std::memcpy(Bits + Second * sizeof(T), &a, sizeof(T));
  }
}

bool ExchangePlainChannels(TImageData& Image, PImageFormatInfo Info, int32_t First, int32_t Second) {
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  const int64_t count = int64_t(Image.Width) * Image.Height;
  const int32_t bpp = Info->BytesPerPixel;

  // Indexed pixels hold palette indices, so exchanging channels rewrites the palette entries and
  // leaves the pixel data untouched.
  if (Info->IsIndexed) {
    if (!Image.Palette) RaiseImagingError("The indexed image has no palette.");
    ExchangePaletteChannels(Image.Palette, Info->PaletteEntries, First, Second);
    return true;
  }
  if (Info->HasGrayChannel) {
    // Gray carries no separate colour channels: only gray and alpha can move.
    if (First != 3 && Second != 3) return true;
    // Moving alpha requires an alpha channel; without one the request is refused with false.
    if (!Info->HasAlphaChannel) return false;
    // Two bytes are gray and alpha as 8-bit values; four bytes are the same pair as 16-bit words.
    if (bpp == 2) ExchangeElements<uint8_t>(bits, count, bpp, 0, 1);
    else if (bpp == 4) ExchangeElements<uint16_t>(bits, count, bpp, 0, 1);
    else return false;
    return true;
  }
  // Floating-point pixels are unpacked to a TColorFPRec, swapped by channel index and packed
  // again.
  if (Info->IsFloatingPoint) {
    for (int64_t i = 0; i < count; ++i, bits += bpp) {
      TColorFPRec c;
      FloatGetSrcPixel(bits, Info, c);
      std::swap(c.Channels[First], c.Channels[Second]);
      FloatSetDstPixel(bits, Info, c);
    }
    return true;
  }
  if (!Info->UsePixelFormat) {
    // 8 bits per channel: B, G, R (, A/X) bytes; the alpha byte of R8G8B8
    // does not exist, so that case goes through the working colour below.
    if (Info->Format == fmtA8R8G8B8 || (bpp == 3 && First < 3 && Second < 3)) {
      // In A8R8G8B8 a channel index equals its byte offset, so channels can be swapped as bytes.
      ExchangeElements<uint8_t>(bits, count, bpp, First, Second);
      return true;
    }
    // 16 bits per channel: words B, G, R (, A), red and blue exchanged in the
    // R/B-swapped formats.
    if ((bpp == 6 && First < 3 && Second < 3) || (bpp == 8 && Info->HasAlphaChannel)) {
      // In R/B-swapped layouts, channel 0 lives in word 2 and channel 2 in word 0, while 1 and 3
      // stay. So exchanging channels 0 and 3 there swaps words 2 and 3.
      auto word = [&](int32_t Channel) { return Info->IsRBSwapped && Channel != 1 && Channel != 3 ? 2 - Channel : Channel; };
      ExchangeElements<uint16_t>(bits, count, bpp, word(First), word(Second));
      return true;
    }
  }
  // The remaining cases, packed bit-field formats and R8G8B8 with alpha involved, go through the
  // deep working colour. There, a missing alpha channel is simply not stored back.
  for (int64_t i = 0; i < count; ++i, bits += bpp) {
    TColorDeepRec c;
    ChannelGetSrcPixel(bits, Info, c);
    std::swap(DeepChannel(c, First), DeepChannel(c, Second));
    ChannelSetDstPixel(bits, Info, c);
  }
  return true;
}

// Copies Height rows of RowBytes bytes; handles overlapping rectangles of one
// image by choosing the row order.
void CopyRows(const uint8_t* Src, int64_t SrcStride, uint8_t* Dst, int64_t DstStride, int64_t RowBytes,
              int64_t Height) {
  // When the target starts inside the source's span, copying bottom-up reads each source row
  // before it is overwritten. memmove covers overlap within a row.
  if (Dst > Src && Dst < Src + SrcStride * Height) {
    for (int64_t y = Height - 1; y >= 0; --y) std::memmove(Dst + y * DstStride, Src + y * SrcStride, size_t(RowBytes));
  } else {
    for (int64_t y = 0; y < Height; ++y) std::memmove(Dst + y * DstStride, Src + y * SrcStride, size_t(RowBytes));
  }
}

// A copy of Source in Format (fmtDefault means the default format).
void ConvertedCopy(const TImageData& Source, TImageFormat Format, TImageData& Copy) {
  // Both a duplication failure and a conversion failure become one error naming the wanted format.
  if (!DuplicateImage(Source, Copy) || !ChangeImageFormat(Copy, Format))
    RaiseImagingError("The source image could not be converted to format \"%s\".", FormatDisplayName(Format));
  // The copy is addressed with the source's clipped coordinates, so a conversion that changed the
  // size would read outside it.
  if (Copy.Width != Source.Width || Copy.Height != Source.Height)
    RaiseImagingError("The converted source image changed its size.");
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

void ResetImage(TImageData& Image) {
  // The pointers are dropped without freeing; the caller must already have released or handed over
  // the memory.
  Image.Width = 0;
  Image.Height = 0;
  Image.Format = fmtNone;
  Image.Size = 0;
  Image.Bits = nullptr;
  Image.Palette = nullptr;
}

bool IsValidImage(const TImageData& Image) {
  try {
    PImageFormatInfo info = InfoOf(Image.Format);
    // An out-of-range format or a description without a size function makes the record invalid.
    if (!info || !info->GetPixelsSize) return false;
    if (Image.Width < 0 || Image.Height < 0 || Image.Size < 0) return false;
    // No format packs more than four pixels into a byte, so larger records can
    // never match a 32-bit Size (and the size rule is kept from overflowing).
    if (int64_t(Image.Width) * Image.Height > 4 * MaxImageSize) return false;
    // The record is valid only when its Size is exactly what the format needs for Width x Height.
    // A thrown error from the size function also counts as invalid.
    return info->GetPixelsSize(Image.Format, Image.Width, Image.Height) == Image.Size;
  } catch (...) {
    return false;
  }
}

namespace {

bool NewImage(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image, bool Cleared) {
  // Dimensions must be positive and the format valid. fmtDefault is replaced by DefaultImageFormat
  // below.
  IMAGING_ASSERT(Width > 0 && Height > 0 && IsFormatValid(Format));
  void* bits = nullptr;
  PPalette32 palette = nullptr;
  try {
    ReleaseImage(Image);
    // The old contents are released first, so Image is already reset when any of the later checks
    // returns false.
    const TImageFormat format = Format == fmtDefault ? DefaultImageFormat : Format;
    PImageFormatInfo info = InfoOf(format);
    if (!info || !info->GetPixelsSize) return false;
    int32_t width = Width, height = Height;
    // Raises a sized error. The catch below turns it into the general creation error after freeing
    // what was allocated.
    const auto refuse = [&](int64_t Bytes) {
      RaiseImagingError("An image of %d x %d pixels in format %s needs %d bytes, more than %d.", (long long)Width,
                        (long long)Height, FormatDisplayName(format), (long long)Bytes, (long long)MaxImageSize);
    };
    // Rounding up to whole blocks must not overflow; such images are far too
    // large anyway.
    if (info->IsSpecial && (width > INT32_MAX - 3 || height > INT32_MAX - 3))
      refuse(int64_t(width) * height);
    // The format's own dimension check works on the local copies. Those copies are what the record
    // receives, so they are checked again right after.
    if (info->CheckDimensions) info->CheckDimensions(format, width, height);
    if (width <= 0 || height <= 0) return false;
    if (int64_t(width) * height > 4 * MaxImageSize) refuse(int64_t(width) * height);
    const int64_t size = info->GetPixelsSize(format, width, height);
    // Size is stored as int32_t in the record, so anything above MaxImageSize, or a negative
    // result from the size function, is refused.
    if (size > MaxImageSize || size < 0) refuse(size);
    if (size == 0) return false;
    // The pixel count is checked against the library's limit before any memory is allocated.
    CheckPixelLimit(width, height);
    bits = Cleared ? AllocMem(size) : AllocMemUncleared(size);
    // Only formats with palette entries get a palette, sized as one TColor32Rec per entry.
    if (info->PaletteEntries > 0)
      palette = static_cast<PPalette32>(AllocMem(int64_t(info->PaletteEntries) * int64_t(sizeof(TColor32Rec))));
    Image.Width = width;
    Image.Height = height;
    Image.Format = format;
    Image.Size = int32_t(size);
    Image.Bits = bits;
    Image.Palette = palette;
    // The new record is verified by the same rule every other function applies before it is used.
    return IsValidImage(Image);
  } catch (...) {
    // Either pointer may still be null here, depending on how far allocation got. The record is
    // reset so it never keeps freed pointers.
    FreeMem(bits);
    FreeMem(palette);
    ResetImage(Image);
    RaiseImagingError("Error while creating image data with params: Width=%d Height=%d Format=%s.", Width, Height,
                      FormatDisplayName(Format));
  }
}

}  // namespace

bool CreateImage(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  return NewImage(Width, Height, Format, Image, true);
}

bool CreateImageUncleared(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  return NewImage(Width, Height, Format, Image, false);
}

void ReleaseImage(TImageData& Image) {
  try {
    // Memory is freed only for a valid record; an invalid one is just reset.
    if (IsValidImage(Image)) {
      FreeMem(Image.Bits);
      FreeMem(Image.Palette);
    }
    ResetImage(Image);
  } catch (...) {
    // The description is built before the reset, because after it the record no longer shows what
    // failed.
    const std::string description = DescribeImage(Image);
    ResetImage(Image);
    RaiseImagingError("Error while freeing image. %s", description);
  }
}

void ReleaseImageArray(TDynImageDataArray& Images) {
  // Every element is released before the array is emptied, so no element keeps memory once
  // cleared.
  for (TImageData& image : Images) ReleaseImage(image);
  Images.clear();
}

bool AreValidImages(const TDynImageDataArray& Images) {
  // An empty array is not a valid set of images.
  if (Images.empty()) return false;
  for (const TImageData& image : Images)
    if (!IsValidImage(image)) return false;
  return true;
}

bool DuplicateImage(const TImageData& Source, TImageData& Target) {
  // An invalid source leaves the target untouched and returns false.
  if (!IsValidImage(Source)) return false;
  // Duplicating a record onto itself leaves it as it is.
  if (&Source == &Target) return true;
  void* bits = nullptr;
  PPalette32 palette = nullptr;
  try {
    CheckPixelMemory(Source);
    PImageFormatInfo info = InfoOf(Source.Format);
    // A valid target with its own memory is freed. One sharing memory with the source, or an
    // invalid one, is only reset.
    if (IsValidImage(Target) && !SharesMemory(Source, Target)) ReleaseImage(Target);
    else ResetImage(Target);
    if (info->PaletteEntries > 0) {
      const int64_t bytes = int64_t(info->PaletteEntries) * int64_t(sizeof(TColor32Rec));
      palette = static_cast<PPalette32>(AllocMem(bytes));
      // The palette copy covers the format's full entry count. A source without a palette leaves
      // the new one as AllocMem returns it.
      if (Source.Palette) std::memcpy(palette, Source.Palette, size_t(bytes));
    }
    // The pixel data is copied byte for byte, Size bytes, so the target gets its own memory,
    // independent of the source.
    bits = AllocMem(Source.Size);
    if (Source.Size > 0) std::memcpy(bits, Source.Bits, size_t(Source.Size));
    Target.Width = Source.Width;
    Target.Height = Source.Height;
    Target.Format = Source.Format;
    Target.Size = Source.Size;
    Target.Bits = bits;
    Target.Palette = palette;
    return true;
  } catch (...) {
    FreeMem(bits);
    FreeMem(palette);
    RaiseImagingError("Error while cloning image. %s", DescribeImage(Source));
  }
}

// ---------------------------------------------------------------------------
// Manipulation
// ---------------------------------------------------------------------------

bool FlipVertical(TImageData& Image) {
  if (!IsValidImage(Image)) return false;
  try {
    CheckPixelMemory(Image);
    return WithPlainFormat(Image, [](TImageData& Img, PImageFormatInfo Info) {
      const int64_t rowBytes = int64_t(Img.Width) * Info->BytesPerPixel;
      auto* bits = static_cast<uint8_t*>(Img.Bits);
      // Rows i and j swap from the outside in. With an odd height the middle row stays where it
      // is.
      for (int64_t i = 0, j = Img.Height - 1; i < j; ++i, --j)
        std::swap_ranges(bits + i * rowBytes, bits + (i + 1) * rowBytes, bits + j * rowBytes);
      return true;
    });
  } catch (...) {
    RaiseImagingError("Error while flipping image. %s", DescribeImage(Image));
  }
}

bool FlipHorizontal(TImageData& Image) {
  if (!IsValidImage(Image)) return false;
  try {
    CheckPixelMemory(Image);
    return WithPlainFormat(Image, [](TImageData& Img, PImageFormatInfo Info) {
      const int32_t bpp = Info->BytesPerPixel;
      const int64_t rowBytes = int64_t(Img.Width) * bpp;
      auto* bits = static_cast<uint8_t*>(Img.Bits);
      // A single column is already its own mirror image, and MirrorRow needs at least one pixel.
      if (Img.Width < 2) return true;
      for (int64_t y = 0; y < Img.Height; ++y) {
        uint8_t* row = bits + y * rowBytes;
        // Common pixel sizes use fixed-size instantiations; size 1 is a plain byte reverse.
        switch (bpp) {
          case 1:
            std::reverse(row, row + Img.Width);
            break;
          case 2:
            MirrorRow<2>(row, Img.Width);
            break;
          case 3:
            MirrorRow<3>(row, Img.Width);
            break;
          case 4:
            MirrorRow<4>(row, Img.Width);
            break;
          case 6:
            MirrorRow<6>(row, Img.Width);
            break;
          case 8:
            MirrorRow<8>(row, Img.Width);
            break;
          case 16:
            MirrorRow<16>(row, Img.Width);
            break;
          default:
            MirrorRowAny(row, Img.Width, bpp);
        }
      }
      return true;
    });
  } catch (...) {
    RaiseImagingError("Error while mirroring image. %s", DescribeImage(Image));
  }
}

bool ExchangeChannels(TImageData& Image, int32_t First, int32_t Second) {
  IMAGING_ASSERT(First >= 0 && First <= 3 && Second >= 0 && Second <= 3);
  // Exchanging a channel with itself changes nothing and reports false.
  if (!IsValidImage(Image) || First == Second) return false;
  try {
    CheckPixelMemory(Image);
    return WithPlainFormat(Image, [&](TImageData& Img, PImageFormatInfo Info) {
      return ExchangePlainChannels(Img, Info, First, Second);
    });
  } catch (...) {
    RaiseImagingError("Error while swapping channels of image. %s", DescribeImage(Image));
  }
}

bool CopyImageRect(const TImageData& Source, int32_t X, int32_t Y, int32_t Width, int32_t Height, TImageData& Target,
                   int32_t TargetX, int32_t TargetY) {
  if (!IsValidImage(Source) || !IsValidImage(Target)) return false;
  try {
    int64_t sx = X, sy = Y, tx = TargetX, ty = TargetY, w = Width, h = Height;
    // Both axes are clipped before any memory is touched. An empty rectangle on either axis
    // returns false without raising.
    if (!ClipCopyAxis(sx, tx, w, Source.Width, Target.Width) || !ClipCopyAxis(sy, ty, h, Source.Height, Target.Height))
      return false;
    CheckPixelMemory(Source);
    CheckPixelMemory(Target);
    // Only the target is decoded when special. The source is converted to the target's format when
    // their descriptions differ.
    return WithPlainFormat(Target, [&](TImageData& Dst, PImageFormatInfo Info) {
      TTempImage converted;
      const TImageData* src = &Source;
      if (!SameDescription(Source.Format, Dst.Format)) {
        ConvertedCopy(Source, Dst.Format, converted.Image);
        src = &converted.Image;
      }
      const int64_t bpp = Info->BytesPerPixel;
      // Both strides are whole rows of each image, so the source and the target may differ in
      // width.
      CopyRows(PixelAddress(*src, Info, sx, sy), int64_t(src->Width) * bpp, PixelAddress(Dst, Info, tx, ty),
               int64_t(Dst.Width) * bpp, w * bpp, h);
      return true;
    });
  } catch (...) {
    RaiseImagingError("Error while copying rect from image %s to image %s.", DescribeImage(Source),
                      DescribeImage(Target));
  }
}

bool FillImageRect(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* Value) {
  IMAGING_ASSERT(Value != nullptr);
  if (!IsValidImage(Image)) return false;
  try {
    int64_t x = X, y = Y, w = Width, h = Height;
    // The rectangle is clipped to the image; an empty result returns false.
    if (!ClipFillAxis(x, w, Image.Width) || !ClipFillAxis(y, h, Image.Height)) return false;
    CheckPixelMemory(Image);
    return WithPlainFormat(Image, [&](TImageData& Img, PImageFormatInfo Info) {
      const int32_t bpp = Info->BytesPerPixel;
      const int64_t stride = int64_t(Img.Width) * bpp;
      uint8_t* first = PixelAddress(Img, Info, x, y);
      FillPixels(first, w, static_cast<const uint8_t*>(Value), bpp);
      // After the first row is filled, each later row is a plain copy of it, w * bpp bytes per
      // row.
      for (int64_t row = 1; row < h; ++row) std::memcpy(first + row * stride, first, size_t(w * bpp));
      return true;
    });
  } catch (...) {
    RaiseImagingError("Error while filling rectangle X:%d Y:%d W:%d H:%d in image %s", X, Y, Width, Height,
                      DescribeImage(Image));
  }
}

bool ReplaceImageColor(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* OldValue,
                       const void* NewValue) {
  IMAGING_ASSERT(OldValue != nullptr && NewValue != nullptr);
  if (!IsValidImage(Image)) return false;
  try {
    int64_t x = X, y = Y, w = Width, h = Height;
    if (!ClipFillAxis(x, w, Image.Width) || !ClipFillAxis(y, h, Image.Height)) return false;
    CheckPixelMemory(Image);
    return WithPlainFormat(Image, [&](TImageData& Img, PImageFormatInfo Info) {
      const int32_t bpp = Info->BytesPerPixel;
      // Only pixels matching OldValue byte for byte change. Both values are read in the plain
      // format's layout.
      for (int64_t row = 0; row < h; ++row) ReplaceRow(PixelAddress(Img, Info, x, y + row), w, OldValue, NewValue, bpp);
      return true;
    });
  } catch (...) {
    RaiseImagingError("Error while replacing colors in rectangle X:%d Y:%d W:%d H:%d of image %s", X, Y, Width, Height,
                      DescribeImage(Image));
  }
}

bool StretchImageRect(const TImageData& Source, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                      TImageData& Target, int32_t TargetX, int32_t TargetY, int32_t TargetWidth,
                      int32_t TargetHeight, TResizeFilter Filter) {
  if (!IsValidImage(Source) || !IsValidImage(Target)) return false;
  int64_t sx = X, sy = Y, sw = Width, sh = Height;
  int64_t tx = TargetX, ty = TargetY, tw = TargetWidth, th = TargetHeight;
  // Each axis clips source and target in proportion, so the scale factor survives clipping.
  if (!ClipStretchAxis(sx, sw, Source.Width, tx, tw, Target.Width) ||
      !ClipStretchAxis(sy, sh, Source.Height, ty, th, Target.Height))
    return false;
  // When no scaling is left after clipping, the call becomes a plain rectangle copy, which also
  // keeps indexed data intact.
  if (sw == tw && sh == th)
    return CopyImageRect(Source, int32_t(sx), int32_t(sy), int32_t(sw), int32_t(sh), Target, int32_t(tx), int32_t(ty));
  try {
    CheckPixelMemory(Source);
    CheckPixelMemory(Target);
    return WithPlainFormat(Target, [&](TImageData& Dst, PImageFormatInfo Info) {
      TTempImage converted;
      const TImageData* src = &Source;
      if (!SameDescription(Source.Format, Dst.Format)) {
        ConvertedCopy(Source, Dst.Format, converted.Image);
        src = &converted.Image;
      }
      // Indexed pixels are palette indices, which cannot be blended, so they always take
      // nearest-neighbour sampling.
      const TResizeFilter filter = Info->IsIndexed ? rfNearest : Filter;
      switch (filter) {
        case rfBilinear:
        case rfBicubic:
          StretchResample(*src, int32_t(sx), int32_t(sy), int32_t(sw), int32_t(sh), Dst, int32_t(tx), int32_t(ty),
                          int32_t(tw), int32_t(th), filter == rfBilinear ? skTriangle : skCatmullRom, false);
          break;
        default:
          StretchNearest(*src, int32_t(sx), int32_t(sy), int32_t(sw), int32_t(sh), Dst, int32_t(tx), int32_t(ty),
                         int32_t(tw), int32_t(th));
      }
      return true;
    });
  } catch (...) {
    RaiseImagingError("Error while stretching rect from image %s to image %s.", DescribeImage(Source),
                      DescribeImage(Target));
  }
}

bool ScaleImage(TImageData& Image, int32_t Width, int32_t Height, TResizeFilter Filter) {
  IMAGING_ASSERT(Width > 0 && Height > 0);
  if (!IsValidImage(Image)) return false;
  if (Image.Width == Width && Image.Height == Height) return false;
  TImageData scaled;
  try {
    // The new image takes the same format as the old, so StretchImageRect needs no conversion.
    if (!CreateImage(Width, Height, Image.Format, scaled)) RaiseImagingError("The resized image could not be created.");
    StretchImageRect(Image, 0, 0, Image.Width, Image.Height, scaled, 0, 0, scaled.Width, scaled.Height, Filter);
    // The resized image keeps the palette of the old one.
    if (Image.Palette && scaled.Palette) {
      // The newly allocated palette is dropped, and the old palette's pointer moves into the
      // scaled record.
      FreeMem(scaled.Palette);
      scaled.Palette = Image.Palette;
    } else {
      FreeMem(Image.Palette);
    }
    // Only the old pixels are freed. The record then takes over the scaled image's memory.
    FreeMem(Image.Bits);
    Image = scaled;
    return true;
  } catch (...) {
    // The partly built image is released without letting a second error hide the first one.
    try {
      ReleaseImage(scaled);
    } catch (...) {
    }
    RaiseImagingError("Error while resizing image.  %s", DescribeImage(Image));
  }
}

namespace {

// The nearest of Count entries to Color by ChannelDistance, the first of
// those at that distance.
int32_t NearestEntry(const TColor32Rec* Palette, int32_t Count, TColor32Rec Color) {
  // When every entry is at distance 1020, none beats the start value, and entry 0 is returned.
  int32_t best = 0, bestDistance = 1020;
  for (int32_t e = 0; e < Count; ++e) {
    const int32_t d = ChannelDistance(Palette[e], Color);
    if (d < bestDistance) {
      bestDistance = d;
      best = e;
    }
  }
  return best;
}

#if defined(__x86_64__)
// The same search eight entries at a time. Entries holds a multiple of 8
// entries, the ones past the palette's end copies of entry 0. Each entry's
// key, distance * 256 + index, is least for the first entry at the least
// distance, and a copy of entry 0 never beats entry 0 itself.
__attribute__((target("avx2"))) int32_t NearestEntryAVX2(const uint32_t* Entries, int32_t Count, uint32_t Color) {
  // Color is broadcast to all eight lanes, one palette entry per 32-bit lane.
  const __m256i color = _mm256_set1_epi32(int32_t(Color));
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1), step = _mm256_set1_epi32(8);
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i best = _mm256_set1_epi32(-1);
  for (int32_t e = 0; e < Count; e += 8) {
    const __m256i entries = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Entries + e));
    // Saturating subtraction in both directions, ORed together, gives each byte's absolute
    // difference.
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(entries, color), _mm256_subs_epu8(color, entries));
    // The first multiply-add sums byte pairs into 16-bit words and the second sums word pairs.
    // Each lane ends up with the sum of its four channel differences.
    const __m256i distance = _mm256_madd_epi16(_mm256_maddubs_epi16(diff, ones8), ones16);
    // Index 0 to 255 fits in the low byte below the shifted distance, so the unsigned minimum
    // prefers the lower index among equal distances. best starts at all ones, above any key.
    best = _mm256_min_epu32(best, _mm256_or_si256(_mm256_slli_epi32(distance, 8), index));
    index = _mm256_add_epi32(index, step);
  }
  // The eight lane minima are folded to four, then by the two shuffles to one.
  __m128i m = _mm_min_epu32(_mm256_castsi256_si128(best), _mm256_extracti128_si256(best, 1));
  m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  const uint32_t key = uint32_t(_mm_cvtsi128_si32(m));
  // The low byte of the winning key is the entry's index.
  return int32_t(key & 255);
}
#endif

}  // namespace

bool MapToPalette(TImageData& Image, const TColor32Rec* Palette, int32_t Count) {
  IMAGING_ASSERT(Palette != nullptr && Count >= 2 && Count <= 256);
  if (!IsValidImage(Image)) return false;
  TTempImage work, mapped;
  try {
    CheckPixelMemory(Image);
    if (!DuplicateImage(Image, work.Image) || !ChangeImageFormat(work.Image, fmtA8R8G8B8))
      RaiseImagingError("The image could not be converted to A8R8G8B8.");
    if (!CreateImage(work.Image.Width, work.Image.Height, fmtIndex8, mapped.Image))
      RaiseImagingError("The indexed image could not be created.");
    PImageFormatInfo indexInfo = InfoOf(fmtIndex8);
    // At most the index format's palette size is copied. The rest of mapped's palette stays as
    // CreateImage left it.
    const int32_t entries = std::min(Count, indexInfo->PaletteEntries);
    std::memcpy(mapped.Image.Palette, Palette, size_t(entries) * sizeof(TColor32Rec));

    const auto* src = static_cast<const TColor32Rec*>(work.Image.Bits);
    auto* dst = static_cast<uint8_t*>(mapped.Image.Bits);
    const int64_t count = int64_t(work.Image.Width) * work.Image.Height;
#if defined(__x86_64__)
    const bool wide = CpuSupports(cfAVX2);
    uint32_t padded[256];
    // The entry count is rounded up to whole groups of eight. For example, 13 entries give 16, and
    // entries 13 to 15 repeat entry 0.
    const int32_t paddedCount = (entries + 7) / 8 * 8;
    for (int32_t e = 0; e < paddedCount; ++e) padded[e] = Palette[e < entries ? e : 0].Color;
#endif
    // Consecutive pixels of the same colour reuse the last index, so a long run costs one search.
    uint32_t lastColor = 0;
    uint8_t lastIndex = 0;
    bool haveLast = false;
    for (int64_t i = 0; i < count; ++i) {
      const TColor32Rec c = src[i];
      if (!haveLast || c.Color != lastColor) {
#if defined(__x86_64__)
        lastIndex = uint8_t(wide ? NearestEntryAVX2(padded, paddedCount, c.Color) : NearestEntry(Palette, entries, c));
#else
        lastIndex = uint8_t(NearestEntry(Palette, entries, c));
#endif
        lastColor = c.Color;
        haveLast = true;
      }
      dst[i] = lastIndex;
    }
    // The caller's image is replaced by the mapped one. mapped is then reset so its destructor
    // does not free memory Image now owns.
    ReleaseImage(Image);
    Image = mapped.Image;
    ResetImage(mapped.Image);
    return true;
  } catch (...) {
    RaiseImagingError("Error while mapping image %s to palette.", DescribeImage(Image));
  }
}

// ---------------------------------------------------------------------------
// Pixels
// ---------------------------------------------------------------------------

TColor32Rec ReadPixel32(const TImageData& Image, int32_t X, int32_t Y) {
  PImageFormatInfo info = InfoOf(Image.Format);
  // X and Y are not checked; the caller keeps them inside the image and uses a format with
  // whole-byte pixels.
  return info->GetPixel32(PixelAddress(Image, info, X, Y), info, Image.Palette);
}

void WritePixel32(TImageData& Image, int32_t X, int32_t Y, const TColor32Rec& Color) {
  PImageFormatInfo info = InfoOf(Image.Format);
  info->SetPixel32(PixelAddress(Image, info, X, Y), info, Image.Palette, Color);
}

TColorFPRec ReadPixelFP(const TImageData& Image, int32_t X, int32_t Y) {
  PImageFormatInfo info = InfoOf(Image.Format);
  return info->GetPixelFP(PixelAddress(Image, info, X, Y), info, Image.Palette);
}

void WritePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color) {
  PImageFormatInfo info = InfoOf(Image.Format);
  info->SetPixelFP(PixelAddress(Image, info, X, Y), info, Image.Palette, Color);
}

// ---------------------------------------------------------------------------
// Palettes
// ---------------------------------------------------------------------------

int32_t NearestPaletteIndex(const TColor32Rec* Palette, int32_t Count, const TColor32Rec& Color) {
  IMAGING_ASSERT(Palette != nullptr);
  if (Count <= 0) return -1;
  // An exact colour match returns its first index before any distance is measured.
  for (int32_t i = 0; i < Count; ++i)
    if (Palette[i].Color == Color.Color) return i;
  // Otherwise the entry with the least channel distance wins, the first one on a tie.
  int32_t best = -1, bestDistance = 1020;
  for (int32_t i = 0; i < Count; ++i) {
    const int32_t d = ChannelDistance(Palette[i], Color);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

bool PaletteAlphaInUse(const TImageData& Image) {
  if (Image.Format != fmtIndex8 || !Image.Palette || !Image.Bits || Image.Size <= 0) return false;
  bool used[256] = {};
  const auto* p = static_cast<const uint8_t*>(Image.Bits);
  // For fmtIndex8, Size equals the pixel count, one byte per pixel, and each byte marks its
  // palette entry as used.
  for (int32_t i = 0; i < Image.Size; ++i) used[p[i]] = true;
  for (int i = 0; i < 256; ++i)
    if (used[i] && Image.Palette[i].A != 0xFF) return true;
  return false;
}

void MakeGrayPalette(TColor32Rec* Palette, int32_t Count) {
  if (Count > 0 && !Palette) RaiseImagingError("Error while filling grayscale palette @%p with %d entries.",
                                                static_cast<const void*>(Palette), Count);
  for (int32_t i = 0; i < Count; ++i) {
    // Entry i gets i in every colour channel. Past 256 entries the value wraps, since it is stored
    // as a byte.
    Palette[i].B = uint8_t(i);
    Palette[i].G = uint8_t(i);
    Palette[i].R = uint8_t(i);
    Palette[i].A = 0xFF;
  }
}

void MakeBitPalette(TColor32Rec* Palette, int32_t Count, int32_t RedBits, int32_t GreenBits, int32_t BlueBits,
                    uint8_t Alpha) {
  if (Count <= 0) return;
  // A channel has at most 16 bits; a field wider than that cannot be built.
  if (!Palette || RedBits < 0 || GreenBits < 0 || BlueBits < 0 || RedBits > 16 || GreenBits > 16 || BlueBits > 16)
    RaiseImagingError("Error while filling custom palette @%p with %d entries.", static_cast<const void*>(Palette),
                      Count);
  std::memset(Palette, 0, size_t(Count) * sizeof(TColor32Rec));
  const int32_t totalBits = RedBits + GreenBits + BlueBits;
  // Only entries reachable with totalBits bits are built. The rest stay zero from the memset. For
  // example, 3, 3 and 2 bits give 256 entries.
  const int64_t entries = std::min<int64_t>(int64_t(1) << totalBits, Count);
  const auto channel = [](int64_t Field, int32_t Bits) -> uint8_t {
    if (Bits == 0) return 0;
    // Scales a field to 0..255. For example, a 3-bit field of 7 gives 255 and one of 3 gives 3 *
    // 255 / 7 = 109.
    return uint8_t(Field * 255 / ((int64_t(1) << Bits) - 1));
  };
  for (int64_t i = 0; i < entries; ++i) {
    // The fields are laid out with blue in the lowest bits, then green, then red. With 3, 3, 2
    // bits, index 0xE3 gives blue 3, green 0 and red 7.
    const int64_t blue = i & ((int64_t(1) << BlueBits) - 1);
    const int64_t green = (i >> BlueBits) & ((int64_t(1) << GreenBits) - 1);
    const int64_t red = (i >> (BlueBits + GreenBits)) & ((int64_t(1) << RedBits) - 1);
    Palette[i].R = channel(red, RedBits);
    Palette[i].G = channel(green, GreenBits);
    Palette[i].B = channel(blue, BlueBits);
    Palette[i].A = Alpha;
  }
}

void ExchangePaletteChannels(TColor32Rec* Palette, int32_t Count, int32_t First, int32_t Second) {
  IMAGING_ASSERT(Palette != nullptr);
  IMAGING_ASSERT(First >= 0 && First <= 3 && Second >= 0 && Second <= 3);
  // Channel indices address the record's channel array directly; Count entries are swapped in
  // place.
  for (int32_t i = 0; i < Count; ++i) std::swap(Palette[i].Channels[First], Palette[i].Channels[Second]);
}

// ---------------------------------------------------------------------------
// Description
// ---------------------------------------------------------------------------

std::string DescribeImage(const TImageData& Image) {
  // An invalid record is not read further; only its address is shown.
  if (!IsValidImage(Image))
    return FormatText("Access violation encountered when getting info on image at address %p.",
                      {TFormatArg(static_cast<const void*>(&Image))});
  // Sizes up to 8192 bytes are shown in bytes. Larger ones are shown in whole KiB by integer
  // division, so 10000 bytes show as 9 KiB.
  const bool inBytes = Image.Size <= 8192;
  return FormatText("Image @%p info: Width = %dpx, Height = %dpx, Format = %s, Size = %.0n %s, Bits @%p, Palette @%p.",
                    {TFormatArg(static_cast<const void*>(&Image)), TFormatArg(Image.Width), TFormatArg(Image.Height),
                     TFormatArg(FormatDisplayName(Image.Format)), TFormatArg(inBytes ? Image.Size : Image.Size / 1024),
                     TFormatArg(inBytes ? "B" : "KiB"), TFormatArg(static_cast<const void*>(Image.Bits)),
                     TFormatArg(static_cast<const void*>(Image.Palette))});
}

}  // namespace Imaging
