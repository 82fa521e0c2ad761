// Icon and cursor handler: icons and cursors written by ImageMagick and
// Pillow at test time against both peers' decodes, bitmap entries of every
// depth with their masks built by hand, the order of the entries, our icons
// in both peers with every size, the sizes and their resampling, damaged
// files and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "ImagingIco.h"
#include "TestSupport.h"

using namespace Imaging;

namespace {

TImageFileFormat* IcoHandler() {
  TestSupport::InitCore();
  return FindHandlerByExtension("ico");
}

struct TOptionGuard {
  int32_t Id, Old;
  TOptionGuard(int32_t AId, int32_t Value) : Id(AId), Old((TestSupport::InitCore(), GetImagingOption(AId))) {
    SetImagingOption(Id, Value);
  }
  ~TOptionGuard() { SetImagingOption(Id, Old); }
};

using TBytes = std::vector<uint8_t>;
// R, G, B, A rows, top-down.
using TRgba = std::vector<uint8_t>;
using TSize = std::pair<int32_t, int32_t>;

TRgba RgbaOf(const TImageData& Image) {
  TRgba r;
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x) {
      TColor32Rec c = ReadPixel32(Image, x, y);
      r.insert(r.end(), {c.R, c.G, c.B, c.A});
    }
  return r;
}

// Every entry as our reader gives it, in its order.
std::vector<std::pair<TSize, TRgba>> OwnEntries(const std::string& File) {
  TDynImageDataArray images;
  EXPECT_TRUE(IcoHandler()->LoadFromFile(File, images)) << File;
  std::vector<std::pair<TSize, TRgba>> out;
  for (const TImageData& i : images) out.push_back({{i.Width, i.Height}, RgbaOf(i)});
  ReleaseImageArray(images);
  return out;
}

// Every entry as ImageMagick decodes it, by size.
std::map<TSize, TRgba> MagickEntries(const std::string& File) {
  std::map<TSize, TRgba> out;
  std::string list;
  TestSupport::RunCommand("identify -format '%w %h\\n' '" + File + "' 2>/dev/null", &list);
  std::istringstream in(list);
  int32_t w, h, index = 0;
  while (in >> w >> h) {
    std::string raw;
    TestSupport::RunCommand("convert '" + File + "[" + std::to_string(index++) + "]' -depth 8 rgba:- 2>/dev/null", &raw);
    out[{w, h}] = TRgba(raw.begin(), raw.end());
  }
  return out;
}

// Every entry as Pillow decodes it, by size.
std::map<TSize, TRgba> PillowEntries(const std::string& File) {
  const std::string script = File + ".py";
  std::ofstream(script) << "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                           "frames = [im.ico.frame(i) for i in range(len(im.ico.entry))] if hasattr(im, 'ico') "
                           "else [im]\n"
                           "for n, f in enumerate(frames):\n    f = f.convert('RGBA')\n"
                           "    open('%s.%d.%dx%d.rgba' % (sys.argv[1], n, f.size[0], f.size[1]), 'wb')"
                           ".write(f.tobytes())\n"
                           "    print(n, f.size[0], f.size[1])\n";
  std::string list;
  std::map<TSize, TRgba> out;
  if (TestSupport::RunCommand(TestSupport::PillowPython() + " '" + script + "' '" + File + "'", &list) != 0) return out;
  std::istringstream in(list);
  int32_t n, w, h;
  while (in >> n >> w >> h)
    out[{w, h}] = TestSupport::ReadFileBytes(File + "." + std::to_string(n) + "." + std::to_string(w) + "x" +
                                             std::to_string(h) + ".rgba");
  return out;
}

// A bitmap entry: header, palette, colour rows and mask rows as given
// (bottom-up, padded by the caller).
TBytes Bitmap(int32_t W, int32_t H, uint16_t Bits, const TBytes& Palette, const TBytes& Rows, const TBytes& Mask) {
  TBytes b(40, 0);
  auto put32 = [&](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) b[At + i] = uint8_t(V >> (8 * i));
  };
  put32(0, 40);
  put32(4, uint32_t(W));
  put32(8, uint32_t(H * 2));
  b[12] = 1;
  b[14] = uint8_t(Bits);
  put32(32, uint32_t(Palette.size() / 4));
  b.insert(b.end(), Palette.begin(), Palette.end());
  b.insert(b.end(), Rows.begin(), Rows.end());
  b.insert(b.end(), Mask.begin(), Mask.end());
  return b;
}

// An icon file of the given entries (their directory sizes from the
// entries' own width and height).
TBytes IconFile(const std::vector<std::pair<TSize, TBytes>>& Entries, uint16_t Type = 1) {
  TBytes f = {0, 0, uint8_t(Type), 0, uint8_t(Entries.size()), 0};
  size_t offset = 6 + 16 * Entries.size();
  for (const auto& [size, data] : Entries) {
    TBytes e(16, 0);
    e[0] = uint8_t(size.first), e[1] = uint8_t(size.second);
    e[4] = 1;
    for (int i = 0; i < 4; ++i) e[8 + i] = uint8_t(data.size() >> (8 * i)), e[12 + i] = uint8_t(offset >> (8 * i));
    f.insert(f.end(), e.begin(), e.end());
    offset += data.size();
  }
  for (const auto& entry : Entries) f.insert(f.end(), entry.second.begin(), entry.second.end());
  return f;
}

bool LoadBytes(const TBytes& Bytes, TDynImageDataArray& Images, std::string* Error = nullptr) {
  try {
    return IcoHandler()->LoadFromMemory(Bytes.data(), int32_t(Bytes.size()), Images);
  } catch (const EImagingError& e) {
    if (Error) *Error = e.what();
    return false;
  }
}

}  // namespace

// Icons and cursors of both peers, every depth they write: each entry of
// ours equals both peers' decodes of it, and the first is the largest.
TEST(Icon, PeerIconsAndCursorsLoadWithTheirPixels) {
  REQUIRE_PROGRAM("convert");
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  TestSupport::TempDir dir;
  const std::string src = dir.File("src.png"), rgb = dir.File("rgb.png");
  ASSERT_EQ(TestSupport::RunCommand("convert rose: -resize 256x256! -alpha set -channel A -fx 'i/w' +channel "
                                    "PNG32:'" + src + "'"), 0);
  ASSERT_EQ(TestSupport::RunCommand("convert rose: -resize 64x64! PNG24:'" + rgb + "'"), 0);
  const std::string py = TestSupport::PillowPython() + " -c \"from PIL import Image; ";
  struct TCase {
    const char* Name;
    std::string Make;
    int32_t Entries;
  } cases[] = {
      {"magick 32-bit with alpha", "convert '" + src + "' -define icon:auto-resize=48,32,16 ", 3},
      {"magick 256 as PNG", "convert '" + src + "' -define icon:auto-resize=256,24 ", 2},
      {"magick 1-bit", "convert '" + rgb + "' -resize 32x32! -colors 2 -type palette ", 1},
      {"magick 4-bit", "convert '" + rgb + "' -resize 32x32! -colors 16 -type palette ", 1},
      {"magick 8-bit", "convert '" + rgb + "' -resize 48x48! -colors 200 -type palette ", 1},
      {"magick cursor", "convert '" + src + "' -resize 32x32! cur:", 1},
      {"pillow PNG entries", py + "Image.open('" + src + "').save('%s', format='ICO', sizes=[(16,16),(48,48),(128,128)])\"",
       3},
      {"pillow 32-bit bitmaps",
       py + "Image.open('" + src + "').save('%s', format='ICO', sizes=[(16,16),(32,32)], bitmap_format='bmp')\"", 2},
      {"pillow 24-bit bitmaps",
       py + "Image.open('" + rgb + "').save('%s', format='ICO', sizes=[(24,24),(64,64)], bitmap_format='bmp')\"", 2},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir.File("peer" + std::to_string(n++) + (std::string(c.Name).find("cursor") != std::string::npos ? ".cur" : ".ico"));
    std::string command = c.Make;
    if (command.find("%s") != std::string::npos) command.replace(command.find("%s"), 2, file);
    else command += "'" + file + "'";
    ASSERT_EQ(TestSupport::RunCommand(command + " 2>/dev/null"), 0) << command;
    auto own = OwnEntries(file);
    ASSERT_EQ(int32_t(own.size()), c.Entries);
    for (size_t i = 1; i < own.size(); ++i)
      EXPECT_GE(own[0].first.first * own[0].first.second, own[i].first.first * own[i].first.second);
    auto magick = MagickEntries(file);
    auto pillow = PillowEntries(file);
    // Pillow opens a cursor at its largest entry only.
    EXPECT_EQ(int32_t(pillow.size()), std::string(c.Name).find("cursor") != std::string::npos ? 1 : c.Entries);
    for (const auto& [size, rgba] : own) {
      SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
      ASSERT_TRUE(magick.count(size));
      EXPECT_TRUE(magick[size] == rgba) << "differs from ImageMagick";
      if (pillow.count(size)) {
        EXPECT_TRUE(pillow[size] == rgba) << "differs from Pillow";
      }
    }
  }
}

// Bitmap entries of every depth with masks, built by hand: 2 x 2 pixels,
// the bottom row first, the AND mask's set bits transparent.
TEST(Icon, BitmapEntriesOfEveryDepthWithTheirMasks) {
  const TBytes palette = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 9, 9, 9, 0};  // red, green, blue, gray
  // Mask rows: bottom row left pixel transparent.
  const TBytes mask = {0x80, 0, 0, 0, 0x00, 0, 0, 0};
  struct TCase {
    const char* Name;
    TBytes Entry;
    TRgba Expected;  // top row first
  } cases[] = {
      {"1-bit", Bitmap(2, 2, 1, TBytes(palette.begin(), palette.begin() + 8), {0x40, 0, 0, 0, 0x80, 0, 0, 0}, mask),
       {0, 255, 0, 255, 255, 0, 0, 255, /* bottom */ 255, 0, 0, 0, 0, 255, 0, 255}},
      {"4-bit", Bitmap(2, 2, 4, palette, {0x12, 0, 0, 0, 0x30, 0, 0, 0}, mask),
       {9, 9, 9, 255, 255, 0, 0, 255, /* bottom */ 0, 255, 0, 0, 0, 0, 255, 255}},
      {"8-bit, index past the palette is black", Bitmap(2, 2, 8, palette, {3, 7, 0, 0, 1, 2, 0, 0}, mask),
       {0, 255, 0, 255, 0, 0, 255, 255, /* bottom */ 9, 9, 9, 0, 0, 0, 0, 255}},
      {"24-bit", Bitmap(2, 2, 24, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}, mask),
       {9, 8, 7, 255, 12, 11, 10, 255, /* bottom */ 3, 2, 1, 0, 6, 5, 4, 255}},
      {"32-bit alpha wins over the mask", Bitmap(2, 2, 32, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, mask),
       {11, 10, 9, 12, 15, 14, 13, 16, /* bottom */ 3, 2, 1, 4, 7, 6, 5, 8}},
      {"32-bit without alpha takes the mask", Bitmap(2, 2, 32, {}, {1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15, 0}, mask),
       {11, 10, 9, 255, 15, 14, 13, 255, /* bottom */ 3, 2, 1, 0, 7, 6, 5, 255}},
      {"without a mask it is opaque", Bitmap(2, 2, 24, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}, {}),
       {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (uint16_t type : {1, 2}) {
      TDynImageDataArray images;
      std::string error;
      ASSERT_TRUE(LoadBytes(IconFile({{{2, 2}, c.Entry}}, type), images, &error)) << error;
      ASSERT_EQ(images.size(), 1u);
      EXPECT_EQ(images[0].Format, fmtA8R8G8B8);
      EXPECT_EQ(RgbaOf(images[0]), c.Expected);
      ReleaseImageArray(images);
    }
  }
}

// The largest entry comes first, of equal sizes the deepest; every entry
// when all are asked for, only the first otherwise.
TEST(Icon, LargestAndDeepestEntryFirst) {
  const TBytes gray = {128, 128, 128, 0, 255, 255, 255, 0};
  const TBytes small32 = Bitmap(1, 1, 32, {}, {1, 2, 3, 255}, {0, 0, 0, 0});
  const TBytes big1 = Bitmap(3, 3, 1, gray, TBytes(12, 0), TBytes(12, 0));
  const TBytes big32 = Bitmap(3, 3, 32, {}, TBytes(36, 200), TBytes(12, 0));
  TBytes file = IconFile({{{1, 1}, small32}, {{3, 3}, big1}, {{3, 3}, big32}});
  TDynImageDataArray images;
  ASSERT_TRUE(LoadBytes(file, images));
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].Width, 3);
  EXPECT_EQ(ReadPixel32(images[0], 0, 0).R, 200);  // the 32-bit one
  EXPECT_EQ(ReadPixel32(images[1], 0, 0).R, 128);
  EXPECT_EQ(images[2].Width, 1);
  ReleaseImageArray(images);
  // (Content alone does not tell icons from the Daggerfall files, whose
  // test comes first: the name does.)
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir.File("three.ico"), file);
  TImageData first;
  ASSERT_TRUE(ReadImageFile(dir.File("three.ico"), first));
  EXPECT_EQ(first.Width, 3);
  EXPECT_EQ(ReadPixel32(first, 0, 0).R, 200);
  ReleaseImage(first);
}

TEST(Icon, SizesUpToTheImage) {
  struct TCase {
    int32_t W, H;
    std::vector<int32_t> Sizes;
  } cases[] = {{10, 12, {0}},
               {16, 16, {16}},
               {40, 40, {16, 24, 32}},
               {20, 130, {16, 24, 32, 48, 64, 128}},
               {256, 1, {16, 24, 32, 48, 64, 128, 256}},
               {4000, 3000, {16, 24, 32, 48, 64, 128, 256}}};
  for (const TCase& c : cases) EXPECT_EQ(TIconFileFormat::IconSizes(c.W, c.H), c.Sizes) << c.W << "x" << c.H;
}

// Our icon opens in both peers with every size, each equal to ours; each
// size is the image resampled with the output settings' filter, centred
// when the image is not square; 256 is a PNG image.
TEST(Icon, OurIconsOpenInBothPeersWithEverySize) {
  REQUIRE_PROGRAM("convert");
  TestSupport::TempDir dir;
  TImageData source = TestSupport::RandomImage(300, 200, fmtA8R8G8B8, 11);
  // Smooth pixels, so that every filter leaves its own trace.
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 300; ++x) {
      TColor32Rec c;
      c.R = uint8_t(x * 255 / 299), c.G = uint8_t(y * 255 / 199), c.B = uint8_t((x * y) % 251), c.A = uint8_t(x < 150 ? 255 : x - 45);
      WritePixel32(source, x, y, c);
    }
  std::map<int, TRgba> byFilter;
  for (int32_t filter : {int32_t(skLanczos3), int32_t(skBox)}) {
    SCOPED_TRACE(filter);
    TOptionGuard guard(OptSamplingFilter, filter);
    const std::string file = dir.File("ours" + std::to_string(filter) + ".ico");
    ASSERT_TRUE(IcoHandler()->SaveToFile(file, {source}));
    TBytes bytes = TestSupport::ReadFileBytes(file);
    ASSERT_GE(bytes.size(), 6u + 7 * 16);
    EXPECT_EQ(bytes[4], 7);
    auto own = OwnEntries(file);
    ASSERT_EQ(own.size(), 7u);
    auto magick = MagickEntries(file);
    auto pillow = TestSupport::HavePillow() ? PillowEntries(file) : std::map<TSize, TRgba>{};
    EXPECT_EQ(magick.size(), 7u);
    if (TestSupport::HavePillow()) {
      EXPECT_EQ(pillow.size(), 7u);
    }
    for (int32_t size : {16, 24, 32, 48, 64, 128, 256}) {
      SCOPED_TRACE(size);
      // What the entry must hold: the image fitted with the filter, centred.
      const int32_t h = (200 * size + 150) / 300;
      TImageData fitted, expected;
      DuplicateImage(source, fitted);
      ResampleImage(fitted, size, h, TSampleKernel(filter));
      CreateImage(size, size, fmtA8R8G8B8, expected);
      CopyImageRect(fitted, 0, 0, size, h, expected, 0, (size - h) / 2);
      const TRgba want = RgbaOf(expected);
      ReleaseImage(fitted);
      ReleaseImage(expected);
      auto it = std::find_if(own.begin(), own.end(), [&](const auto& E) { return E.first == TSize{size, size}; });
      ASSERT_NE(it, own.end());
      EXPECT_TRUE(it->second == want);
      const TSize square{size, size};
      EXPECT_TRUE(magick[square] == want) << "ImageMagick";
      if (!pillow.empty()) {
        EXPECT_TRUE(pillow[square] == want) << "Pillow";
      }
      if (size == 16) byFilter[filter] = want;
    }
    // The 256 entry is a PNG image, the others 32-bit bitmaps.
    for (int i = 0; i < 7; ++i) {
      const uint8_t* e = bytes.data() + 6 + i * 16;
      const uint32_t offset = e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24;
      EXPECT_EQ(e[6], 32);
      EXPECT_EQ(bytes[offset] == 0x89, e[0] == 0) << "entry " << i;
    }
  }
  EXPECT_NE(byFilter[skLanczos3], byFilter[skBox]);
  ReleaseImage(source);
}

// An image smaller than the smallest size is written at its own size.
TEST(Icon, SmallImageKeepsItsOwnSize) {
  TImageData img = TestSupport::RandomImage(10, 7, fmtA8R8G8B8, 5);
  TMemoryStream stream;
  ASSERT_TRUE(IcoHandler()->SaveToStream(&stream, {img}));
  TDynImageDataArray back;
  ASSERT_TRUE(LoadBytes(stream.Data(), back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(RgbaOf(back[0]), RgbaOf(img));
  EXPECT_EQ(stream.Data()[6], 10);
  EXPECT_EQ(stream.Data()[7], 7);
  ReleaseImageArray(back);
  ReleaseImage(img);
}

TEST(Icon, DamagedFilesAreRefusedWithTheReason) {
  const TBytes entry = Bitmap(2, 2, 24, {}, TBytes(16, 1), TBytes(8, 0));
  TBytes outside = IconFile({{{2, 2}, entry}});
  outside[6 + 12] = 0xF0;  // offset far past the end
  TBytes cutMask = IconFile({{{2, 2}, Bitmap(2, 2, 24, {}, TBytes(16, 1), TBytes(5, 0))}});
  TBytes cutRows = IconFile({{{2, 2}, Bitmap(2, 2, 24, {}, TBytes(9, 1), {})}});
  TBytes huge = IconFile({{{0, 0}, Bitmap(60000, 60000, 1, TBytes(8, 0), TBytes(64, 0), {})}});
  TBytes sixteen = IconFile({{{2, 2}, Bitmap(2, 2, 16, {}, TBytes(8, 1), TBytes(8, 0))}});
  TBytes badPng = IconFile({{{2, 2}, TBytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                           0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0, 1, 2, 3, 4, 0, 0}}});
  TBytes shortDir = IconFile({{{2, 2}, entry}});
  shortDir[4] = 200;  // 200 entries announced
  // 300 entries naming one bitmap of 100 x 100 pixels: 3 million pixels
  // held together, above a limit of 1 million.
  TBytes many = IconFile({{{100, 100}, Bitmap(100, 100, 1, TBytes(8, 0), TBytes(1600, 0), {})}});
  many[4] = 300 & 0xFF, many[5] = 300 >> 8;
  for (int i = 1; i < 300; ++i) many.insert(many.begin() + 22 + (i - 1) * 16, many.begin() + 6, many.begin() + 22);
  for (int i = 0; i < 300; ++i) many[6 + i * 16 + 12] = uint8_t(6 + 300 * 16), many[6 + i * 16 + 13] = uint8_t((6 + 300 * 16) >> 8);
  TOptionGuard limit(OptMaxPixels, 1000000);
  struct TCase {
    const char* Name;
    TBytes Bytes;
    const char* Message;
  } cases[] = {
      {"one bitmap named 300 times", many, "Icon entries 1 to 101 hold 1010000 pixels, more than the limit of 1,000,000 pixels."},
      {"entry outside", outside, "Icon entry 1 lies outside the file"},
      {"mask cut short", cutMask, "Icon entry 1: its transparency mask is truncated."},
      {"rows cut short", cutRows, "Icon entry 1: its bitmap is truncated."},
      {"huge bitmap", huge, "more than the limit of"},
      {"16-bit", sixteen, "Icon entry 1 has 16 bits per pixel (1, 4, 8, 24 or 32 are read)."},
      {"damaged PNG", badPng, "Icon entry 1: its PNG image could not be read."},
      {"directory cut short", shortDir, "Icon directory of 200 entries is truncated."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDynImageDataArray images;
    std::string error;
    EXPECT_FALSE(LoadBytes(c.Bytes, images, &error));
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    EXPECT_TRUE(images.empty());
  }
}

TEST(Icon, CancelEndsLoadAndSave) {
  TImageData img = TestSupport::RandomImage(600, 600, fmtA8R8G8B8, 3);
  TMemoryStream stream;
  ASSERT_TRUE(IcoHandler()->SaveToStream(&stream, {img}));
  std::atomic<bool> cancel{true};
  SetCancelFlag(&cancel);
  for (int what = 0; what < 2; ++what) {
    try {
      TDynImageDataArray images;
      TMemoryStream out;
      if (what == 0) IcoHandler()->LoadFromMemory(stream.Data().data(), int32_t(stream.Data().size()), images);
      else IcoHandler()->SaveToStream(&out, {img});
      ADD_FAILURE() << "not cancelled";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Operation cancelled"), std::string::npos) << e.what();
    }
  }
  SetCancelFlag(nullptr);
  ReleaseImage(img);
}
