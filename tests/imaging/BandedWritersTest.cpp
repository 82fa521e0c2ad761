// Writers that work through a large picture a band of rows at a time (X
// Pixmap, Photoshop, GIF) or shrink it straight from the caller's image
// (the Daggerfall IMG and CIF writers, icons): the files of a picture
// several bands high are pinned byte for byte (size and FNV-1a
// digest, as the whole-image writers wrote them), both for images they
// take as they are and for images converted on the way, and a cancel
// raised while the file is being written ends the save.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>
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

}  // namespace

TEST(BandedWriters, LargePicturesKeepTheirBytes) {
  struct {
    const char* Ext;
    TImageFormat Format;
    int32_t Option, Value;  // an option set for the case (0: none)
    size_t Size;
    uint64_t Digest;
  } cases[] = {
      {"xpm", fmtR8G8B8, 0, 0, 29707065, 0x32ED43F40B3AE751ull},
      {"xpm", fmtA8R8G8B8, 0, 0, 29758763, 0xF18506C74D514D85ull},
      {"xpm", fmtGray8, 0, 0, 6163490, 0x260ECFC84D08CE66ull},
      {"psd", fmtR8G8B8, OptPsdSaveAsLayer, -1, 13000366, 0x340F451FFCB3F39Aull},
      {"psd", fmtR8G8B8, OptPsdSaveAsLayer, 0, 6500161, 0x6BFB24B5DF0C8E40ull},
      {"psd", fmtX8R8G8B8, OptPsdSaveAsLayer, -1, 13000852, 0xE518585BC0AE44D2ull},
      {"psd", fmtA8R8G8B8, OptPsdSaveAsLayer, -1, 17340900, 0xC987FF6414B993F3ull},
      {"psd", fmtGray8, OptPsdSaveAsLayer, 0, 2164865, 0x89F717F2F1399DD2ull},
      {"img", fmtR8G8B8, 0, 0, 34892, 0x966771708BBC4DABull},
      {"img", fmtIndex8, 0, 0, 34892, 0x0AF41D026D1762EEull},
      {"cif", fmtA8R8G8B8, 0, 0, 34892, 0x77530945846EE687ull},
      {"gif", fmtR8G8B8, 0, 0, 563069, 0x5DEC308981047936ull},
      {"gif", fmtR8G8B8, OptDithering, dmFloydSteinberg, 651253, 0xD3A8354885FE7616ull},
      {"gif", fmtA8R8G8B8, OptDithering, dmFloydSteinberg, 608819, 0x5F7463E8EB07DF15ull},
      {"gif", fmtX8R8G8B8, OptColorReductionMask, 0xF0, 538294, 0xD1E085F71E4FEC35ull},
      {"gif", fmtA16R16G16B16, 0, 0, 533554, 0x3B9792814A15A5DDull},
      {"gif", fmtGray8, 0, 0, 882401, 0x72FE42DD1F0FC3CFull},
      {"ico", fmtR8G8B8, 0, 0, 126877, 0x78F9524B0ADFA854ull},
      {"ico", fmtR8G8B8, OptSamplingFilter, skCatmullRom, 128265, 0x74966B74A5C4A213ull},
      {"ico", fmtA8R8G8B8, 0, 0, 133063, 0x279E03EB47F6EB1Bull},
  };
  for (const auto& c : cases) {
    Handler(c.Ext);
    const int32_t before = c.Option ? GetImagingOption(c.Option) : 0;
    if (c.Option) SetImagingOption(c.Option, c.Value);
    // Two bands of GIF rows, three or more of the others.
    TImageData image = Picture(1024, std::string(c.Ext) == "gif" ? 1100 : 3000, c.Format);
    const std::vector<uint8_t> f = Save(c.Ext, image);
    ReleaseImage(image);
    if (c.Option) SetImagingOption(c.Option, before);
    EXPECT_EQ(f.size(), c.Size) << c.Ext << " " << FormatDisplayName(c.Format) << " option " << c.Option;
    EXPECT_EQ(Digest(f), c.Digest) << c.Ext << " " << FormatDisplayName(c.Format) << " option " << c.Option
                                   << std::hex << " 0x" << Digest(f);
  }
}

// Frames of several sizes in one file, dithered: each frame's error
// diffusion starts afresh.
TEST(BandedWriters, GifFramesKeepTheirBytes) {
  Handler("gif");
  SetImagingOption(OptDithering, dmFloydSteinberg);
  TImageData a = Picture(800, 1400, fmtR8G8B8), b = Picture(200, 5500, fmtA8R8G8B8);
  TMemoryStream stream;
  EXPECT_TRUE(Handler("gif")->SaveToStream(&stream, {a, b}));
  SetImagingOption(OptDithering, dmNone);
  EXPECT_EQ(stream.Data().size(), 1238780u);
  EXPECT_EQ(Digest(stream.Data()), 0xB6416A8DA3A62777ull) << std::hex << " 0x" << Digest(stream.Data());
  ReleaseImage(a);
  ReleaseImage(b);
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
  // Icons of an opaque gray or 24-bit picture are resampled from it, the
  // others from an A8R8G8B8 copy: the entries are the same with every
  // filter, also where an entry's side is odd and rows pass the resampler's
  // blocks.
  Handler("ico");
  const int32_t before = GetImagingOption(OptSamplingFilter);
  for (int32_t filter = skBox; filter <= skCatmullRom; ++filter) {
    for (const auto& [w, h, f] : {std::tuple{1001, 517, fmtR8G8B8}, std::tuple{300, 4001, fmtR8G8B8},
                                  std::tuple{257, 257, fmtR8G8B8}, std::tuple{401, 333, fmtGray8}}) {
      SetImagingOption(OptSamplingFilter, filter);
      TImageData image = Picture(w, h, f), converted;
      ASSERT_TRUE(ConvertImageCopy(image, fmtA8R8G8B8, converted));
      EXPECT_EQ(Save("ico", image), Save("ico", converted)) << "filter " << filter << " " << w << " x " << h;
      ReleaseImage(image);
      ReleaseImage(converted);
    }
  }
  SetImagingOption(OptSamplingFilter, before);
}

TEST(BandedWriters, CancelEndsTheSaveMidway) {
  struct {
    const char* Ext;
    TImageFormat Format;
    int64_t Limit;  // bytes written before the cancel
  } cases[] = {
      {"xpm", fmtR8G8B8, 1},  {"xpm", fmtA8R8G8B8, 1}, {"psd", fmtR8G8B8, 100},
      {"psd", fmtX8R8G8B8, 100}, {"img", fmtR8G8B8, -1}, {"cif", fmtR8G8B8, -1},
      {"gif", fmtR8G8B8, 1000}, {"gif", fmtA8R8G8B8, 1000}, {"ico", fmtR8G8B8, -1},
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
