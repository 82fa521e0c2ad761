// QOI handler: every chunk kind decoded from bytes built by hand, the
// encoder's exact bytes, round trips of RGB and RGBA images, PNG files of
// ImageMagick through QOI and back, damaged and hostile files, cancel.
// (Neither Debian's ImageMagick 6.9 nor its Pillow 9.4 read or write QOI, so
// the format's own rules are the oracle here.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "ImagingQoi.h"
#include "TestSupport.h"

using namespace Imaging;

namespace {

TImageFileFormat* QoiHandler() {
  TestSupport::InitCore();
  return FindHandlerByExtension("qoi");
}

using TBytes = std::vector<uint8_t>;

TBytes Header(uint32_t W, uint32_t H, uint8_t Channels, uint8_t Space = 0) {
  TBytes b = {'q', 'o', 'i', 'f'};
  for (uint32_t v : {W, H})
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  b.push_back(Channels);
  b.push_back(Space);
  return b;
}

TBytes File(uint32_t W, uint32_t H, uint8_t Channels, const TBytes& Chunks, bool Marker = true) {
  TBytes b = Header(W, H, Channels);
  b.insert(b.end(), Chunks.begin(), Chunks.end());
  if (Marker) b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

// Pixels as R, G, B, A.
using TPixels = std::vector<uint32_t>;
uint32_t Rgba(uint32_t R, uint32_t G, uint32_t B, uint32_t A = 255) { return R << 24 | G << 16 | B << 8 | A; }

TPixels PixelsOf(const TImageData& Image) {
  TPixels p;
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x) {
      TColor32Rec c = ReadPixel32(Image, x, y);
      p.push_back(Rgba(c.R, c.G, c.B, c.A));
    }
  return p;
}

// Loads from memory; the message of a failed load in Error.
bool Load(const TBytes& Bytes, TDynImageDataArray& Images, std::string* Error = nullptr) {
  try {
    return QoiHandler()->LoadFromMemory(Bytes.data(), int32_t(Bytes.size()), Images);
  } catch (const EImagingError& e) {
    if (Error) *Error = e.what();
    return false;
  }
}

TBytes Save(const TImageData& Image) {
  TMemoryStream stream;
  EXPECT_TRUE(QoiHandler()->SaveToStream(&stream, {Image}));
  return stream.Data();
}

TImageData MakeImage(int32_t W, int32_t H, TImageFormat Format, const TPixels& Pixels) {
  TestSupport::InitCore();
  TImageData img;
  CreateImage(W, H, Format, img);
  for (int32_t i = 0; i < W * H; ++i) {
    uint32_t p = Pixels[size_t(i)];
    TColor32Rec c;
    c.R = uint8_t(p >> 24), c.G = uint8_t(p >> 16), c.B = uint8_t(p >> 8), c.A = uint8_t(p);
    WritePixel32(img, i % W, i / W, c);
  }
  return img;
}

struct TDecodeCase {
  const char* Name;
  uint8_t Channels;
  TBytes Chunks;
  TPixels Expected;
};

}  // namespace

// Each chunk kind, its wrap-around and the table's state, as the format
// defines them.
TEST(Qoi, DecodesEveryChunkKind) {
  const TDecodeCase cases[] = {
      {"rgb keeps the previous alpha", 3, {0xFE, 10, 20, 30}, {Rgba(10, 20, 30)}},
      {"rgba", 4, {0xFF, 10, 20, 30, 40, 0xFE, 1, 2, 3}, {Rgba(10, 20, 30, 40), Rgba(1, 2, 3, 40)}},
      // The start is opaque black, which a run repeats without a chunk.
      {"run at the start", 4, {0xC1}, {Rgba(0, 0, 0), Rgba(0, 0, 0)}},
      // -2, -1, +1 from black wraps to 254, 255, 1.
      {"diff wraps", 3, {0x40 | 0 << 4 | 1 << 2 | 3}, {Rgba(254, 255, 1)}},
      {"diff of zero", 3, {0xFE, 100, 100, 100, 0x6A}, {Rgba(100, 100, 100), Rgba(100, 100, 100)}},
      // Green +20, red 20 - 3, blue 20 + 7.
      {"luma", 3, {0xFE, 100, 100, 100, 0x80 | 52, (5 << 4) | 15}, {Rgba(100, 100, 100), Rgba(117, 120, 127)}},
      {"luma extremes", 3, {0x80 | 0, 0x00}, {Rgba(216, 224, 216)}},
      // Slot of (10, 20, 30, 255): (30 + 100 + 210 + 2805) % 64 = 9.
      {"index",
       3,
       {0xFE, 10, 20, 30, 0xFE, 1, 1, 1, 0x09},
       {Rgba(10, 20, 30), Rgba(1, 1, 1), Rgba(10, 20, 30)}},
      // An empty slot is transparent black.
      {"empty slot", 4, {0x05}, {Rgba(0, 0, 0, 0)}},
      // A diff's pixel goes into the table too: (1, 1, 1, 255) at slot
      // (3 + 5 + 7 + 2805) % 64 = 4.
      {"diff fills the table", 3, {0x7F, 0xFE, 9, 9, 9, 0x04}, {Rgba(1, 1, 1), Rgba(9, 9, 9), Rgba(1, 1, 1)}},
      {"run of 62 ends with the image", 3, {0xFE, 5, 6, 7, 0xFD}, TPixels(3, Rgba(5, 6, 7))},
  };
  for (const TDecodeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDynImageDataArray images;
    std::string error;
    ASSERT_TRUE(Load(File(uint32_t(c.Expected.size()), 1, c.Channels, c.Chunks), images, &error)) << error;
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].Format, c.Channels == 4 ? fmtA8R8G8B8 : fmtR8G8B8);
    EXPECT_EQ(PixelsOf(images[0]), c.Expected);
    ReleaseImageArray(images);
  }
}

struct TEncodeCase {
  const char* Name;
  TImageFormat Format;
  TPixels Pixels;
  TBytes Chunks;
};

TEST(Qoi, EncodesTheShortestChunks) {
  const TEncodeCase cases[] = {
      // 70 pixels of the starting colour: a full run and one of 8.
      {"runs", fmtR8G8B8, TPixels(70, Rgba(0, 0, 0)), {0xFD, 0xC7}},
      {"diff then luma then rgb",
       fmtR8G8B8,
       {Rgba(1, 255, 0), Rgba(21, 15, 10), Rgba(200, 15, 10)},
       {0x40 | 3 << 4 | 1 << 2 | 2, 0x80 | 48, (12 << 4) | 2, 0xFE, 200, 15, 10}},
      {"index after another colour",
       fmtR8G8B8,
       {Rgba(10, 20, 30), Rgba(90, 90, 90), Rgba(10, 20, 30)},
       {0xFE, 10, 20, 30, 0xFE, 90, 90, 90, 0x09}},
      {"alpha changes take rgba",
       fmtA8R8G8B8,
       {Rgba(1, 2, 3, 4), Rgba(1, 2, 3, 4), Rgba(2, 2, 3, 4)},
       {0xFF, 1, 2, 3, 4, 0xC0, 0x40 | 3 << 4 | 2 << 2 | 2}},
  };
  for (const TEncodeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData img = MakeImage(int32_t(c.Pixels.size()), 1, c.Format, c.Pixels);
    TBytes expected = File(uint32_t(c.Pixels.size()), 1, c.Format == fmtA8R8G8B8 ? 4 : 3, c.Chunks);
    EXPECT_EQ(Save(img), expected);
    ReleaseImage(img);
  }
}

// Random pixels (every chunk kind occurs) and smooth ones, odd sizes, both
// channel counts: our file reads back to the same bytes.
TEST(Qoi, RoundTripsExactly) {
  struct TCase {
    int32_t W, H;
    TImageFormat Format;
  } cases[] = {{1, 1, fmtR8G8B8}, {1, 1, fmtA8R8G8B8}, {333, 97, fmtR8G8B8}, {97, 333, fmtA8R8G8B8}, {4000, 3, fmtA8R8G8B8}};
  for (const TCase& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " seed " + std::to_string(seed));
      TImageData img = TestSupport::RandomImage(c.W, c.H, c.Format, seed);
      if (seed == 2) {
        // Gentle gradients with a few repeats: diff, luma, runs and index.
        auto* p = static_cast<uint8_t*>(img.Bits);
        for (int32_t i = 0; i < img.Size; ++i) p[i] = uint8_t((i / 7) % 5 * 3 + (i % 3));
      }
      TBytes file = Save(img);
      TDynImageDataArray back;
      ASSERT_TRUE(Load(file, back));
      ASSERT_EQ(back[0].Format, c.Format);
      ASSERT_EQ(back[0].Size, img.Size);
      EXPECT_EQ(std::memcmp(back[0].Bits, img.Bits, size_t(img.Size)), 0);
      ReleaseImageArray(back);
      ReleaseImage(img);
    }
  }
}

// Images of other formats: alpha only where the image has it.
TEST(Qoi, WritesThreeChannelsWithoutAlpha) {
  struct TCase {
    TImageFormat Format;
    bool TranslucentPalette;
    uint8_t Channels;
  } cases[] = {{fmtGray8, false, 3}, {fmtA8Gray8, false, 4}, {fmtR5G6B5, false, 3}, {fmtA16R16G16B16, false, 4},
               {fmtIndex8, false, 3}, {fmtIndex8, true, 4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TImageData img = TestSupport::RandomImage(5, 4, c.Format, 3);
    if (img.Palette)
      for (int i = 0; i < 256; ++i) img.Palette[i].A = c.TranslucentPalette ? uint8_t(i) : 255;
    TBytes file = Save(img);
    ASSERT_GE(file.size(), 14u);
    EXPECT_EQ(file[12], c.Channels);
    TDynImageDataArray back;
    ASSERT_TRUE(Load(file, back));
    TImageData expected;
    DuplicateImage(img, expected);
    ChangeImageFormat(expected, c.Channels == 4 ? fmtA8R8G8B8 : fmtR8G8B8);
    EXPECT_EQ(PixelsOf(back[0]), PixelsOf(expected));
    ReleaseImage(expected);
    ReleaseImageArray(back);
    ReleaseImage(img);
  }
}

// ImageMagick's decode of a PNG written by it, through our QOI and back to
// PNG, is the same in ImageMagick.
TEST(Qoi, ImageMagickPicturesSurviveQoi) {
  REQUIRE_PROGRAM("convert");
  TestSupport::InitCore();
  TestSupport::TempDir dir;
  for (const char* make : {"rose: -resize 173x91!", "logo: -resize 64x47! -alpha set -channel A -fx 'i/w' +channel"}) {
    SCOPED_TRACE(make);
    const std::string png = dir.File("in.png"), qoi = dir.File("in.qoi"), back = dir.File("back.png");
    ASSERT_EQ(TestSupport::RunCommand(std::string("convert ") + make + " PNG32:'" + png + "'"), 0);
    TImageData img;
    ASSERT_TRUE(ReadImageFile(png, img));
    ASSERT_TRUE(WriteImageFile(qoi, img));
    TImageData loaded;
    ASSERT_TRUE(ReadImageFile(qoi, loaded));
    ASSERT_TRUE(WriteImageFile(back, loaded));
    int32_t w1, h1, w2, h2;
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(TestSupport::PeerDecodeRGBA(png, w1, h1, a));
    ASSERT_TRUE(TestSupport::PeerDecodeRGBA(back, w2, h2, b));
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1, h2);
    EXPECT_TRUE(a == b);
    ReleaseImage(img);
    ReleaseImage(loaded);
  }
}

TEST(Qoi, TestFormatByContent) {
  TestSupport::InitCore();
  TestSupport::TempDir dir;
  const std::string file = dir.File("picture.bin");
  TestSupport::WriteFileBytes(file, File(1, 1, 4, {0xFF, 1, 2, 3, 4}));
  EXPECT_EQ(DetectFileFormat(file), "qoi");
  TestSupport::WriteFileBytes(file, File(1, 1, 5, {0xFF, 1, 2, 3, 4}));
  EXPECT_NE(DetectFileFormat(file), "qoi");
  EXPECT_TRUE(QoiHandler()->TestFileName("a.QOI"));
}

// Damaged and hostile files: the message says what is wrong, and a huge
// announced size is refused before its memory is taken.
TEST(Qoi, DamagedFilesAreRefusedWithTheReason) {
  struct TCase {
    const char* Name;
    TBytes Bytes;
    const char* Message;
  } cases[] = {
      {"short header", TBytes{'q', 'o', 'i', 'f', 0, 0}, "does not contain valid image"},
      {"five channels", Header(1, 1, 5), "does not contain valid image"},
      {"zero width", File(0, 5, 3, {}), "Invalid QOI dimensions 0 x 5."},
      {"data end early", File(4, 4, 3, {0xFE, 1, 2, 3, 0xC3}, false), "QOI data ends after 5 of 16 pixels."},
      {"rgba chunk cut", File(2, 1, 4, {0xC0, 0xFF, 1, 2}, false), "QOI data ends after 1 of 2 pixels."},
      // 60000 x 60000 announced in 30 bytes: fewer than one byte per 62
      // pixels, refused at once.
      {"size without data", File(60000, 60000, 4, {0xFD}), "60000 x 60000 pixels, more than the limit"},
      {"size without data below the limit", File(10000, 10000, 4, {0xFD}), "QOI data ends after 0 of 100000000 pixels."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDynImageDataArray images;
    std::string error;
    EXPECT_FALSE(Load(c.Bytes, images, &error));
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    EXPECT_TRUE(images.empty());
  }
  // The colour space byte must be 0 or 1.
  TBytes space = Header(1, 1, 3, 2);
  space.insert(space.end(), {0xFE, 1, 2, 3});
  TDynImageDataArray images;
  std::string error;
  EXPECT_FALSE(Load(space, images, &error));
}

TEST(Qoi, CancelEndsLoadAndSave) {
  TImageData img = TestSupport::RandomImage(1500, 1000, fmtA8R8G8B8, 7);
  TBytes file = Save(img);
  std::atomic<bool> cancel{true};
  SetCancelFlag(&cancel);
  for (int what = 0; what < 2; ++what) {
    try {
      TDynImageDataArray images;
      TMemoryStream stream;
      if (what == 0) QoiHandler()->LoadFromMemory(file.data(), int32_t(file.size()), images);
      else QoiHandler()->SaveToStream(&stream, {img});
      ADD_FAILURE() << "not cancelled";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Operation cancelled"), std::string::npos) << e.what();
    }
  }
  SetCancelFlag(nullptr);
  ReleaseImage(img);
}

namespace {

// The file one pass of the encoder over all pixels gives.
TBytes OnePass(const TImageData& Image) {
  const int32_t channels = Image.Format == fmtA8R8G8B8 ? 4 : 3;
  const int64_t total = int64_t(Image.Width) * Image.Height;
  QOI::TEncoder encoder(channels);
  TBytes chunks(QOI::MaxEncodedSize(total) + 1);
  size_t used = encoder.Encode(static_cast<const uint8_t*>(Image.Bits), total, chunks.data());
  used += encoder.Finish(chunks.data() + used);
  chunks.resize(used);
  return File(uint32_t(Image.Width), uint32_t(Image.Height), uint8_t(channels), chunks);
}

// Pixel I of Image set to colour C (B, G, R, A from the low byte up).
void SetPixel(TImageData& Image, int64_t I, uint32_t C) {
  const int32_t bytes = Image.Format == fmtA8R8G8B8 ? 4 : 3;
  std::memcpy(static_cast<uint8_t*>(Image.Bits) + I * bytes, &C, size_t(bytes));
}

}  // namespace

// Large pictures may be encoded in two parts at once: the bytes are those
// of one pass, also where a run, the table or the starting colour meet the
// place where the parts join, and where long runs leave no place to join;
// and they read back (from memory and through a file, in blocks) to the
// same pixels.
TEST(Qoi, LargePicturesGiveTheBytesOfOnePass) {
  enum TKind { Noise, ManyColours, FewColours, StartColourLater, FlatThenNoise, NoiseThenFlat, OneColour };
  struct TCase {
    const char* Name;
    TKind Kind;
    TImageFormat Format;
    int32_t W, H;
  } cases[] = {
      {"noise", Noise, fmtR8G8B8, 2100, 1500},
      {"noise with alpha", Noise, fmtA8R8G8B8, 1500, 1500},
      {"1000 colours: table hits across the joins", ManyColours, fmtR8G8B8, 2000, 2000},
      {"1000 colours with alpha", ManyColours, fmtA8R8G8B8, 1700, 1300},
      {"few colours with runs", FewColours, fmtA8R8G8B8, 1531, 1521},
      {"few colours with runs, rgb", FewColours, fmtR8G8B8, 1024, 2048},
      // The run of the starting colour leaves its slot empty: opaque black
      // in the second part is no table hit.
      {"the starting colour again in the second part", StartColourLater, fmtA8R8G8B8, 1500, 1500},
      {"a run over the middle", FlatThenNoise, fmtR8G8B8, 1024, 3100},
      {"a run to the end", NoiseThenFlat, fmtA8R8G8B8, 1500, 1500},
      {"one colour", OneColour, fmtR8G8B8, 1600, 1500},
  };
  TestSupport::TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData img = TestSupport::RandomImage(c.W, c.H, c.Format, 11);
    const int64_t total = int64_t(c.W) * c.H;
    uint32_t state = 7;
    auto next = [&] { return state = state * 1103515245u + 12345u, state >> 16; };
    const uint32_t colours[] = {0xFF000000u, 0xFF102030u, 0x80102030u, 0xFF112131u, 0xFFFFFFFFu, 0x00000000u};
    switch (c.Kind) {
      case Noise:
        break;
      case ManyColours: {
        // Runs of 1 to 3 pixels of 1000 colours, so every slot of the table
        // is in use, about one run in 16 is an index chunk, and the middle
        // may fall inside a run.
        std::vector<uint32_t> palette(1000);
        for (uint32_t& p : palette) p = next() << 16 ^ next() ^ (c.Format == fmtA8R8G8B8 ? 0 : 0xFF000000u);
        for (int64_t i = 0; i < total;) {
          const uint32_t colour = palette[next() % 1000];
          for (int64_t n = 1 + next() % 3; n > 0 && i < total; --n) SetPixel(img, i++, colour);
        }
        break;
      }
      case FewColours:
        // Opaque black to begin with (a run from the starting colour), then
        // runs of 1 to 200 pixels of six colours.
        for (int64_t i = 0; i < total;) {
          const uint32_t colour = i == 0 ? colours[0] : colours[next() % 6];
          for (int64_t n = i == 0 ? 100 : 1 + next() % 200; n > 0 && i < total; --n) SetPixel(img, i++, colour);
        }
        break;
      case StartColourLater:
        // Opaque black, then runs of the other colours (whose slots differ
        // from black's) with black once more at three quarters.
        for (int64_t i = 0; i < total;) {
          const uint32_t colour = i < 100 ? colours[0] : colours[1 + next() % 5];
          for (int64_t n = i < 100 ? 100 : 1 + next() % 50; n > 0 && i < total; --n) SetPixel(img, i++, colour);
        }
        SetPixel(img, total * 3 / 4, colours[0]);
        break;
      case FlatThenNoise:
        for (int64_t i = 0; i < total * 6 / 10; ++i) SetPixel(img, i, 0xFF0A141Eu);
        break;
      case NoiseThenFlat:
        for (int64_t i = total * 52 / 100; i < total; ++i) SetPixel(img, i, 0xC0C0C0C0u);
        break;
      case OneColour:
        for (int64_t i = 0; i < total; ++i) SetPixel(img, i, 0xFF336699u);
        break;
    }
    const TBytes file = Save(img);
    EXPECT_TRUE(file == OnePass(img)) << file.size() << " bytes, one pass " << OnePass(img).size();
    const std::string path = dir.File("large.qoi");
    TestSupport::WriteFileBytes(path, file);
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "from a file" : "from memory");
      TDynImageDataArray back;
      if (fromFile) ASSERT_TRUE(QoiHandler()->LoadFromFile(path, back));
      else ASSERT_TRUE(Load(file, back));
      ASSERT_EQ(back[0].Size, img.Size);
      EXPECT_EQ(std::memcmp(back[0].Bits, img.Bits, size_t(img.Size)), 0);
      ReleaseImageArray(back);
    }
    ReleaseImage(img);
  }
}

// Data that end inside a chunk of each kind after many whole chunks (the
// bulk of them decoded in one sweep, the last ones one by one), read from
// memory and from a file: the pixels decoded so far are counted.
TEST(Qoi, DataEndingInsideEachChunkKind) {
  struct TCase {
    const char* Name;
    TBytes Cut;
    int64_t Done;
  } cases[] = {
      {"rgb", {0xFE, 1, 2}, 270},
      {"rgba", {0xFF, 1, 2, 3}, 270},
      {"luma", {0x80 | 40}, 270},
      {"after a run", {0xC4}, 275},
      {"after an index", {0x05}, 271},
      {"after a diff", {0x55}, 271},
      {"no cut", {}, 270},
  };
  TestSupport::TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // 270 pixels in chunks of every kind, 9 pixels in 16 bytes a round.
    TBytes chunks;
    for (int i = 0; i < 30; ++i)
      chunks.insert(chunks.end(), {0xFE, uint8_t(i), 2, 3, 0xFF, 9, 8, 7, uint8_t(i), 0x80 | 33, 0x88, 0x55, 0x00,
                                   0xC1, 0x6A, 0x3F});
    ASSERT_EQ(chunks.size(), 480u);
    chunks.insert(chunks.end(), c.Cut.begin(), c.Cut.end());
    const TBytes file = File(400, 1, 4, chunks, false);
    const std::string path = dir.File("cut.qoi");
    TestSupport::WriteFileBytes(path, file);
    const std::string expected = "QOI data ends after " + std::to_string(c.Done) + " of 400 pixels.";
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "from a file" : "from memory");
      TDynImageDataArray images;
      std::string error;
      if (fromFile) {
        try {
          QoiHandler()->LoadFromFile(path, images);
        } catch (const EImagingError& e) {
          error = e.what();
        }
      } else {
        EXPECT_FALSE(Load(file, images, &error));
      }
      EXPECT_NE(error.find(expected), std::string::npos) << error;
      EXPECT_TRUE(images.empty());
    }
  }
}

namespace {

// The chunks the format's rules give, one rule after the other, for pixels
// as B, G, R, A bytes (Channels bytes each).
TBytes PlainChunks(const uint8_t* P, int64_t Count, int Channels) {
  TBytes out;
  uint8_t index[64][4] = {};
  uint8_t prev[4] = {0, 0, 0, 255};  // R, G, B, A
  int run = 0;
  for (int64_t i = 0; i < Count; ++i) {
    const uint8_t* s = P + i * Channels;
    const uint8_t px[4] = {s[2], s[1], s[0], Channels == 4 ? s[3] : uint8_t(255)};
    if (std::memcmp(px, prev, 4) == 0) {
      if (++run == 62) out.push_back(uint8_t(0xC0 | 61)), run = 0;
      continue;
    }
    if (run > 0) out.push_back(uint8_t(0xC0 | (run - 1))), run = 0;
    const int h = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64;
    const int dr = int8_t(px[0] - prev[0]), dg = int8_t(px[1] - prev[1]), db = int8_t(px[2] - prev[2]);
    if (std::memcmp(index[h], px, 4) == 0) {
      out.push_back(uint8_t(h));
    } else if (px[3] != prev[3]) {
      out.insert(out.end(), {0xFF, px[0], px[1], px[2], px[3]});
    } else if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
      out.push_back(uint8_t(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
    } else if (dg >= -32 && dg <= 31 && dr - dg >= -8 && dr - dg <= 7 && db - dg >= -8 && db - dg <= 7) {
      out.insert(out.end(), {uint8_t(0x80 | (dg + 32)), uint8_t((dr - dg + 8) << 4 | (db - dg + 8))});
    } else {
      out.insert(out.end(), {0xFE, px[0], px[1], px[2]});
    }
    std::memcpy(index[h], px, 4);
    std::memcpy(prev, px, 4);
  }
  if (run > 0) out.push_back(uint8_t(0xC0 | (run - 1)));
  return out;
}

}  // namespace

// Steps of every size around the edges of the diff and luma ranges, some
// alpha changes and repeats: our file holds exactly the chunks the rules
// give.
TEST(Qoi, ChunksFollowTheRulesAtEveryEdge) {
  for (TImageFormat format : {fmtR8G8B8, fmtA8R8G8B8}) {
    SCOPED_TRACE(int(format));
    TImageData img = TestSupport::RandomImage(640, 480, format, 5);
    const int bytes = format == fmtA8R8G8B8 ? 4 : 3;
    auto* p = static_cast<uint8_t*>(img.Bits);
    uint32_t state = 3;
    auto next = [&] { return state = state * 1103515245u + 12345u, state >> 16; };
    for (int64_t i = 1; i < int64_t(img.Width) * img.Height; ++i) {
      // Each channel steps from the previous pixel by -40..40, small steps
      // most often; now and then a repeat or another alpha.
      for (int c = 0; c < 3; ++c) {
        const int step = next() % 4 == 0 ? int(next() % 81) - 40 : int(next() % 21) - 10;
        p[i * bytes + c] = uint8_t(p[(i - 1) * bytes + c] + (next() % 8 == 0 ? 0 : step));
      }
      if (bytes == 4) p[i * bytes + 3] = next() % 16 == 0 ? uint8_t(next()) : p[(i - 1) * bytes + 3];
      if (next() % 32 == 0) std::memcpy(p + i * bytes, p + (i - 1) * bytes, size_t(bytes));
    }
    const TBytes expected = File(640, 480, uint8_t(bytes), PlainChunks(p, 640 * 480, bytes));
    EXPECT_TRUE(Save(img) == expected);
    ReleaseImage(img);
  }
}
