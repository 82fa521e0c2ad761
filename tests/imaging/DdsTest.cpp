// DirectDraw Surface handler: registration, structure of mipmap chains, cube
// maps and volumes, exact headers written, hostile headers, the Pillow corpus
// and files exchanged with ImageMagick and Pillow in both directions.
#include <gtest/gtest.h>

#include "BmpTgaHelpers.h"
#include "ImagingDds.h"

using namespace Imaging;
using namespace BmpTga;
using TestSupport::CorpusDir;
using TestSupport::TempDir;

namespace {

TImageFileFormat* Dds() {
  TestSupport::InitCore();
  return FindHandlerByExtension("dds");
}

// Assembles a little-endian word, lowest byte first, from the four bytes at Offset. There is no
// bounds check, so the caller must supply at least Offset + 4 bytes; for example, reading the
// FourCC with Get32(head, 84) needs 88 bytes.
uint32_t Get32(const std::vector<uint8_t>& B, size_t Offset) {
  return uint32_t(B[Offset]) | uint32_t(B[Offset + 1]) << 8 | uint32_t(B[Offset + 2]) << 16 |
         uint32_t(B[Offset + 3]) << 24;
}
// Writes V lowest byte first. It indexes into B without growing it, so the header vector must
// already be large enough. For example, Put32(f, 4, 124) stores 124, 0, 0, 0 in bytes 4 to 7.
void Put32(std::vector<uint8_t>& B, size_t Offset, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[Offset + i] = uint8_t(V >> (8 * i));
}

// Holds the header fields that MakeDds writes. The defaults describe a 4 x 4 uncompressed 32-bit
// surface with masks FF0000/FF00/FF and no alpha mask, which the format table maps to fmtX8R8G8B8.
// Brace-initialised rows in the tables fill the fields in declaration order: Flags, Width, Height,
// Pitch, Depth, MipMaps, PfFlags, FourCC, Bits, R, G, B, A, Caps1, Caps2.
struct THeader {
  uint32_t Flags = 0x1007, Width = 4, Height = 4, Pitch = 0, Depth = 0, MipMaps = 0;
  uint32_t PfFlags = 0x40, FourCC = 0, Bits = 32, R = 0xFF0000, G = 0xFF00, B = 0xFF, A = 0;
  uint32_t Caps1 = 0x1000, Caps2 = 0;
};

// Builds a file from a zeroed 128-byte header, so every field that is not written reads as 0.
// Height goes at offset 12, before Width at 16. The DataBytes of surface data follow the header.
// The result is deterministic, so tests rebuild the same bytes to get expected slices.
std::vector<uint8_t> MakeDds(const THeader& H, size_t DataBytes, uint8_t Fill = 0) {
  std::vector<uint8_t> f(128, 0);
  Put32(f, 0, 0x20534444);
  Put32(f, 4, 124);
  Put32(f, 8, H.Flags);
  Put32(f, 12, H.Height);
  Put32(f, 16, H.Width);
  Put32(f, 20, H.Pitch);
  Put32(f, 24, H.Depth);
  Put32(f, 28, H.MipMaps);
  Put32(f, 76, 32);
  Put32(f, 80, H.PfFlags);
  Put32(f, 84, H.FourCC);
  Put32(f, 88, H.Bits);
  Put32(f, 92, H.R);
  Put32(f, 96, H.G);
  Put32(f, 100, H.B);
  Put32(f, 104, H.A);
  Put32(f, 108, H.Caps1);
  Put32(f, 112, H.Caps2);
  // Without Fill, byte i is (i * 7 + 1) truncated to 8 bits, giving 1, 8, 15, and so on. This
  // makes neighbouring bytes differ, so a shifted or swapped read shows up. A Fill of 0 selects
  // this pattern, so an all-zero body cannot be built here.
  for (size_t i = 0; i < DataBytes; ++i) f.push_back(Fill ? Fill : uint8_t(i * 7 + 1));
  return f;
}

// Packs exactly four characters with the first in the low byte, matching how the loader reads the
// FourCC word at offset 84. For example, Code("DXT1") differs from plain numeric codes such as 36
// or 116, which the tables also store there.
uint32_t Code(const char* S) { return uint32_t(S[0]) | uint32_t(S[1]) << 8 | uint32_t(S[2]) << 16 | uint32_t(S[3]) << 24; }

// Copies Image.Size bytes from Image.Bits into a vector, so a whole surface can be compared with
// == against a slice of the file.
std::vector<uint8_t> Bytes(const TImageData& Image) {
  auto* p = static_cast<const uint8_t*>(Image.Bits);
  return std::vector<uint8_t>(p, p + Image.Size);
}

// Sizes the buffer at four times the input bytes plus 64 KiB, which leaves room when a narrow
// level is converted to a wider format on save. SaveToMemory takes size as the capacity and sets
// it to the bytes written, and the buffer is then trimmed to that. A failed save is only recorded
// with EXPECT, so the caller still gets the trimmed buffer.
std::vector<uint8_t> SaveAll(const TDynImageDataArray& Images) {
  size_t total = 0;
  for (const TImageData& i : Images) total += size_t(i.Size) * 4;
  std::vector<uint8_t> buf(total + 65536);
  int32_t size = int32_t(buf.size());
  EXPECT_TRUE(Dds()->SaveToMemory(buf.data(), size, Images, false));
  buf.resize(size_t(size));
  return buf;
}

// Returns the message of an EImagingError thrown by the save. It returns an empty string when the
// save finishes without throwing, even if it reports false, so callers look for a message inside
// the result.
std::string SaveError(const TDynImageDataArray& Images) {
  std::vector<uint8_t> buf(1 << 20);
  int32_t size = int32_t(buf.size());
  try {
    Dds()->SaveToMemory(buf.data(), size, Images, false);
  } catch (const EImagingError& e) {
    return e.what();
  }
  return "";
}

// Resets the save options after a test changed them.
struct TSaveOptions {
  // Calls Dds() first so the core is initialised before any option is set. Being a scoped object,
  // it restores the defaults even when an ASSERT leaves the block early.
  TSaveOptions(int32_t Cube, int32_t Volume, int32_t MipMaps, int32_t Depth) {
    Dds();
    SetImagingOption(OptDdsSaveCubeMap, Cube);
    SetImagingOption(OptDdsSaveVolume, Volume);
    SetImagingOption(OptDdsSaveMipMapCount, MipMaps);
    SetImagingOption(OptDdsSaveDepth, Depth);
  }
  // Restores cube 0, volume 0, one level and depth 1. RegistrationAndContentTest expects a save
  // mipmap count of 1, so a test that changed the options and left them set would break it.
  ~TSaveOptions() {
    SetImagingOption(OptDdsSaveCubeMap, 0);
    SetImagingOption(OptDdsSaveVolume, 0);
    SetImagingOption(OptDdsSaveMipMapCount, 1);
    SetImagingOption(OptDdsSaveDepth, 1);
  }
};

// Releases the loaded array on scope exit, so an ASSERT that returns early does not leak surfaces.
// When a test reuses the same list for a new load, it has to call ReleaseImageArray by hand first,
// as PaddedRowsAndHeaderSizes does before each reload.
struct TImages {
  TDynImageDataArray List;
  ~TImages() { ReleaseImageArray(List); }
};

}  // namespace

TEST(Dds, RegistrationAndContentTest) {
  TImageFileFormat* h = Dds();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "DirectDraw Surface");
  EXPECT_EQ(h->Masks(), std::vector<std::string>{"*.dds"});
  EXPECT_TRUE(h->CanLoad() && h->CanSave() && h->IsMultiImageFormat());
  EXPECT_TRUE(h->SupportedFormats().Contains(fmtATI2N));
  EXPECT_FALSE(h->SupportedFormats().Contains(fmtBTC));
  EXPECT_EQ(GetImagingOption(OptDdsSaveMipMapCount), 1);
  // Runs TestFormat on memory input through the current IO table. The check that Tell is back at 0
  // afterwards ensures detection does not leave the stream advanced for the loader that follows.
  // Each call opens and closes its own handle.
  auto test = [&](std::vector<uint8_t> f) {
    TMemoryIOState state;
    InitMemoryIOState(f.data(), int32_t(f.size()), state);
    UseMemoryIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenRead(&state);
    bool r = h->TestFormat(handle);
    EXPECT_EQ(io.Tell(handle), 0);
    io.Close(handle);
    return r;
  };
  std::vector<uint8_t> good = MakeDds(THeader{}, 0);
  EXPECT_TRUE(test(good));
  // A copy cut to 127 bytes is one short of the full header, so detection must refuse it even
  // though the signature bytes are intact.
  EXPECT_FALSE(test(std::vector<uint8_t>(good.begin(), good.begin() + 127)));
  THeader noTexture;
  // Replaces Caps1 with a value that lacks the default 0x1000 bit; detection must refuse the file
  // on that field alone.
  noTexture.Caps1 = 0x8;
  EXPECT_FALSE(test(MakeDds(noTexture, 0)));
  // Byte 3 is the top byte of the little-endian signature word at offset 0, so this spoils the
  // signature of an otherwise valid header.
  good[3] = 'X';
  EXPECT_FALSE(test(good));
}

TEST(Dds, PixelFormatsFromTheDescription) {
  struct {
    uint32_t PfFlags, FourCC, Bits, R, G, B, A;
    TImageFormat Format;
    bool Swapped;
  } cases[] = {
      {0x4, 36, 0, 0, 0, 0, 0, fmtA16B16G16R16, false},
      {0x4, 111, 0, 0, 0, 0, 0, fmtR16F, false},
      {0x4, 113, 0, 0, 0, 0, 0, fmtA16B16G16R16F, false},
      {0x4, 114, 0, 0, 0, 0, 0, fmtR32F, false},
      {0x4, 116, 0, 0, 0, 0, 0, fmtA32B32G32R32F, false},
      {0x4, Code("ATI1"), 0, 0, 0, 0, 0, fmtATI1N, false},
      {0x4, Code("ATI2"), 0, 0, 0, 0, 0, fmtATI2N, false},
      {0x4, Code("DXT1"), 0, 0, 0, 0, 0, fmtDXT1, false},
      {0x4, Code("DXT3"), 0, 0, 0, 0, 0, fmtDXT3, false},
      {0x4, Code("DXT5"), 0, 0, 0, 0, 0, fmtDXT5, false},
      {0x41, 0, 16, 0xF00, 0xF0, 0xF, 0xF000, fmtA4R4G4B4, false},
      {0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, fmtA1R5G5B5, false},
      {0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, fmtA8R8G8B8, false},
      {0x41, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, fmtA8R8G8B8, true},
      {0x40, 0, 8, 0xE0, 0x1C, 0x3, 0, fmtR3G3B2, false},
      {0x40, 0, 16, 0xF00, 0xF0, 0xF, 0, fmtX4R4G4B4, false},
      {0x40, 0, 16, 0x7C00, 0x3E0, 0x1F, 0, fmtX1R5G5B5, false},
      {0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0, fmtR5G6B5, false},
      {0x40, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0, fmtR8G8B8, false},
      {0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, fmtX8R8G8B8, false},
      {0x40, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0, fmtX8R8G8B8, true},
      {0x20000, 0, 8, 0xFF, 0, 0, 0, fmtGray8, false},
      {0x20000, 0, 16, 0xFFFF, 0, 0, 0, fmtGray16, false},
      {0x20001, 0, 16, 0xFF, 0, 0, 0xFF00, fmtA8Gray8, false},
      {0x40000, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0, fmtX8R8G8B8, true},
      {0x80000, 0, 16, 0, 0, 0, 0, fmtA8Gray8, false},
      {0x80000, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, fmtA8R8G8B8, true},
      {0x80000, 0, 64, 0, 0, 0, 0, fmtA16B16G16R16, false},
  };
  // Each case builds a 4 x 4 file whose data is exactly the size the expected format needs.
  // Loading must pick that format from the flags, FourCC, bit count and masks alone.
  for (const auto& c : cases) {
    THeader h;
    h.PfFlags = c.PfFlags, h.FourCC = c.FourCC, h.Bits = c.Bits, h.R = c.R, h.G = c.G, h.B = c.B, h.A = c.A;
    // The data length comes from the expected format, so a wrong format guess would usually show
    // up as a size mismatch or a truncation error.
    const int64_t bytes = ImageBytesFor(c.Format, 4, 4);
    TImages images;
    ASSERT_EQ(LoadBytes(Dds(), MakeDds(h, size_t(bytes)), images.List), "") << FormatDisplayName(c.Format);
    ASSERT_EQ(images.List.size(), 1u);
    EXPECT_EQ(images.List[0].Format, c.Format);
    // Rebuilding the file with the same header and length yields the same bytes as the loaded
    // copy, because MakeDds is deterministic. stored is everything after the 128-byte header.
    const std::vector<uint8_t> file = MakeDds(h, size_t(bytes));
    const std::vector<uint8_t> stored(file.begin() + 128, file.end());
    // The swapped rows have red in the low mask byte, for example R = 0xFF and B = 0xFF0000. Only
    // the first pixel is checked; byte 1 must stay in place.
    if (c.Swapped) {
      // Bytes 0 and 2 of every pixel exchanged.
      EXPECT_EQ(Bytes(images.List[0])[0], stored[2]);
      EXPECT_EQ(Bytes(images.List[0])[2], stored[0]);
      EXPECT_EQ(Bytes(images.List[0])[1], stored[1]);
    } else {
      EXPECT_EQ(Bytes(images.List[0]), stored) << FormatDisplayName(c.Format);
    }
  }
}

TEST(Dds, UnknownLayoutsNameTheReason) {
  struct {
    uint32_t PfFlags, FourCC, Bits, R, G, B, A;
    const char* Reason;
  } cases[] = {
      {0x4, Code("DX10"), 0, 0, 0, 0, 0, "Unsupported DDS pixel format: DXGI format 24."},
      {0x4, Code("BC6H"), 0, 0, 0, 0, 0, "Unsupported DDS pixel format: FourCC \"BC6H\"."},
      {0x4, 0, 0, 0, 0, 0, 0, "Unsupported DDS pixel format: FourCC 0."},
      {0x40, 0, 16, 0xF000, 0xF00, 0xF0, 0, "flags 40, 16 bits per pixel, masks f000 f00 f0 0."},
      {0x20, 0, 8, 0, 0, 0, 0, "flags 20, 8 bits per pixel"},
      {0x20001, 0, 8, 0xFF, 0, 0, 0, "flags 20001, 8 bits per pixel"},
  };
  // Each case puts 64 data bytes after the header, then overwrites the first word of the data.
  for (const auto& c : cases) {
    THeader h;
    h.PfFlags = c.PfFlags, h.FourCC = c.FourCC, h.Bits = c.Bits, h.R = c.R, h.G = c.G, h.B = c.B, h.A = c.A;
    // For the DX10 case, the word at offset 128 is read as the extended header's format code,
    // which the message reports as DXGI format 24. For the other cases it is just part of the
    // data.
    std::vector<uint8_t> f = MakeDds(h, 64);
    f[128] = 24;  // R10G10B10A2_UNORM
    // The other three bytes of the little-endian word are cleared so the word reads exactly 24.
    f[129] = f[130] = f[131] = 0;
    TImages images;
    std::string error = LoadBytes(Dds(), f, images.List);
    // The checks use find, so each Reason only has to appear somewhere in the message. For
    // example, the mask case matches the flags and masks printed in hex without a 0x prefix.
    EXPECT_NE(error.find("Error while loading images from memory"), std::string::npos) << error;
    EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
  }
}

TEST(Dds, StructureOfChainsCubeMapsAndVolumes) {
  struct {
    const char* Name;
    THeader Header;
    size_t DataBytes;
    std::vector<std::pair<int, int>> Sizes;
    int32_t MipMaps, Depth, Cube, Volume;
  } cases[] = {
      // 256 x 256 DXT1 with 9 levels: 2 x 2 and 1 x 1 are stored as whole
      // blocks and loaded decoded at their own size.
      {"dxt1 chain",
       {0xA1007, 256, 256, 32768, 0, 9, 0x4, Code("DXT1"), 0, 0, 0, 0, 0, 0x401008, 0},
       32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8,
       {{256, 256}, {128, 128}, {64, 64}, {32, 32}, {16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}},
       9, 1, 0, 0},
      {"cube of six faces",
       {0x1007, 8, 8, 0, 0, 0, 0x40, 0, 8, 0xE0, 0x1C, 0x3, 0, 0x1008, 0xFE00},
       6 * 64,
       {{8, 8}, {8, 8}, {8, 8}, {8, 8}, {8, 8}, {8, 8}},
       1, 6, -1, 0},
      {"cube of two faces with three levels",
       {0x21007, 4, 4, 0, 0, 3, 0x40, 0, 8, 0xE0, 0x1C, 0x3, 0, 0x401008, 0x0E00},
       2 * (16 + 4 + 1),
       {{4, 4}, {2, 2}, {1, 1}, {4, 4}, {2, 2}, {1, 1}},
       3, 2, -1, 0},
      {"volume of four slices with three levels",
       {0x821007, 4, 2, 0, 4, 3, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x401008, 0x200000},
       4 * 8 + 2 * 2 + 1,
       {{4, 2}, {4, 2}, {4, 2}, {4, 2}, {2, 1}, {2, 1}, {1, 1}},
       3, 4, 0, -1},
      // The volume flag counts only with the depth flag.
      {"volume bit without depth flag",
       {0x1007, 4, 2, 0, 4, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1008, 0x200000}, 8, {{4, 2}}, 1, 1, 0, 0},
      // More levels than the chain has: the rest are 1 x 1.
      {"long chain", {0x21007, 2, 1, 0, 0, 4, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x401008, 0}, 2 + 1 + 1 + 1,
       {{2, 1}, {1, 1}, {1, 1}, {1, 1}}, 4, 1, 0, 0},
  };
  // Each case checks the order of surfaces, their sizes and their bytes, then the structure the
  // loader reports through the loaded-option values.
  for (const auto& c : cases) {
    TImages images;
    ASSERT_EQ(LoadBytes(Dds(), MakeDds(c.Header, c.DataBytes), images.List), "") << c.Name;
    ASSERT_EQ(images.List.size(), c.Sizes.size()) << c.Name;
    // offset walks the data in file order, starting after the 128-byte header. In the DXT1 chain,
    // 256 x 256 is 64 x 64 blocks of 8 bytes, or 32768 bytes. The 4 x 4, 2 x 2 and 1 x 1 levels
    // each take a whole 8-byte block, which gives the DataBytes sum in the table.
    size_t offset = 128;
    std::vector<uint8_t> file = MakeDds(c.Header, c.DataBytes);
    for (size_t i = 0; i < c.Sizes.size(); ++i) {
      EXPECT_EQ(images.List[i].Width, c.Sizes[i].first) << c.Name << " surface " << i;
      EXPECT_EQ(images.List[i].Height, c.Sizes[i].second) << c.Name << " surface " << i;
      // A DXT1 level narrower than 4 still occupies one 8-byte block in the file, but it is loaded
      // decoded at its own size, so its bytes cannot be compared with the file.
      if (c.Header.FourCC == Code("DXT1") && c.Sizes[i].first < 4) {
        // One block, decoded.
        EXPECT_EQ(images.List[i].Format, fmtA8R8G8B8) << c.Name << " surface " << i;
        offset += 8;
        continue;
      }
      EXPECT_EQ(Bytes(images.List[i]),
                std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + images.List[i].Size))
          << c.Name << " surface " << i;
      // Otherwise the loaded surface holds the file bytes unchanged. In the two-face cube, for
      // example, each face is 16 + 4 + 1 bytes with its levels together. In the volume, the four 4
      // x 2 slices come first, then two 2 x 1 slices, then one 1 x 1 slice: 32 + 4 + 1 = 37.
      offset += size_t(images.List[i].Size);
    }
    // Landing exactly on the end of the file shows that no surface was skipped, read twice or read
    // past the data.
    EXPECT_EQ(offset, file.size()) << c.Name;
    // After each load, the loaded structure is published as option values. A set cube or volume
    // flag reads as -1. For a cube the depth is the face count, and for a volume it is the slice
    // count of the first level.
    EXPECT_EQ(GetImagingOption(OptDdsLoadedMipMapCount), c.MipMaps) << c.Name;
    EXPECT_EQ(GetImagingOption(OptDdsLoadedDepth), c.Depth) << c.Name;
    EXPECT_EQ(GetImagingOption(OptDdsLoadedCubeMap), c.Cube) << c.Name;
    EXPECT_EQ(GetImagingOption(OptDdsLoadedVolume), c.Volume) << c.Name;
  }
}

TEST(Dds, PaddedRowsAndHeaderSizes) {
  // Pitch mode, 3 x 2 R8G8B8: rows of 9 bytes padded to a pitch of 12.
  THeader h;
  // Sets the pitch value through the extra flag bit (0x100F instead of 0x1007), so the loader
  // reads rows at 12-byte strides.
  h.Flags = 0x100F, h.Width = 3, h.Height = 2, h.Pitch = 12, h.Bits = 24;
  std::vector<uint8_t> f = MakeDds(h, 24);
  TImages images;
  ASSERT_EQ(LoadBytes(Dds(), f, images.List), "");
  // The expected data is 9 bytes from each 12-byte row: bytes 128 to 136 of the file, then 140 to
  // 148, with the 3 padding bytes of each row left out.
  std::vector<uint8_t> expect(f.begin() + 128, f.begin() + 137);
  expect.insert(expect.end(), f.begin() + 140, f.begin() + 149);
  EXPECT_EQ(Bytes(images.List[0]), expect);
  // Levels after the first, and a first level without a pitch, are
  // unpadded rows.
  h.Flags = 0x2100F, h.MipMaps = 2, h.Caps1 = 0x401008;
  // 24 bytes for the padded 3 x 2 level plus 3 for the 1 x 1 second level. That level starts at
  // 128 + 24 = 152 and is not padded.
  f = MakeDds(h, 24 + 3);
  ReleaseImageArray(images.List);
  ASSERT_EQ(LoadBytes(Dds(), f, images.List), "");
  ASSERT_EQ(images.List.size(), 2u);
  EXPECT_EQ(Bytes(images.List[0]), expect);
  EXPECT_EQ(Bytes(images.List[1]), std::vector<uint8_t>(f.begin() + 152, f.begin() + 155));
  h.Pitch = 0;
  // With no pitch, the first level is 3 x 2 x 3 = 18 bytes, so the 1 x 1 level follows at offset
  // 146.
  f = MakeDds(h, 18 + 3);
  ReleaseImageArray(images.List);
  ASSERT_EQ(LoadBytes(Dds(), f, images.List), "");
  EXPECT_EQ(Bytes(images.List[0]), std::vector<uint8_t>(f.begin() + 128, f.begin() + 146));
  EXPECT_EQ(Bytes(images.List[1]), std::vector<uint8_t>(f.begin() + 146, f.begin() + 149));
  // A pitch larger than the row: the rest of each row is dropped.
  h.Pitch = 16, h.MipMaps = 0, h.Flags = 0x100F, h.Caps1 = 0x1000;
  // Two rows at a pitch of 16: the second row starts at 128 + 16 = 144, and only 9 bytes of each
  // row are kept.
  f = MakeDds(h, 32);
  ReleaseImageArray(images.List);
  ASSERT_EQ(LoadBytes(Dds(), f, images.List), "");
  expect.assign(f.begin() + 128, f.begin() + 137);
  expect.insert(expect.end(), f.begin() + 144, f.begin() + 153);
  EXPECT_EQ(Bytes(images.List[0]), expect);
  // A linear size that does not fit the level (twice the level here, as some
  // writers store it) is not used: the size follows from the dimensions.
  THeader g;
  // A linear size of 8 against a 2 x 2 8-bit level of 4 bytes. The data is 4 + 1 bytes, so
  // honouring the declared 8 would put level 2 beyond the file.
  g.Flags = 0xA1007, g.Width = 2, g.Height = 2, g.Pitch = 8, g.MipMaps = 2, g.PfFlags = 0x20000, g.Bits = 8,
  g.R = 0xFF, g.Caps1 = 0x401008;
  f = MakeDds(g, 5);
  ReleaseImageArray(images.List);
  ASSERT_EQ(LoadBytes(Dds(), f, images.List), "");
  EXPECT_EQ(Bytes(images.List[0]), std::vector<uint8_t>(f.begin() + 128, f.begin() + 132));
  EXPECT_EQ(Bytes(images.List[1]), std::vector<uint8_t>{f[132]});
}

TEST(Dds, DeclaredDataBeyondTheFileFailsCleanly) {
  struct {
    const char* Name;
    THeader Header;
    size_t DataBytes;
    const char* Cause;
  } cases[] = {
      {"short base level", {0x1007, 4, 4, 0, 0, 0, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0x1000, 0}, 63,
       "DDS data is truncated: surface 1 of 1 needs more than the 63 bytes left."},
      {"mipmaps beyond the end", {0x21007, 4, 4, 0, 0, 3, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x401008, 0}, 20,
       "surface 3 of 3"},
      {"huge chain", {0x21007, 1, 1, 0, 0, 0xFFFFFFFF, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x401008, 0}, 100,
       "DDS file declares 4294967295 surfaces"},
      {"missing cube faces", {0x1007, 4, 4, 0, 0, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1008, 0xFE00}, 16 * 5,
       "surface 6 of 6"},
      {"cube without faces", {0x1007, 4, 4, 0, 0, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1008, 0x200}, 16,
       "DDS cube map has no faces."},
      {"deep volume", {0x821007, 4, 4, 0, 0x7FFFFFFF, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1008, 0x200000}, 16,
       "declares 2147483647 surfaces"},
      {"short block data", {0x81007, 8, 4, 0xFFFFFFF0, 0, 0, 0x4, Code("DXT1"), 0, 0, 0, 0, 0, 0x1000, 0}, 8,
       "surface 1 of 1 needs more than the 8 bytes left"},
      {"huge pitch", {0x100F, 4, 0x10000, 0x10000, 0, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1000, 0}, 8,
       "surface 1 of 1"},
      {"huge dimensions", {0x1007, 0x80000000, 1, 0, 0, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1000, 0}, 8,
       "Invalid DDS dimensions 2147483648 x 1."},
      {"pitch shorter than a row", {0x100F, 0x4000000, 5, 3, 0, 0, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0x1000, 0},
       64, "DDS pitch of 3 bytes is shorter than a row of 268435456 bytes."},
      {"huge both ways", {0x100F, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0, 0, 0x4, 116, 0, 0, 0, 0, 0, 0x1000, 0}, 8,
       "DDS image of 2147483647 x 2147483647 pixels is too large."},
      {"zero width", {0x1007, 0, 1, 0, 0, 0, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x1000, 0}, 8, "Invalid DDS dimensions"},
      {"too large image", {0x81007, 0x10000, 0x8000, 1, 0, 0, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0x1000, 0}, 8,
       "surface 1 of 1 needs more than the 8 bytes left."},
  };
  // Each hostile header must fail with both the loading message and the specific cause. The cause
  // strings show the arithmetic. For example, 4 x 4 at 32 bits needs 64 bytes but only 63 are
  // given, and 4 x 4 gray with three levels needs 16 + 4 + 1 = 21 but only 20 are given, so the
  // third surface fails.
  for (const auto& c : cases) {
    TImages images;
    // The failing cube cases differ only in Caps2. 0xFE00 asks for six faces and the data holds
    // five. 0x200 alone carries none of the face bits the other cube headers add, so the load
    // stops with no faces.
    std::string error = LoadBytes(Dds(), MakeDds(c.Header, c.DataBytes), images.List);
    EXPECT_NE(error.find("Error while loading images from memory"), std::string::npos) << c.Name << ": " << error;
    EXPECT_NE(error.find(c.Cause), std::string::npos) << c.Name << ": " << error;
    // A failed load must hand back an empty list, not the surfaces read before the failure.
    EXPECT_TRUE(images.List.empty()) << c.Name;
  }
}

TEST(Dds, OneImageAskedForStopsAfterTheFirstSurface) {
  // Levels 2 and 3 are missing: the whole load fails, the first level alone
  // loads, and the structure is still reported.
  THeader h{0x21007, 4, 4, 0, 0, 3, 0x20000, 0, 8, 0xFF, 0, 0, 0, 0x401008, 0};
  // Only the 16 bytes of the first 4 x 4 gray level exist; the 4 + 1 bytes of the other two levels
  // are absent.
  std::vector<uint8_t> f = MakeDds(h, 16);
  TImages images;
  EXPECT_NE(LoadBytes(Dds(), f, images.List), "");
  // The final true asks for one image, so only the first level is read and the short file still
  // succeeds.
  ASSERT_TRUE(Dds()->LoadFromMemory(f.data(), int32_t(f.size()), images.List, true));
  ASSERT_EQ(images.List.size(), 1u);
  // The header's mipmap count is published even though only one level was read.
  EXPECT_EQ(GetImagingOption(OptDdsLoadedMipMapCount), 3);
  TMemoryStream stream(f);
  TImageData image;
  // Reading the first image from a stream over the same bytes also yields the 4 x 4 first level.
  ASSERT_TRUE(ReadImageStream(&stream, image));
  EXPECT_EQ(image.Width, 4);
  ReleaseImage(image);
}

TEST(Dds, HeadersWritten) {
  struct {
    TImageFormat Source, Written;
    uint32_t PfFlags, FourCC, Bits, R, G, B, A;
  } cases[] = {
      {fmtGray8, fmtGray8, 0x20000, 0, 8, 0xFF, 0, 0, 0},
      {fmtGray16, fmtGray16, 0x20000, 0, 16, 0xFFFF, 0, 0, 0},
      {fmtA8Gray8, fmtA8Gray8, 0x20001, 0, 16, 0xFF, 0, 0, 0xFF00},
      {fmtA16Gray16, fmtA8Gray8, 0x20001, 0, 16, 0xFF, 0, 0, 0xFF00},
      {fmtGray32, fmtGray16, 0x20000, 0, 16, 0xFFFF, 0, 0, 0},
      {fmtR3G3B2, fmtR3G3B2, 0x40, 0, 8, 0xE0, 0x1C, 0x3, 0},
      {fmtR5G6B5, fmtR5G6B5, 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0},
      {fmtA1R5G5B5, fmtA1R5G5B5, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
      {fmtA4R4G4B4, fmtA4R4G4B4, 0x41, 0, 16, 0xF00, 0xF0, 0xF, 0xF000},
      {fmtX1R5G5B5, fmtX1R5G5B5, 0x40, 0, 16, 0x7C00, 0x3E0, 0x1F, 0},
      {fmtX4R4G4B4, fmtX4R4G4B4, 0x40, 0, 16, 0xF00, 0xF0, 0xF, 0},
      {fmtR8G8B8, fmtR8G8B8, 0x40, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0},
      {fmtA8R8G8B8, fmtA8R8G8B8, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
      {fmtX8R8G8B8, fmtX8R8G8B8, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0},
      {fmtX5R1G1B1, fmtX8R8G8B8, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0},
      {fmtIndex8, fmtA8R8G8B8, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
      {fmtR16G16B16, fmtA16B16G16R16, 0x4, 36, 0, 0, 0, 0, 0},
      {fmtA16B16G16R16, fmtA16B16G16R16, 0x4, 36, 0, 0, 0, 0, 0},
      {fmtR32F, fmtR32F, 0x4, 114, 0, 0, 0, 0, 0},
      {fmtA32R32G32B32F, fmtA32B32G32R32F, 0x4, 116, 0, 0, 0, 0, 0},
      {fmtR16F, fmtR16F, 0x4, 111, 0, 0, 0, 0, 0},
      {fmtA16R16G16B16F, fmtA16B16G16R16F, 0x4, 113, 0, 0, 0, 0, 0},
      {fmtDXT1, fmtDXT1, 0x4, Code("DXT1"), 0, 0, 0, 0, 0},
      {fmtDXT3, fmtDXT3, 0x4, Code("DXT3"), 0, 0, 0, 0, 0},
      {fmtDXT5, fmtDXT5, 0x4, Code("DXT5"), 0, 0, 0, 0, 0},
      {fmtATI1N, fmtATI1N, 0x4, Code("ATI1"), 0, 0, 0, 0, 0},
      {fmtATI2N, fmtATI2N, 0x4, Code("ATI2"), 0, 0, 0, 0, 0},
      {fmtBTC, fmtA8R8G8B8, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
  };
  // Each case saves an 8 x 4 random image in the source format. The expected file holds that image
  // converted to the written format, so formats the file cannot hold, such as fmtIndex8 or fmtBTC,
  // come out as a wider written format.
  for (const auto& c : cases) {
    TImageData image = TestSupport::RandomImage(8, 4, c.Source, 3);
    std::vector<uint8_t> f = SaveBytes(Dds(), image);
    TImageData expected;
    ASSERT_TRUE(DuplicateImage(image, expected));
    ChangeImageFormat(expected, c.Written);
    // A single image produces the 128-byte header followed by exactly the converted bytes, with no
    // padding.
    ASSERT_EQ(f.size(), 128u + size_t(expected.Size)) << FormatDisplayName(c.Source);
    EXPECT_EQ(Get32(f, 0), 0x20534444u);
    EXPECT_EQ(Get32(f, 4), 124u);
    EXPECT_EQ(Get32(f, 8), 0x81007u);
    // Height 4 is written at offset 12 and width 8 at 16, the same order MakeDds uses.
    EXPECT_EQ(Get32(f, 12), 4u);
    EXPECT_EQ(Get32(f, 16), 8u);
    // The word at offset 20 holds the whole size of the single surface in bytes, for block and
    // plain formats alike.
    EXPECT_EQ(Get32(f, 20), uint32_t(expected.Size));
    // A single image writes a mipmap count of 0, not 1.
    EXPECT_EQ(Get32(f, 28), 0u);
    EXPECT_EQ(Get32(f, 76), 32u);
    const char* name = FormatDisplayName(c.Source).c_str();
    EXPECT_EQ(Get32(f, 80), c.PfFlags) << name;
    EXPECT_EQ(Get32(f, 84), c.FourCC) << name;
    EXPECT_EQ(Get32(f, 88), c.Bits) << name;
    EXPECT_EQ(Get32(f, 92), c.R) << name;
    EXPECT_EQ(Get32(f, 96), c.G) << name;
    EXPECT_EQ(Get32(f, 100), c.B) << name;
    EXPECT_EQ(Get32(f, 104), c.A) << name;
    EXPECT_EQ(Get32(f, 108), 0x1000u);
    EXPECT_EQ(Get32(f, 112), 0u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 128, f.end()), Bytes(expected)) << name;
    // And back: the same format and bytes.
    TImages back;
    ASSERT_EQ(LoadBytes(Dds(), f, back.List), "") << name;
    // The file loads as the written format, not the source format. For example, fmtR16G16B16 comes
    // back as fmtA16B16G16R16.
    EXPECT_EQ(back.List[0].Format, c.Written);
    EXPECT_EQ(Bytes(back.List[0]), Bytes(expected)) << name;
    ReleaseImage(expected);
    ReleaseImage(image);
  }
}

TEST(Dds, MipmapChainsWritten) {
  TImages images;
  // The three levels halve exactly, so the file stores them unchanged: mipmap count 3, and 4 bytes
  // per pixel over 64², 32² and 16².
  for (int s : {64, 32, 16}) images.List.push_back(TestSupport::RandomImage(s, s, fmtA8R8G8B8, s));
  std::vector<uint8_t> f = SaveAll(images.List);
  EXPECT_EQ(Get32(f, 8), 0xA1007u);
  EXPECT_EQ(Get32(f, 28), 3u);
  EXPECT_EQ(Get32(f, 108), 0x401008u);
  ASSERT_EQ(f.size(), 128u + 4 * (64 * 64 + 32 * 32 + 16 * 16));
  TImages back;
  ASSERT_EQ(LoadBytes(Dds(), f, back.List), "");
  ASSERT_EQ(back.List.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Bytes(back.List[i]), Bytes(images.List[i]));

  // A level of the wrong size and format is converted and resized.
  TImages odd;
  odd.List.push_back(TestSupport::RandomImage(64, 64, fmtA8R8G8B8, 1));
  // The second level is 40 x 40 R8G8B8, while a chain under 64 x 64 expects 32 x 32 in the first
  // level's format.
  odd.List.push_back(TestSupport::RandomImage(40, 40, fmtR8G8B8, 2));
  f = SaveAll(odd.List);
  TImageData expected;
  ASSERT_TRUE(DuplicateImage(odd.List[1], expected));
  ChangeImageFormat(expected, fmtA8R8G8B8);
  // Exact equality with this bilinear resize holds only while the save converts before scaling and
  // uses the same filter.
  ScaleImage(expected, 32, 32, rfBilinear);
  ASSERT_EQ(f.size(), 128u + 4 * (64 * 64 + 32 * 32));
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 128 + 4 * 64 * 64, f.end()), Bytes(expected));
  ReleaseImage(expected);

  // More images than the chain has levels: the chain ends at 1 x 1.
  TImages many;
  // Six 4 x 2 images, but a 4 x 2 chain has only three levels: 4 x 2, 2 x 1 and 1 x 1, or 8 + 2 +
  // 1 bytes. The last three images are not written.
  for (int i = 0; i < 6; ++i) many.List.push_back(TestSupport::RandomImage(4, 2, fmtGray8, i));
  f = SaveAll(many.List);
  EXPECT_EQ(Get32(f, 28), 3u);
  EXPECT_EQ(f.size(), 128u + 8 + 2 + 1);

  // Block levels below a block: compressed from the plain level resized to
  // its real size, into the corner that decoders read.
  TImages blocks;
  blocks.List.push_back(TestSupport::RandomImage(8, 8, fmtA8R8G8B8, 5));
  // The 8 x 8 first level is DXT5, so the two plain levels that follow are compressed as well.
  ChangeImageFormat(blocks.List[0], fmtDXT5);
  blocks.List.push_back(TestSupport::RandomImage(4, 4, fmtA8R8G8B8, 6));
  blocks.List.push_back(TestSupport::RandomImage(2, 2, fmtA8R8G8B8, 7));
  f = SaveAll(blocks.List);
  EXPECT_EQ(Get32(f, 28), 3u);
  // 8 x 8 DXT5 is four 16-byte blocks (64 bytes). The 4 x 4 and 2 x 2 levels each take one 16-byte
  // block.
  ASSERT_EQ(f.size(), 128u + 64 + 16 * 2);
  TImages loaded;
  ASSERT_EQ(LoadBytes(Dds(), f, loaded.List), "");
  ASSERT_EQ(loaded.List.size(), 3u);
  TImageData corner;
  // The loaded third level is compared, after conversion to 32-bit, with the 2 x 2 source
  // compressed to DXT5 on its own and decoded again. The four pixels must match exactly.
  ASSERT_TRUE(DuplicateImage(loaded.List[2], corner));
  ChangeImageFormat(corner, fmtA8R8G8B8);
  TImageData small;
  ASSERT_TRUE(DuplicateImage(blocks.List[2], small));
  TImageData packed;
  ASSERT_TRUE(DuplicateImage(small, packed));
  ChangeImageFormat(packed, fmtDXT5);
  ChangeImageFormat(packed, fmtA8R8G8B8);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(ReadPixel32(corner, x, y).Color, ReadPixel32(packed, x, y).Color);
  ReleaseImage(corner);
  ReleaseImage(small);
  ReleaseImage(packed);
}

TEST(Dds, CubeMapsAndVolumesWritten) {
  {
    // Cube map, two levels per face, six faces.
    TSaveOptions options(1, 0, 2, 6);
    TImages images;
    // Images are ordered face by face, with each face's 8 x 8 level followed by its 4 x 4 level.
    // The loaded list must come back in that same order.
    for (int face = 0; face < 6; ++face) {
      images.List.push_back(TestSupport::RandomImage(8, 8, fmtA8R8G8B8, face * 2));
      images.List.push_back(TestSupport::RandomImage(4, 4, fmtA8R8G8B8, face * 2 + 1));
    }
    std::vector<uint8_t> f = SaveAll(images.List);
    EXPECT_EQ(Get32(f, 8), 0xA1007u);
    EXPECT_EQ(Get32(f, 108), 0x401008u);
    EXPECT_EQ(Get32(f, 112), 0xFE00u);
    EXPECT_EQ(Get32(f, 28), 2u);
    TImages back;
    ASSERT_EQ(LoadBytes(Dds(), f, back.List), "");
    ASSERT_EQ(back.List.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(Bytes(back.List[i]), Bytes(images.List[i])) << i;
    EXPECT_EQ(GetImagingOption(OptDdsLoadedCubeMap), -1);
    EXPECT_EQ(GetImagingOption(OptDdsLoadedDepth), 6);
    // Ten images are too few for six faces of two levels.
    TDynImageDataArray ten(images.List.begin(), images.List.begin() + 10);
    EXPECT_NE(SaveError(ten).find("A DDS cube map of 6 faces with 2 levels needs 12 images, 10 were given."),
              std::string::npos)
        << SaveError(ten);
    // With three faces and one level, the first three images (8 x 8, 4 x 4, 8 x 8) become the
    // faces.
    SetImagingOption(OptDdsSaveDepth, 3);
    SetImagingOption(OptDdsSaveMipMapCount, 1);
    TDynImageDataArray three(images.List.begin(), images.List.begin() + 3);
    f = SaveAll(three);
    // Caps2 0x1E00 for three faces, against 0xFE00 for six. The flag word and Caps1 lose the bits
    // that a single level does not set.
    EXPECT_EQ(Get32(f, 112), 0x1E00u);
    EXPECT_EQ(Get32(f, 8), 0x81007u);
    EXPECT_EQ(Get32(f, 108), 0x1008u);
    // A depth of 7 is refused before any face is written, even though twelve images are present.
    SetImagingOption(OptDdsSaveDepth, 7);
    EXPECT_NE(SaveError(images.List).find("A DDS cube map has at most 6 faces, 7 were asked for."),
              std::string::npos);
  }
  {
    // Volume with two levels and three slices. The second level halves the depth to one slice, so
    // 3 + 1 = 4 images are needed.
    TSaveOptions options(0, 1, 2, 3);
    TImages images;
    for (int i = 0; i < 3; ++i) images.List.push_back(TestSupport::RandomImage(4, 4, fmtGray8, i));
    EXPECT_NE(SaveError(images.List).find("A DDS volume of 3 slices with 2 levels needs 4 images, 3 were given."),
              std::string::npos);
    // A 2 x 2 image completes the second level, making the body 3 x 16 + 4 bytes.
    images.List.push_back(TestSupport::RandomImage(2, 2, fmtGray8, 9));
    std::vector<uint8_t> f = SaveAll(images.List);
    // The volume flag word adds the bit that the loader requires before it honours the volume bit
    // (see "volume bit without depth flag").
    EXPECT_EQ(Get32(f, 8), 0x8A1007u);
    EXPECT_EQ(Get32(f, 24), 3u);
    EXPECT_EQ(Get32(f, 112), 0x200000u);
    EXPECT_EQ(f.size(), 128u + 3 * 16 + 4);
    TImages back;
    ASSERT_EQ(LoadBytes(Dds(), f, back.List), "");
    ASSERT_EQ(back.List.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Bytes(back.List[i]), Bytes(images.List[i])) << i;
    EXPECT_EQ(GetImagingOption(OptDdsLoadedVolume), -1);
    EXPECT_EQ(GetImagingOption(OptDdsLoadedDepth), 3);
    // Both options set: the cube map wins; values below 1 become 1.
    SetImagingOption(OptDdsSaveCubeMap, 1);
    SetImagingOption(OptDdsSaveDepth, 0);
    SetImagingOption(OptDdsSaveMipMapCount, -5);
    f = SaveAll(images.List);
    // A depth of 0 is raised to 1, so the cube written has one face: 0x600, against 0x1E00 for
    // three.
    EXPECT_EQ(Get32(f, 112), 0x600u);
    // The save writes the settled values back into the options: volume cleared, and depth and
    // mipmap count raised to 1. The TSaveOptions destructor then resets them.
    EXPECT_EQ(GetImagingOption(OptDdsSaveVolume), 0);
    EXPECT_EQ(GetImagingOption(OptDdsSaveDepth), 1);
    EXPECT_EQ(GetImagingOption(OptDdsSaveMipMapCount), 1);
  }
}

// Every corpus file loads as Pillow decodes it (the block formats exactly
// against Pillow's decoder), or fails with a reason when it is a layout
// outside the handler (DX10 headers, BC4U/BC5U codes, palettes).
TEST(DdsCorpus, FilesLoadAsPillowDecodesThem) {
  REQUIRE_CORPUS();
  std::vector<std::string> files = FilesIn(CorpusDir() / "pillow/dds", ".dds");
  if (files.empty()) GTEST_SKIP() << "corpus is missing";
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  TempDir tmp;
  // Pillow decodes the whole list in one batch, and its results line up with files by index.
  std::vector<TRgbaImage> pillow = PillowDecode(files, tmp);
  int compared = 0, refused = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = fs::path(files[i]).filename().string();
    TImageFormat format = fmtNone;
    // OwnDecode also reports the pixel format the handler loaded, which sets the comparison
    // tolerance below.
    TRgbaImage own = OwnDecode(Dds(), files[i], &format);
    std::vector<uint8_t> head = TestSupport::ReadFileBytes(files[i]);
    // The FourCC word sits at offset 84. When it is DX10, the extended header's first word at
    // offset 128 is the format code.
    const bool dx10 = Get32(head, 84) == Code("DX10");
    if (!own.Ok) {
      // Refused: a layout the handler does not read, named in the message.
      ++refused;
      // The error must start with the generic loading message for this file. rfind at position 0
      // tests for a prefix.
      EXPECT_EQ(own.Error.rfind(LoadingMessage(files[i], "dds"), 0), 0u) << own.Error;
      EXPECT_TRUE(own.Error.find("Unsupported DDS pixel format") != std::string::npos)
          << name << ": " << own.Error;
      // The only file allowed to be refused is palette.dds. refused is checked again after the
      // loop.
      EXPECT_EQ(name, "palette.dds") << name << " refused: " << own.Error;
      continue;
    }
    // Signed BC5 is decoded around the middle of the range (blue 128, as
    // zero); this Pillow decodes it otherwise, its test picture is beside it.
    const bool signedBc5 = Get32(head, 84) == Code("BC5S") || (dx10 && head.size() > 128 && head[128] == 84);
    if (!pillow[i].Ok || signedBc5) {
      // Pillow does not read 15-bit files nor BC4; its test picture is
      // beside them where there is one.
      fs::path png = fs::path(files[i]).replace_extension(".png");
      // The reference picture is looked up by name in turn: first beside the file with a .png
      // extension, then under a shared name for signed BC5, unsigned BC5 or BC4.
      if (!fs::exists(png) && signedBc5) png = fs::path(files[i]).parent_path() / "bc5s.png";
      if (!fs::exists(png) && name == "bc5u.dds") png = fs::path(files[i]).parent_path() / "bc5_unorm.png";
      if (!fs::exists(png) && name.rfind("bc4_", 0) == 0) png = fs::path(files[i]).parent_path() / "bc4_unorm.png";
      if (!fs::exists(png)) {
        // Only these three files may end up without any reference, and they are skipped, not
        // compared.
        EXPECT_TRUE(name == "bc1.dds" || name == "bc1_typeless.dds" || name == "bc4u.dds")
            << name << " has no peer decode";
        continue;
      }
      // From here the reference is Pillow's decode of the PNG, not of the DDS file.
      pillow[i] = PillowDecodeOne(png.string(), tmp);
    }
    // Pillow truncates the thirds and sevenths of the block interpolation;
    // our codec rounds them to nearest, so block formats differ by at most 1.
    TImageFormatInfo info;
    QueryFormatInfo(format, info);
    // Packed 16-bit pixels reach 8 bits here through the converter's 16-bit
    // working colour, which can land one below Pillow's r5 * 255 / 31.
    const bool packed = info.BytesPerPixel == 2 && !info.HasGrayChannel;
    // Half floats reach 8 bits rounded here, truncated in Pillow.
    // Signed blocks are interpolated in their own range, one off at most.
    EXPECT_EQ(CompareRgba(own, pillow[i], info.IsSpecial || packed || info.IsFloatingPoint || signedBc5 ? 1 : 0, true),
              "")
        << name << " (" << FormatDisplayName(format) << ")";
    ++compared;
  }
  // The minimum compared count keeps the loop from passing while silently skipping most files, and
  // at most one file may be refused.
  EXPECT_GE(compared, 22);
  EXPECT_LE(refused, 1);
}

TEST(DdsCorpus, BadFilesFailWithTheLoadingMessage) {
  REQUIRE_CORPUS();
  std::vector<std::string> files = FilesIn(CorpusDir() / "pillow/dds/bad", ".dds");
  if (files.empty()) GTEST_SKIP() << "corpus is missing";
  for (const std::string& f : files) {
    // Every bad file must either load or fail with the loading message or the invalid-image
    // message. Only one named file is allowed to load.
    TRgbaImage own = OwnDecode(Dds(), f);
    if (own.Ok) {
      // A 24-bit RGB file whose masks are all zero: 24-bit data is read as
      // R8G8B8 whatever the masks say.
      EXPECT_EQ(fs::path(f).filename(), "zero_mask_totals.dds");
      continue;
    }
    // Two prefixes are accepted: the loading message, or the one reported when the file is not
    // recognised as an image at all.
    EXPECT_TRUE(own.Error.rfind(LoadingMessage(f, "dds"), 0) == 0 ||
                own.Error.rfind("File \"" + f + "\" is not valid image", 0) == 0)
        << own.Error;
  }
}

// ImageMagick's DDS files (DXT1, DXT5 and uncompressed, with and without
// mipmaps) load with ImageMagick's pixels; every level is checked.
TEST(DdsPeers, MagickFilesLoadWithMagickPixels) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  std::string src = dir.File("src.png");
  // The source is a 64 x 32 noise image with a random alpha per pixel, so colour and alpha both
  // vary.
  ASSERT_EQ(TestSupport::RunCommand("convert -size 64x32 xc: -seed 3 +noise Random -alpha set -channel A -fx "
                                    "'rand()' +channel '" + src + "'"),
            0);
  for (const char* compression : {"dxt1", "dxt5", "none"}) {
    for (int mipmaps : {0, 3}) {
      std::string file = dir.File(std::string(compression) + std::to_string(mipmaps) + ".dds");
      ASSERT_EQ(TestSupport::RunCommand("convert '" + src + "' -define dds:compression=" + compression +
                                        " -define dds:mipmaps=" + std::to_string(mipmaps) + " '" + file + "'"),
                0);
      TImages images;
      ASSERT_TRUE(Dds()->LoadFromFile(file, images.List)) << file;
      // ImageMagick writes the base level plus the requested number of mipmaps, so 0 gives one
      // surface and 3 gives four.
      ASSERT_EQ(images.List.size(), size_t(mipmaps + 1)) << file;
      // Only the first level is compared: ImageMagick skips the others.
      for (int level = 1; level <= mipmaps; ++level) {
        // In these files no level is smaller than 4 on either side. For example, level 3 of the
        // 32-pixel height is 32 >> 3 = 4, and of the 64-pixel width it is 8.
        EXPECT_EQ(images.List[size_t(level)].Width, std::max(4, 64 >> level)) << file;
        EXPECT_EQ(images.List[size_t(level)].Height, std::max(4, 32 >> level)) << file;
      }
      // ImageMagick truncates the block interpolation like Pillow.
      const bool blocks = std::string(compression) != "none";
      // The tolerance is 1 for the two block compressions and 0 for "none". The last flag is false
      // only for dxt1.
      EXPECT_EQ(CompareRgba(ToRgba(images.List[0]), MagickDecode(file), blocks ? 1 : 0,
                            std::string(compression) != "dxt1"),
                "")
          << compression;
    }
  }
}

// What we write in every pixel format is read back by ImageMagick and
// Pillow with the pixels of our own decode.
TEST(DdsPeers, OurFilesDecodeAlikeInThePeers) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  const TImageFormat formats[] = {fmtA8R8G8B8, fmtX8R8G8B8, fmtR8G8B8,   fmtDXT1,     fmtDXT3,     fmtDXT5,
                                  fmtGray8,    fmtA8Gray8,  fmtR5G6B5,   fmtATI1N,    fmtA1R5G5B5, fmtA4R4G4B4,
                                  fmtATI2N};
  std::vector<std::string> files;
  std::vector<TRgbaImage> own;
  for (TImageFormat format : formats) {
    // Seeding with the format value gives each file its own random pixels.
    TImageData image = TestSupport::RandomImage(32, 16, fmtA8R8G8B8, uint32_t(format));
    if (format == fmtDXT1) {
      // One-bit alpha, as DXT1 stores it.
      auto* p = static_cast<uint8_t*>(image.Bits);
      // Each alpha is forced to 0 or 255 by its top bit, so the 1-bit alpha of DXT1 loses nothing
      // in the comparison.
      for (int i = 0; i < 32 * 16; ++i) p[i * 4 + 3] = p[i * 4 + 3] & 0x80 ? 255 : 0;
    }
    ChangeImageFormat(image, format);
    std::string file = dir.File(FormatDisplayName(format) + ".dds");
    ASSERT_TRUE(WriteImageFile(file, image));
    // The reference is our own decode of the converted image, so the peers are compared with what
    // our codec put in the file, not with the random source.
    own.push_back(ToRgba(image));
    files.push_back(file);
    ReleaseImage(image);
  }
  std::vector<TRgbaImage> pillow = PillowDecode(files, dir);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = FormatDisplayName(formats[i]);
    TRgbaImage magick = MagickDecode(files[i]);
    // Transparent DXT1 pixels carry a colour here and black in the peers.
    for (TRgbaImage* peer : {&magick, &pillow[i]})
      for (size_t p = 0; peer->Ok && p < peer->Rgba.size(); p += 4)
        if (peer->Rgba[p + 3] == 0 && own[i].Rgba[p + 3] == 0)
          for (int c = 0; c < 3; ++c) own[i].Rgba[p + c] = peer->Rgba[p + c];
    const bool gray =
        formats[i] == fmtGray8 || formats[i] == fmtA8Gray8 || formats[i] == fmtATI1N || formats[i] == fmtATI2N;
    // ImageMagick 6 reads neither luminance nor ATI nor 16-bit layouts.
    TImageFormatInfo info;
    QueryFormatInfo(formats[i], info);
    // The tolerance is 1 only for the block formats, which QueryFormatInfo marks as special.
    const int tolerance = info.IsSpecial ? 1 : 0;
    if (magick.Ok && !gray && formats[i] != fmtR5G6B5 && formats[i] != fmtA1R5G5B5 && formats[i] != fmtA4R4G4B4) {
      EXPECT_EQ(CompareRgba(magick, own[i], tolerance, true), "") << "ImageMagick, " << name;
    }
    // Pillow 9 reads 32-bit RGB without alpha as 24-bit pixels (its fault;
    // ImageMagick reads the file as written).
    if (pillow[i].Ok && formats[i] != fmtX8R8G8B8) {
      EXPECT_EQ(CompareRgba(pillow[i], own[i], tolerance, PillowHasAlpha(pillow[i])), "") << "Pillow, " << name;
    }
  }
  // Pillow must read at least the A8R8G8B8, DXT1, DXT5 and Gray8 files, which are indices 0, 3, 5
  // and 6 of formats.
  EXPECT_TRUE(pillow[0].Ok && pillow[3].Ok && pillow[5].Ok && pillow[6].Ok);
}

// Mipmapped and cube map files: the peers read the first surface, with our
// pixels (block rounding apart).
TEST(DdsPeers, FirstSurfaceOfChainsAndCubeMapsInThePeers) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  TImages images;
  for (int i = 0; i < 6; ++i) {
    images.List.push_back(TestSupport::RandomImage(32, 32, fmtA8R8G8B8, uint32_t(i)));
    // Six 32 x 32 DXT5 images serve both as the chain and as the cube faces.
    ChangeImageFormat(images.List.back(), fmtDXT5);
  }
  std::vector<std::string> files = {dir.File("chain.dds"), dir.File("cube.dds")};
  {
    // The first three images are all 32 x 32, so the save resizes the second and third to 16 x 16
    // and 8 x 8, as shown in MipmapChainsWritten.
    TDynImageDataArray chain(images.List.begin(), images.List.begin() + 3);
    ASSERT_TRUE(Dds()->SaveToFile(files[0], chain));
    // The cube options apply only to the second save, and the inner scope restores them before the
    // decodes.
    TSaveOptions cube(1, 0, 1, 6);
    ASSERT_TRUE(Dds()->SaveToFile(files[1], images.List));
  }
  std::vector<TRgbaImage> pillow = PillowDecode(files, dir);
  // Both peers should read only the first surface, which is the first image in both files.
  const TRgbaImage own = ToRgba(images.List[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(CompareRgba(MagickDecode(files[i]), own, 1, true), "") << "ImageMagick, " << files[i];
    if (pillow[i].Ok) {
      EXPECT_EQ(CompareRgba(pillow[i], own, 1, true), "") << "Pillow, " << files[i];
    }
  }
  EXPECT_TRUE(pillow[0].Ok);
}

namespace {

// A file with the extended header: DXGI format Code, Width x Height, one
// level, and the given surface bytes.
std::vector<uint8_t> MakeDx10(uint32_t Code, uint32_t Width, uint32_t Height, const std::vector<uint8_t>& Data) {
  // The header is a single 2D level with FourCC DX10 and no bit count or masks, so the loader must
  // take the format from the extension words.
  THeader h;
  h.Flags = 0x81007, h.Width = Width, h.Height = Height, h.PfFlags = 0x4, h.FourCC = ::Code("DX10"), h.Bits = 0;
  h.R = h.G = h.B = h.A = 0;
  std::vector<uint8_t> f = MakeDds(h, 0);
  // The 20-byte extension holds the format code in word 0 and the values 3 and 1 in words 4 and
  // 12. The surface data follows at offset 148.
  std::vector<uint8_t> ext(20, 0);
  Put32(ext, 0, Code);
  Put32(ext, 4, 3);  // a 2D texture
  Put32(ext, 12, 1);
  f.insert(f.end(), ext.begin(), ext.end());
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

// Pseudo-random block bytes whose first bits select the mode: BC7 modes
// are the count of zero bits before the first one; BC6H modes take their
// 2- or 5-bit code.
std::vector<uint8_t> RandomBlocks(int Blocks, uint32_t Seed, int Bc7Mode, int Bc6Code, int Bc6Bits) {
  // Sixteen bytes per block. The generator is a 32-bit xorshift (shifts 13, 17 and 5), and each
  // byte takes bits 7 to 14 of the state.
  std::vector<uint8_t> data(size_t(Blocks) * 16);
  uint32_t x = Seed * 2654435761u + 1;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 7);
  }
  for (int k = 0; k < Blocks; ++k) {
    uint8_t* block = data.data() + size_t(k) * 16;
    if (Bc7Mode >= 0) {
      // For mode 3, for example, the mask is 0xF. The low four bits are cleared and bit 3 is set,
      // so the first byte ends in 1000.
      const uint32_t mask = (2u << Bc7Mode) - 1;  // the mode's bits: zeros, then a one
      const uint32_t low = (block[0] | block[1] << 8) & ~mask;
      const uint32_t value = low | (1u << Bc7Mode);
      block[0] = uint8_t(value);
      // Only modes of 8 or more reach into the second byte. This test uses modes 0 to 7, so
      // block[1] keeps its random value.
      if (Bc7Mode >= 8) block[1] = uint8_t(value >> 8);
    } else {
      // The BC6H case replaces only the low Bc6Bits bits of the first byte with the code, leaving
      // the rest random.
      const uint32_t mask = (1u << Bc6Bits) - 1;
      block[0] = uint8_t((block[0] & ~mask) | uint32_t(Bc6Code));
    }
  }
  return data;
}

}  // namespace

// BC7 and BC6H files built from the block layout: every mode with varied
// partitions, endpoints and indices, decoded as Pillow decodes them.
TEST(DdsDx10, BlockModesDecodeAsPillowDoes) {
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  struct TCase {
    std::string Name;
    uint32_t Dxgi;
    int Bc7Mode, Bc6Code, Bc6Bits;
  };
  std::vector<TCase> cases;
  // Eight BC7 cases, one per mode, all with DXGI code 98.
  for (int mode = 0; mode < 8; ++mode) cases.push_back({"bc7 mode " + std::to_string(mode), 98, mode, 0, 0});
  const int bc6Codes[14] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0x0E, 0x12, 0x16, 0x1A, 0x1E, 0x03, 0x07, 0x0B, 0x0F};
  // Each of the 14 BC6H codes is built for both DXGI 95 and 96. The first two codes take 2 bits
  // and the rest take 5.
  for (int m = 0; m < 14; ++m)
    for (uint32_t dxgi : {95u, 96u})
      cases.push_back({"bc6h " + std::string(dxgi == 96 ? "signed" : "unsigned") + " mode " + std::to_string(m + 1),
                       dxgi, -1, bc6Codes[m], m < 2 ? 2 : 5});
  TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    // 64 blocks of 32 x 32 pixels.
    const std::vector<uint8_t> data = RandomBlocks(64, uint32_t(i + 1), cases[i].Bc7Mode, cases[i].Bc6Code,
                                                   cases[i].Bc6Bits);
    files.push_back(dir.File("case" + std::to_string(i) + ".dds"));
    TestSupport::WriteFileBytes(files.back(), MakeDx10(cases[i].Dxgi, 32, 32, data));
  }
  std::vector<TRgbaImage> pillow = PillowDecode(files, dir);
  for (size_t i = 0; i < cases.size(); ++i) {
    TImageFormat format = fmtNone;
    TRgbaImage own = OwnDecode(Dds(), files[i], &format);
    ASSERT_TRUE(own.Ok) << cases[i].Name << ": " << own.Error;
    ASSERT_TRUE(pillow[i].Ok) << cases[i].Name << ": " << pillow[i].Error;
    // BC7 loads as 8-bit ARGB and BC6H as half-float RGBA.
    EXPECT_EQ(format, cases[i].Bc7Mode >= 0 ? fmtA8R8G8B8 : fmtA16B16G16R16F) << cases[i].Name;
    if (cases[i].Dxgi == 96) {
      // Signed: this Pillow takes negative halves (and blocks whose ramps
      // cross zero) for large values; samples positive here agree with it
      // (one off: rounded here, truncated there) but for those blocks.
      int positive = 0, agree = 0;
      for (size_t p = 0; p < own.Rgba.size(); ++p) {
        // Alpha bytes and zero samples are skipped; only positive colour samples are counted.
        if (p % 4 == 3 || own.Rgba[p] == 0) continue;
        ++positive;
        agree += std::abs(int(own.Rgba[p]) - int(pillow[i].Rgba[p])) <= 1;
      }
      // At least 500 positive samples must exist, and at least 94 per cent of them must be within
      // 1 of Pillow.
      EXPECT_GT(positive, 500) << cases[i].Name;
      EXPECT_GE(agree * 100, positive * 94) << cases[i].Name << ": " << agree << " of " << positive;
      continue;
    }
    // Half floats reach 8 bits rounded here, truncated in Pillow.
    EXPECT_EQ(CompareRgba(own, pillow[i], cases[i].Bc7Mode >= 0 ? 0 : 1, cases[i].Bc7Mode >= 0), "") << cases[i].Name;
  }
}

// Signed BC4 and BC5 blocks: values from -127 to 127 shifted by 128, with
// the six-value and the four-value ramps; the exact pixels of one block.
TEST(DdsDx10, SignedBlocksAroundTheMiddle) {
  struct {
    const char* Name;
    uint32_t Dxgi;
    std::vector<uint8_t> Block;
    std::vector<uint8_t> Red;  // first row of the block's red (or gray) values
  } cases[] = {
      // -55 > -115: eight values; indices 0, 1, 2, 7.
      {"bc4 eight values", 81, {0xC9, 0x8D, 0x88, 0x0E, 0, 0, 0, 0}, {73, 13, 64, 22}},
      // -128 reads as -127; -128 <= 100: six values, then -127 and 127.
      {"bc4 six values and the ends", 81, {0x80, 0x64, 0x88, 0x0F, 0, 0, 0, 0}, {1, 228, 1, 255}},
      {"bc5 red and green", 84, {0xC9, 0x8D, 0x88, 0x0E, 0, 0, 0, 0, 0x00, 0x7F, 0x08, 0, 0, 0, 0, 0},
       {73, 13, 64, 22}},
  };
  for (const auto& c : cases) {
    TImages images;
    // A single 4 x 4 image is exactly one block: 8 bytes for BC4 and 16 for BC5.
    ASSERT_EQ(LoadBytes(Dds(), MakeDx10(c.Dxgi, 4, 4, c.Block), images.List), "") << c.Name;
    const TImageData& image = images.List[0];
    const bool bc5 = c.Dxgi == 84;
    // Signed BC4 loads as Gray8, and signed BC5 as 32-bit pixels.
    ASSERT_EQ(image.Format, bc5 ? fmtA8R8G8B8 : fmtGray8) << c.Name;
    const std::vector<uint8_t> bytes = Bytes(image);
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(bytes[size_t(bc5 ? x * 4 + 2 : x)], c.Red[size_t(x)]) << c.Name << " pixel " << x;
    if (bc5) {
      // Green 0 and 127 from indices 0 and 1, blue in the middle, opaque.
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{128, 128, 73, 255}));
      // Byte 5 is the second pixel's second byte, its green. Index 1 selects the second endpoint,
      // 127 in the block, which reads as 255 after the shift by 128.
      EXPECT_EQ(bytes[5], 255) << c.Name;
    }
  }
}

// Plain DXGI formats load into the matching pixel format with the stored
// bytes (red and blue exchanged where the order differs).
TEST(DdsDx10, PlainFormatsKeepTheirBytes) {
  struct {
    uint32_t Dxgi;
    TImageFormat Format;
    int BytesPerPixel;
    bool Swapped;
  } cases[] = {
      {28, fmtA8R8G8B8, 4, true},       {29, fmtA8R8G8B8, 4, true},       {87, fmtA8R8G8B8, 4, false},
      {88, fmtX8R8G8B8, 4, false},      {2, fmtA32B32G32R32F, 16, false}, {10, fmtA16B16G16R16F, 8, false},
      {11, fmtA16B16G16R16, 8, false},  {41, fmtR32F, 4, false},          {54, fmtR16F, 2, false},
      {56, fmtGray16, 2, false},        {61, fmtGray8, 1, false},         {85, fmtR5G6B5, 2, false},
      {86, fmtA1R5G5B5, 2, false},      {115, fmtA4R4G4B4, 2, false},
  };
  for (const auto& c : cases) {
    // Every case is 3 x 2 pixels.
    std::vector<uint8_t> data(size_t(3 * 2 * c.BytesPerPixel));
    // The pattern (i * 37 + 5) varies every byte of the surface, so a byte out of place shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 5);
    if (c.Format == fmtA32B32G32R32F || c.Format == fmtR32F)
      for (size_t i = 3; i < data.size(); i += 4) data[i] = 0x3F;  // finite floats
    TImages images;
    ASSERT_EQ(LoadBytes(Dds(), MakeDx10(c.Dxgi, 3, 2, data), images.List), "") << c.Dxgi;
    ASSERT_EQ(images.List[0].Format, c.Format) << c.Dxgi;
    std::vector<uint8_t> expect = data;
    // DXGI 28 and 29 store red first, so the loaded pixels have bytes 0 and 2 of each 4-byte pixel
    // exchanged.
    if (c.Swapped)
      for (size_t p = 0; p < expect.size(); p += 4) std::swap(expect[p], expect[p + 2]);
    EXPECT_EQ(Bytes(images.List[0]), expect) << c.Dxgi;
  }
}

// Block textures whose sides are not multiples of 4, written by
// ImageMagick: every level has its own size (not whole blocks) and the
// picture has ImageMagick's and Pillow's pixels.
TEST(DdsPeers, TexturesOfPartialBlocksHaveTheirOwnSize) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  struct {
    const char* Compression;
    int Width, Height;
  } cases[] = {{"dxt1", 61, 40}, {"dxt5", 61, 40}, {"dxt5", 30, 7}, {"dxt1", 5, 5}, {"dxt3", 13, 18}};
  std::vector<std::string> files;
  for (const auto& c : cases) {
    files.push_back(dir.File(std::string(c.Compression) + "_" + std::to_string(c.Width) + "x" +
                             std::to_string(c.Height) + ".dds"));
    // The alpha is a horizontal ramp (i/w). The side lengths are not multiples of 4, so the last
    // blocks are partial.
    ASSERT_EQ(TestSupport::RunCommand("convert -size " + std::to_string(c.Width) + "x" + std::to_string(c.Height) +
                                      " xc: -seed 5 +noise Random -alpha set -channel A -fx 'i/w' +channel "
                                      "-define dds:compression=" + c.Compression + " -define dds:mipmaps=2 '" +
                                      files.back() + "'"),
              0);
  }
  std::vector<TRgbaImage> pillow = PillowDecode(files, dir);
  for (size_t i = 0; i < files.size(); ++i) {
    TImages images;
    ASSERT_EQ(LoadBytes(Dds(), TestSupport::ReadFileBytes(files[i]), images.List), "") << files[i];
    ASSERT_GE(images.List.size(), 1u) << files[i];
    int w = cases[i].Width, h = cases[i].Height;
    // Each level has the previous size halved and floored, but not below 1. For example, 61 x 40
    // becomes 30 x 20, then 15 x 10, with no rounding up to whole blocks.
    for (const TImageData& level : images.List) {
      EXPECT_EQ(level.Width, w) << files[i];
      EXPECT_EQ(level.Height, h) << files[i];
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
    }
    const TRgbaImage own = ToRgba(images.List[0]);
    const bool dxt1 = std::string(cases[i].Compression) == "dxt1";
    // Both peers are compared with our first level within 1. The last flag is false only for the
    // DXT1 files.
    EXPECT_EQ(CompareRgba(MagickDecode(files[i]), own, 1, !dxt1), "") << "ImageMagick, " << files[i];
    if (pillow[i].Ok) EXPECT_EQ(CompareRgba(pillow[i], own, 1, !dxt1), "") << "Pillow, " << files[i];
  }
}
