// Windows icon and cursor handler.
//
// A load reads the whole file (icons are small, and their entries may lie
// anywhere in it), checks the directory against the file, ranks the
// entries by size and depth and decodes them: PNG entries through the PNG
// handler, bitmap entries here, each checked against the pixel limit and
// against the bytes it has before its image is allocated. A save builds
// every size from the image and writes the file in one piece.
#include "ImagingIco.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <numeric>

#include "ImagingCodecWork.h"
#include "ImagingFormats.h"
#include "ImagingNetworkGraphics.h"

namespace Imaging {

namespace {

constexpr int32_t HeaderSize = 6;
constexpr int32_t EntrySize = 16;
constexpr int32_t BitmapHeaderSize = 40;
constexpr int32_t TypeIcon = 1, TypeCursor = 2;
constexpr int32_t LargestSize = 256;
constexpr int32_t WrittenSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint16_t Get16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
uint32_t Get32(const uint8_t* P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }
uint32_t Get32BE(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }
void Put16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
void Put32(uint8_t* P, uint32_t V) {
  Put16(P, V);
  Put16(P + 2, V >> 16);
}

// One entry of the directory, with what its data say about it.
struct TEntry {
  int32_t Number = 0;  // 1-based, in the order of the directory
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  bool IsPng = false;
  int64_t Width = 0, Height = 0;
  int32_t Depth = 0;
};

// The size and depth of an entry from its own data (the directory's bytes
// are often wrong). Raises for data that cannot be an image.
void Inspect(TEntry& E) {
  if (E.Size >= 8 && std::memcmp(E.Data, PngSignature, 8) == 0) {
    E.IsPng = true;
    if (E.Size < 33) RaiseImagingError("Icon entry %d: its PNG image is truncated.", E.Number);
    // PNG sizes are below 2^31.
    E.Width = std::min<int64_t>(Get32BE(E.Data + 16), INT32_MAX);
    E.Height = std::min<int64_t>(Get32BE(E.Data + 20), INT32_MAX);
    static const int32_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint8_t depth = E.Data[24], type = E.Data[25];
    // A palette image is as deep as its index; every other type has its
    // channels at the bit depth.
    E.Depth = type <= 6 ? (type == 3 ? depth : depth * channels[type]) : 0;
    return;
  }
  if (E.Size < size_t(BitmapHeaderSize)) RaiseImagingError("Icon entry %d is truncated.", E.Number);
  const uint32_t headerSize = Get32(E.Data);
  if (headerSize < uint32_t(BitmapHeaderSize) || headerSize > E.Size)
    RaiseImagingError("Icon entry %d has an invalid bitmap header size %u.", E.Number, headerSize);
  E.Width = int32_t(Get32(E.Data + 4));
  // The bitmap holds the colour rows and the mask's rows.
  E.Height = int32_t(Get32(E.Data + 8)) / 2;
  E.Depth = Get16(E.Data + 14);
}

// Decodes a bitmap entry into an A8R8G8B8 image.
void DecodeBitmap(const TEntry& E, TImageData& Image) {
  const uint8_t* d = E.Data;
  const uint32_t headerSize = Get32(d);
  const int32_t width = int32_t(E.Width), height = int32_t(E.Height);
  const int32_t bits = E.Depth;
  const uint16_t planes = Get16(d + 12);
  const uint32_t compression = Get32(d + 16);
  if (width <= 0 || height <= 0)
    RaiseImagingError("Icon entry %d has invalid dimensions %d x %d.", E.Number, int64_t(E.Width), int64_t(E.Height));
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    RaiseImagingError("Icon entry %d has %d bits per pixel (1, 4, 8, 24 or 32 are read).", E.Number, bits);
  if (planes > 1 || compression != 0)
    RaiseImagingError("Icon entry %d is a compressed or planar bitmap, which icons do not use.", E.Number);
  CheckPixelLimit(width, height);

  int64_t colors = 0;
  if (bits <= 8) {
    const uint32_t used = Get32(d + 32);
    colors = used == 0 ? int64_t(1) << bits : std::min<int64_t>(used, 256);
  }
  const int64_t paletteBytes = colors * 4;
  const int64_t colorStride = (int64_t(width) * bits + 31) / 32 * 4;
  const int64_t maskStride = (int64_t(width) + 31) / 32 * 4;
  const int64_t colorStart = int64_t(headerSize) + paletteBytes;
  const int64_t maskStart = colorStart + colorStride * height;
  if (maskStart > int64_t(E.Size)) RaiseImagingError("Icon entry %d: its bitmap is truncated.", E.Number);
  // A bitmap without its mask is opaque; one whose mask is cut short is
  // damaged.
  const bool hasMask = maskStart < int64_t(E.Size);
  if (hasMask && maskStart + maskStride * height > int64_t(E.Size))
    RaiseImagingError("Icon entry %d: its transparency mask is truncated.", E.Number);

  if (!CreateImageUncleared(width, height, fmtA8R8G8B8, Image))
    RaiseImagingError("Icon image of %d x %d pixels could not be created.", width, height);
  TColor32Rec palette[256] = {};
  for (int64_t i = 0; i < colors; ++i) {
    const uint8_t* p = d + headerSize + i * 4;
    palette[i] = TColor32Rec{};
    palette[i].B = p[0];
    palette[i].G = p[1];
    palette[i].R = p[2];
    palette[i].A = 0xFF;
  }
  auto* out = static_cast<uint8_t*>(Image.Bits);
  bool anyAlpha = false;
  for (int32_t y = 0; y < height; ++y) {
    if ((y & 63) == 0) PollCancel();
    const uint8_t* src = d + colorStart + colorStride * (height - 1 - y);
    uint8_t* row = out + int64_t(y) * width * 4;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* o = row + x * 4;
      if (bits == 32) {
        std::memcpy(o, src + x * 4, 4);
        anyAlpha |= o[3] != 0;
        continue;
      }
      if (bits == 24) {
        o[0] = src[x * 3], o[1] = src[x * 3 + 1], o[2] = src[x * 3 + 2], o[3] = 0xFF;
        continue;
      }
      uint32_t index;
      if (bits == 8) index = src[x];
      else if (bits == 4) index = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
      else index = (src[x >> 3] >> (7 - (x & 7))) & 1;
      // Indices beyond the colours stored are black.
      const TColor32Rec c = index < colors ? palette[index] : TColor32Rec{};
      o[0] = c.B, o[1] = c.G, o[2] = c.R, o[3] = 0xFF;
    }
  }
  // 32-bit entries carry their own alpha; one whose alpha is zero all over
  // comes from a writer that used only the mask.
  if (bits == 32 && anyAlpha) return;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = out + int64_t(y) * width * 4;
    const uint8_t* mask = hasMask ? d + maskStart + maskStride * (height - 1 - y) : nullptr;
    for (int32_t x = 0; x < width; ++x)
      row[x * 4 + 3] = mask && (mask[x >> 3] >> (7 - (x & 7)) & 1) ? 0x00 : 0xFF;
  }
}

void DecodePng(const TEntry& E, TImageData& Image) {
  TImageFileFormat* png = FindHandlerByExtension("png");
  if (!png) RaiseImagingError("Icon entry %d is a PNG image, and PNG images cannot be read.", E.Number);
  if (E.Size > size_t(MaxImageSize)) RaiseImagingError("Icon entry %d is too large.", E.Number);
  TDynImageDataArray images;
  try {
    png->LoadFromMemory(E.Data, int32_t(E.Size), images, true);
  } catch (const EImagingError&) {
    ReleaseImageArray(images);
    if (CancelRequested()) throw;
    RaiseImagingError("Icon entry %d: its PNG image could not be read.", E.Number);
  }
  if (images.empty()) RaiseImagingError("Icon entry %d: its PNG image could not be read.", E.Number);
  for (size_t i = 1; i < images.size(); ++i) ReleaseImage(images[i]);
  Image = images[0];
  try {
    ChangeImageFormat(Image, fmtA8R8G8B8);
  } catch (...) {
    ReleaseImage(Image);
    throw;
  }
}

// The size a picture of W x H pixels is resampled to for an icon of Size:
// fitted into the square, keeping the aspect ratio.
void FitIcon(int32_t W, int32_t H, int32_t Size, int32_t& Width, int32_t& Height) {
  Width = Size;
  Height = Size;
  if (W > H)
    Height = std::max(1, int32_t((int64_t(H) * Size + W / 2) / W));
  else if (H > W)
    Width = std::max(1, int32_t((int64_t(W) * Size + H / 2) / H));
}

// Scaled (released here) made colour with alpha and centred on a
// transparent Size x Size square; of size 0 it is the icon itself.
void PlaceIcon(TImageData& Scaled, int32_t Size, TImageData& Icon) {
  try {
    ChangeImageFormat(Scaled, fmtA8R8G8B8);
    if (Size == 0) {
      Icon = Scaled;
      ResetImage(Scaled);
      return;
    }
    if (!CreateImage(Size, Size, fmtA8R8G8B8, Icon)) RaiseImagingError("Icon image could not be made.");
    CopyImageRect(Scaled, 0, 0, Scaled.Width, Scaled.Height, Icon, (Size - Scaled.Width) / 2,
                  (Size - Scaled.Height) / 2);
  } catch (...) {
    ReleaseImage(Scaled);
    ReleaseImage(Icon);
    throw;
  }
  ReleaseImage(Scaled);
}

// Image resampled to fit Size x Size, centred on a transparent square.
void MakeIconImage(const TImageData& Source, int32_t Size, TImageData& Icon) {
  int32_t width, height;
  FitIcon(Source.Width, Source.Height, Size, width, height);
  // Resampled straight from the source: a large picture is not copied for
  // each of the sizes.
  TImageData scaled{};
  if (!ResampleImageCopy(Source, width, height, TSampleKernel(SamplingFilter()), scaled))
    RaiseImagingError("Icon image could not be made.");
  PlaceIcon(scaled, Size, Icon);
}

// A 32-bit bitmap entry: the colour rows with alpha, then the AND mask,
// which marks the fully transparent pixels for readers that ignore alpha.
std::vector<uint8_t> EncodeBitmap(const TImageData& Icon) {
  const int32_t width = Icon.Width, height = Icon.Height;
  const size_t colorStride = size_t(width) * 4;
  const size_t maskStride = size_t((width + 31) / 32 * 4);
  std::vector<uint8_t> out(BitmapHeaderSize + (colorStride + maskStride) * size_t(height), 0);
  uint8_t* h = out.data();
  Put32(h, BitmapHeaderSize);
  Put32(h + 4, uint32_t(width));
  Put32(h + 8, uint32_t(height) * 2);
  Put16(h + 12, 1);
  Put16(h + 14, 32);
  Put32(h + 20, uint32_t((colorStride + maskStride) * size_t(height)));
  const auto* bits = static_cast<const uint8_t*>(Icon.Bits);
  uint8_t* color = out.data() + BitmapHeaderSize;
  uint8_t* mask = color + colorStride * size_t(height);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = bits + colorStride * size_t(height - 1 - y);
    std::memcpy(color + colorStride * size_t(y), src, colorStride);
    uint8_t* m = mask + maskStride * size_t(y);
    for (int32_t x = 0; x < width; ++x)
      if (src[x * 4 + 3] == 0) m[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  return out;
}

std::vector<uint8_t> EncodePng(const TImageData& Icon) {
  TImageFileFormat* png = FindHandlerByExtension("png");
  if (!png) RaiseImagingError("Icon of %d pixels needs a PNG image, and PNG images cannot be written.", Icon.Width);
  TMemoryStream stream;
  TDynImageDataArray images{Icon};
  if (!png->SaveToStream(&stream, images, true))
    RaiseImagingError("Icon of %d pixels: its PNG image could not be written.", Icon.Width);
  return std::move(stream.Data());
}

}  // namespace

TIconFileFormat::TIconFileFormat() {
  FName = "Windows Icon";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  FWritesRows = true;
  FSupportedFormats = TImageFormats{fmtA8R8G8B8};
  SetMaskList("*.ico,*.cur");
}

TImageFormat TIconFileFormat::AcceptedFormatFor(const TImageFormatInfo&) const { return fmtA8R8G8B8; }

bool TIconFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = CurrentIOTable();
  uint8_t b[HeaderSize + EntrySize];
  int32_t count = std::max<int32_t>(io.Read(Handle, b, sizeof b), 0);
  io.Seek(Handle, -count, smFromCurrent);
  if (count != int32_t(sizeof b)) return false;
  const uint16_t type = Get16(b + 2);
  // The first entry's reserved byte is zero, and its data lie after the
  // directory: enough to tell icons from other files that start with 0.
  return Get16(b) == 0 && (type == TypeIcon || type == TypeCursor) && Get16(b + 4) > 0 && b[HeaderSize + 3] == 0 &&
         Get32(b + HeaderSize + 8) > 0 && Get32(b + HeaderSize + 12) >= uint32_t(HeaderSize + EntrySize);
}

std::vector<int32_t> TIconFileFormat::IconSizes(int32_t Width, int32_t Height) {
  const int32_t own = std::max(Width, Height);
  std::vector<int32_t> sizes;
  for (int32_t s : WrittenSizes)
    if (s <= own) sizes.push_back(s);
  if (sizes.empty()) sizes.push_back(0);
  return sizes;
}

bool TIconFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  const TIOFunctions io = CurrentIOTable();
  const std::vector<uint8_t> file = ReadRemainingBytes(io, Handle);
  if (file.size() < size_t(HeaderSize)) RaiseImagingError("Icon header is truncated.");
  const uint16_t type = Get16(file.data() + 2), count = Get16(file.data() + 4);
  if (Get16(file.data()) != 0 || (type != TypeIcon && type != TypeCursor))
    RaiseImagingError("Not an icon or cursor file: its header is invalid.");
  if (count == 0) RaiseImagingError("Icon file holds no images.");
  if (file.size() < size_t(HeaderSize) + size_t(count) * EntrySize)
    RaiseImagingError("Icon directory of %d entries is truncated.", int32_t(count));

  std::vector<TEntry> entries(count);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = file.data() + HeaderSize + i * EntrySize;
    TEntry& entry = entries[size_t(i)];
    entry.Number = i + 1;
    const uint32_t size = Get32(e + 8), offset = Get32(e + 12);
    if (offset >= file.size() || size == 0)
      RaiseImagingError("Icon entry %d lies outside the file (offset %u, %u bytes).", i + 1, offset, size);
    entry.Data = file.data() + offset;
    // Some writers give a size past the end of the file: the data end there.
    entry.Size = std::min<size_t>(size, file.size() - offset);
    Inspect(entry);
  }
  // The largest first; of equal sizes the deepest; else in file order.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t A, size_t B) {
    const TEntry &a = entries[A], &b = entries[B];
    if (a.Width * a.Height != b.Width * b.Height) return a.Width * a.Height > b.Width * b.Height;
    return a.Depth > b.Depth;
  });

  TDynImageDataArray result;
  // Entries may share their data: a small file can name one large bitmap
  // thousands of times. The images held together meet the pixel limit (or,
  // without one, a bound of 1 GiB after the first).
  int64_t heldPixels = 0;
  try {
    for (size_t i : order) {
      PollCancel();
      heldPixels += std::max<int64_t>(entries[i].Width, 0) * std::max<int64_t>(entries[i].Height, 0);
      const bool over = MaxPixels() > 0 ? heldPixels > MaxPixels() : heldPixels * 4 > MaxComposedBytes;
      // The first image alone meets the limit as every image does.
      if (result.empty()) CheckPixelLimit(entries[i].Width, entries[i].Height);
      else if (over)
        RaiseImagingError("Icon entries 1 to %d hold %d pixels, more than the limit of %.0n pixels.",
                          int64_t(result.size()) + 1, heldPixels,
                          MaxPixels() > 0 ? int64_t(MaxPixels()) : MaxComposedBytes / 4);
      TImageData image{};
      if (entries[i].IsPng) DecodePng(entries[i], image);
      else DecodeBitmap(entries[i], image);
      result.push_back(image);
      if (OnlyFirstLevel) break;
    }
  } catch (...) {
    ReleaseImageArray(result);
    throw;
  }
  Images = std::move(result);
  return true;
}

namespace {

// The entries of an icon, coded as they are added (the largest as PNG),
// then written behind the header and directory.
class TIconEntries {
public:
  // Codes Icon and releases it.
  void Add(TImageData& Icon) {
    try {
      FData.push_back(Icon.Width >= LargestSize ? EncodePng(Icon) : EncodeBitmap(Icon));
    } catch (...) {
      ReleaseImage(Icon);
      throw;
    }
    FDims.emplace_back(Icon.Width, Icon.Height);
    ReleaseImage(Icon);
  }
  void Write(const TIOFunctions& IO, THandle Handle) const {
    const size_t count = FData.size();
    std::vector<uint8_t> head(HeaderSize + count * EntrySize, 0);
    Put16(head.data() + 2, TypeIcon);
    Put16(head.data() + 4, uint32_t(count));
    size_t offset = head.size();
    for (size_t i = 0; i < count; ++i) {
      uint8_t* e = head.data() + HeaderSize + i * EntrySize;
      e[0] = uint8_t(FDims[i].first >= LargestSize ? 0 : FDims[i].first);
      e[1] = uint8_t(FDims[i].second >= LargestSize ? 0 : FDims[i].second);
      Put16(e + 4, 1);
      Put16(e + 6, 32);
      Put32(e + 8, uint32_t(FData[i].size()));
      Put32(e + 12, uint32_t(offset));
      offset += FData[i].size();
    }
    if (offset > size_t(MaxImageSize)) RaiseImagingError("Icon file would be too large.");
    WriteAllBytes(IO, Handle, head.data(), head.size(), "Icon");
    for (const auto& bytes : FData) WriteAllBytes(IO, Handle, bytes.data(), bytes.size(), "Icon");
  }

private:
  std::vector<std::vector<uint8_t>> FData;
  std::vector<std::pair<int32_t, int32_t>> FDims;
};

}  // namespace

bool TIconFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t) {
  // Taken before the PNG entries are coded, which use memory streams.
  const TIOFunctions io = CurrentIOTable();
  // An opaque gray or colour picture is resampled as it is and each icon
  // made colour with alpha afterwards: the pixels of resampling a converted
  // copy, without the copy.
  const TImageData& source = Images[size_t(FFirstIdx)];
  const bool direct = (source.Format == fmtR8G8B8 || source.Format == fmtGray8) && IsValidImage(source) &&
                      ConvertsDirectly(source) && IconSizes(source.Width, source.Height)[0] != 0;
  TCompatibleImage compatible;
  if (!direct && !MakeCompatible(source, compatible)) return false;
  const TImageData& image = direct ? source : compatible.Image;

  TIconEntries entries;
  for (int32_t size : IconSizes(image.Width, image.Height)) {
    PollCancel();
    TImageData icon{};
    if (size == 0) {
      if (!DuplicateImage(image, icon)) RaiseImagingError("Icon image could not be made.");
    } else {
      MakeIconImage(image, size, icon);
    }
    entries.Add(icon);
  }
  entries.Write(io, Handle);
  return true;
}

bool TIconFileFormat::AcceptsRows(TImageFormat Format, bool RedFirst) const {
  return Format == fmtR8G8B8 || (Format == fmtGray8 && !RedFirst);
}

// The icon a save of the same picture writes: the rows of each band go
// across every size's resampler as they come, and the columns are
// resampled once the last band is in.
bool TIconFileFormat::WriteRows(THandle Handle, TRowReader& Reader) {
  if (!AcceptsRows(Reader.Format, Reader.RedFirst)) return false;
  const TIOFunctions io = CurrentIOTable();
  const std::vector<int32_t> sizes = IconSizes(Reader.Width, Reader.Height);
  std::vector<std::unique_ptr<TRowResizer>> resizers;
  for (int32_t size : sizes) {
    int32_t width = Reader.Width, height = Reader.Height;
    if (size != 0) FitIcon(Reader.Width, Reader.Height, size, width, height);
    resizers.push_back(std::make_unique<TRowResizer>(Reader.Width, Reader.Height, Reader.Format, width, height,
                                                     TSampleKernel(SamplingFilter())));
  }
  const int64_t rowBytes = int64_t(Reader.Width) * FormatInfoFor(Reader.Format).BytesPerPixel;
  const int32_t bandRows = int32_t(std::clamp<int64_t>((int64_t(1) << 20) / rowBytes, 1, Reader.Height));
  std::vector<uint8_t> band(size_t(rowBytes) * size_t(bandRows));
  for (int32_t y = 0; y < Reader.Height; y += bandRows) {
    PollCancel();
    const int32_t n = std::min(bandRows, Reader.Height - y);
    Reader.ReadRows(band.data(), n);
    for (auto& r : resizers) r->AddRows(band.data(), n);
  }
  TIconEntries entries;
  for (size_t i = 0; i < sizes.size(); ++i) {
    PollCancel();
    TImageData scaled{}, icon{};
    resizers[i]->Finish(scaled);
    // Each channel is resampled on its own, so file-order colour is put in
    // the image's order afterwards.
    if (Reader.RedFirst) SwapRedBlue8(static_cast<uint8_t*>(scaled.Bits), int64_t(scaled.Width) * scaled.Height * 3, 3);
    PlaceIcon(scaled, sizes[i], icon);
    entries.Add(icon);
  }
  entries.Write(io, Handle);
  return true;
}

}  // namespace Imaging
