// Writers that work through a large picture a band of rows at a time (X
// Pixmap, Photoshop, the Daggerfall IMG and CIF writers): the files of a
// picture several bands high are pinned byte for byte (size and FNV-1a
// digest, as the whole-image writers wrote them), both for images they
// take as they are and for images converted on the way, and a cancel
// raised while the file is being written ends the save.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Imaging.h"
#include "TestSupport.h"

using namespace Imaging;

namespace {

TImageFileFormat* Handler(const char* Ext) {
  TestSupport::InitCore();
  return FindHandlerByExtension(Ext);
}

// Noise, short ramps and flat stretches across each row, so that colour
// tables grow large and run-length coding meets every kind of row.
TImageData Picture(int32_t Width, int32_t Height, TImageFormat Format) {
  TImageData image;
  EXPECT_TRUE(CreateImage(Width, Height, Format, image));
  auto* p = static_cast<uint8_t*>(image.Bits);
  uint32_t seed = 7;
  const int64_t rowBytes = image.Size / Height;
  for (int64_t i = 0; i < image.Size; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int64_t x = (i % rowBytes) * 100 / rowBytes, y = i / rowBytes;
    p[i] = x < 30 ? uint8_t(seed >> 24) : x < 70 ? uint8_t(x * 3 + y / 16 + ((seed >> 16) & 3)) : uint8_t(200 + y % 7);
  }
  if (image.Palette) {
    auto* entries = reinterpret_cast<uint8_t*>(image.Palette);
    for (int i = 0; i < 256 * 4; ++i) entries[i] = uint8_t(i * 37 + 11);
  }
  return image;
}

uint64_t Digest(const std::vector<uint8_t>& Bytes) {
  uint64_t digest = 1469598103934665603ull;
  for (uint8_t b : Bytes) digest = (digest ^ b) * 1099511628211ull;
  return digest;
}

std::vector<uint8_t> Save(const char* Ext, const TImageData& Image) {
  TMemoryStream stream;
  EXPECT_TRUE(Handler(Ext)->SaveToStream(&stream, {Image}));
  return stream.Data();
}

// A stream that raises the cancel flag once the writer has put out more
// than Limit bytes.
class TCancellingStream : public TMemoryStream {
public:
  TCancellingStream(std::atomic<bool>& Flag, int64_t Limit) : FFlag(Flag), FLimit(Limit) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    FWritten += Count;
    if (FWritten > FLimit) FFlag = true;
    return TMemoryStream::Write(Buffer, Count);
  }
  int64_t Written() const { return FWritten; }

private:
  std::atomic<bool>& FFlag;
  int64_t FLimit;
  int64_t FWritten = 0;
};

struct TOptionReset {
  int32_t Option;
  int32_t Default;
  ~TOptionReset() { SetImagingOption(Option, Default); }
};

}  // namespace

TEST(BandedWriters, LargePicturesKeepTheirBytes) {
  struct {
    const char* Ext;
    TImageFormat Format;
    int32_t PsdLayer;
    size_t Size;
    uint64_t Digest;
  } cases[] = {
      {"xpm", fmtR8G8B8, -1, 29707065, 0x32ED43F40B3AE751ull},
      {"xpm", fmtA8R8G8B8, -1, 29758763, 0xF18506C74D514D85ull},
      {"xpm", fmtGray8, -1, 6163490, 0x260ECFC84D08CE66ull},
      {"psd", fmtR8G8B8, -1, 13000366, 0x340F451FFCB3F39Aull},
      {"psd", fmtR8G8B8, 0, 6500161, 0x6BFB24B5DF0C8E40ull},
      {"psd", fmtX8R8G8B8, -1, 13000852, 0xE518585BC0AE44D2ull},
      {"psd", fmtA8R8G8B8, -1, 17340900, 0xC987FF6414B993F3ull},
      {"psd", fmtGray8, 0, 2164865, 0x89F717F2F1399DD2ull},
      {"img", fmtR8G8B8, -1, 34892, 0x966771708BBC4DABull},
      {"img", fmtIndex8, -1, 34892, 0x0AF41D026D1762EEull},
      {"cif", fmtA8R8G8B8, -1, 34892, 0x77530945846EE687ull},
  };
  Handler("psd");
  TOptionReset layer{OptPsdSaveAsLayer, -1};
  for (const auto& c : cases) {
    SetImagingOption(OptPsdSaveAsLayer, c.PsdLayer);
    TImageData image = Picture(1024, 3000, c.Format);
    const std::vector<uint8_t> f = Save(c.Ext, image);
    ReleaseImage(image);
    EXPECT_EQ(f.size(), c.Size) << c.Ext << " " << FormatDisplayName(c.Format) << " layer " << c.PsdLayer;
    EXPECT_EQ(Digest(f), c.Digest) << c.Ext << " " << FormatDisplayName(c.Format) << " layer " << c.PsdLayer
                                   << std::hex << " 0x" << Digest(f);
  }
}

// The same pixels in a format the writer converts and in the format it
// converts to give the same file.
TEST(BandedWriters, ConvertedRowsEqualAConvertedImage) {
  struct {
    const char* Ext;
    TImageFormat From, To;
  } cases[] = {
      {"xpm", fmtR8G8B8, fmtA8R8G8B8},
      {"xpm", fmtA16R16G16B16, fmtA8R8G8B8},
      {"psd", fmtX8R8G8B8, fmtR8G8B8},
  };
  for (const auto& c : cases) {
    TImageData image = Picture(700, 2500, c.From), converted;
    ASSERT_TRUE(ConvertImageCopy(image, c.To, converted));
    EXPECT_EQ(Save(c.Ext, image), Save(c.Ext, converted)) << c.Ext << " " << FormatDisplayName(c.From);
    ReleaseImage(image);
    ReleaseImage(converted);
  }
}

TEST(BandedWriters, CancelEndsTheSaveMidway) {
  struct {
    const char* Ext;
    TImageFormat Format;
    int64_t Limit;  // bytes written before the cancel
  } cases[] = {
      {"xpm", fmtR8G8B8, 1},  {"xpm", fmtA8R8G8B8, 1}, {"psd", fmtR8G8B8, 100},
      {"psd", fmtX8R8G8B8, 100}, {"img", fmtR8G8B8, -1}, {"cif", fmtR8G8B8, -1},
  };
  for (const auto& c : cases) {
    TImageData image = Picture(1024, 3000, c.Format);
    const size_t whole = Save(c.Ext, image).size();
    std::atomic<bool> cancel{c.Limit < 0};
    TCancellingStream stream(cancel, c.Limit);
    SetCancelFlag(&cancel);
    try {
      Handler(c.Ext)->SaveToStream(&stream, {image});
      ADD_FAILURE() << c.Ext << " " << FormatDisplayName(c.Format) << " not cancelled";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Operation cancelled"), std::string::npos) << e.what();
    }
    SetCancelFlag(nullptr);
    EXPECT_LT(stream.Written(), int64_t(whole) / 2) << c.Ext << " " << FormatDisplayName(c.Format);
    ReleaseImage(image);
  }
}
