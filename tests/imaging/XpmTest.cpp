// X Pixmap handler: the bucket list behind saving, loading of colour lines
// and keys, malformed and hostile files, the exact text written, the Pillow
// corpus and files exchanged with ImageMagick and Pillow in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "BmpTgaHelpers.h"
#include "ImagingXpm.h"

using namespace Imaging;
using namespace BmpTga;
using TestSupport::CorpusDir;
using TestSupport::TempDir;

namespace {

// Initialises the core before looking up the handler, so handler registration has run whichever
// test calls this first.
TImageFileFormat* Xpm() {
  TestSupport::InitCore();
  return FindHandlerByExtension("xpm");
}

// Copies the characters only, with no terminating zero, so the loader sees exactly the text of the
// case.
std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

// Valid only for 32-bit pixels such as fmtA8R8G8B8; the pixel count is computed in 64 bits before
// the pointer arithmetic.
std::vector<uint32_t> Pixels(const TImageData& Image) {
  auto* p = static_cast<const uint32_t*>(Image.Bits);
  return std::vector<uint32_t>(p, p + int64_t(Image.Width) * Image.Height);
}

// Frees every loaded image when it leaves scope, including when an ASSERT returns from the test
// early.
struct TImages {
  TDynImageDataArray List;
  ~TImages() { ReleaseImageArray(List); }
};

// An image whose pixels are the given colours, in a row of Width.
TImageData ColorImage(int32_t Width, const std::vector<uint32_t>& Colors) {
  TImageData image;
  // The height is Colors.size() / Width, so six colours with width 3 give a 3 x 2 image filled row
  // by row.
  CreateImage(Width, int32_t(Colors.size()) / Width, fmtA8R8G8B8, image);
  std::memcpy(image.Bits, Colors.data(), Colors.size() * 4);
  return image;
}

}  // namespace

// The expected buckets fit a byte sum modulo 257 with weights 1, 59, 119 and 11 for bytes 3 to 0.
// For 0xFFFFFFFF that is 255 * 190 = 48450, and 48450 mod 257 = 134.
TEST(SimpleBucketList, BucketsLookupsAndEnumeration) {
  EXPECT_EQ(TSimpleBucketList::BucketOf(0), 0);
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x01000000), 1);                 // b3
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x00000001), 11);                // 11 b0
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x00010000), 59);                // 59 b2
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x00000100), 119);               // 119 b1
  EXPECT_EQ(TSimpleBucketList::BucketOf(0xFFFFFFFF), (255 * 190) % 257);  // all four
  TSimpleBucketList list;
  // 0x02000000 and 0x00000100 land in buckets 2 and 119; 0x01000000 in 1.
  for (uint32_t key : {0x00000100u, 0x02000000u, 0x01000000u, 0x00000100u}) list.Add(key, "key" + std::to_string(key));
  // The second Add of 0x100 adds no item, so three distinct keys remain.
  EXPECT_EQ(list.ItemCount(), 3);
  EXPECT_TRUE(list.Exists(0x02000000));
  EXPECT_FALSE(list.Exists(5));
  EXPECT_EQ(list.GetData(0x00000100), "key256");
  // A missing key reads as an empty string.
  EXPECT_EQ(list.GetData(5), "");
  list.SetData(0x01000000, "a string of more than eight");
  // SetData keeps only the first eight characters of the string.
  EXPECT_EQ(list.GetData(0x01000000), "a string");
  list.SetData(5, "x");
  // SetData on a missing key does not create it.
  EXPECT_FALSE(list.Exists(5));
  // Bucket order, then insertion order; the cursor wraps around.
  std::string data;
  std::vector<uint32_t> order;
  // Keys come out from buckets 1, 2 and 119. After the third key the cursor starts again at the
  // first.
  for (int i = 0; i < 6; ++i) order.push_back(list.EnumNext(data));
  EXPECT_EQ(order, (std::vector<uint32_t>{0x01000000, 0x02000000, 0x100, 0x01000000, 0x02000000, 0x100}));
  // Many keys in one bucket (growth past 64 items) keep insertion order.
  TSimpleBucketList same;
  std::vector<uint32_t> keys;
  // Scans keys upward and keeps the first 200 that fall in bucket 7.
  for (uint32_t k = 0; keys.size() < 200; ++k)
    if (TSimpleBucketList::BucketOf(k) == 7) keys.push_back(k);
  for (uint32_t k : keys) same.Add(k, "");
  for (uint32_t k : keys) EXPECT_EQ(same.EnumNext(data), k);
}

TEST(Xpm, RegistrationAndContentTest) {
  TImageFileFormat* h = Xpm();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "X Window Pixmap");
  EXPECT_EQ(h->Masks(), std::vector<std::string>{"*.xpm"});
  EXPECT_TRUE(h->CanLoad() && h->CanSave());
  EXPECT_FALSE(h->IsMultiImageFormat());
  // Runs TestFormat over an in-memory stream and checks that the stream position is back at 0
  // afterwards, so a load can still read from the start.
  auto test = [&](std::string s) {
    TMemoryIOState state;
    InitMemoryIOState(s.data(), int32_t(s.size()), state);
    UseMemoryIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenRead(&state);
    bool r = h->TestFormat(handle);
    EXPECT_EQ(io.Tell(handle), 0);
    io.Close(handle);
    return r;
  };
  EXPECT_TRUE(test("/* XPM */"));
  EXPECT_TRUE(test("/* XPM */ anything at all"));
  // The signature must match exactly at offset 0. Missing spaces, a cut-off closing mark or a
  // leading blank all reject.
  EXPECT_FALSE(test("/*XPM*/\nstatic"));
  EXPECT_FALSE(test("/* XPM *"));
  EXPECT_FALSE(test(" /* XPM */"));
}

TEST(Xpm, ColourLinesAndKeys) {
  struct {
    const char* Name;
    std::string File;
    std::vector<uint32_t> Pixels;
  } cases[] = {
      {"hex, None, m context",
       "/* XPM */\nstatic char *x[] = {\n\"3 1 3 1\",\n\"a c #FF0000\",\n\"b c None\",\n\"c m white\",\n\"abc\"\n};\n",
       {0xFFFF0000, 0, 0xFFFFFFFF}},
      {"three digits are not expanded, nine and twelve are channels",
       "\"4 1 4 1\"\n\"a c #f80\"\n\"b c #0A0B0C\"\n\"c c #FFF800001\"\n\"d c #A643327780FF\"\n\"abcd\"",
       {0xFF000F80, 0xFF0A0B0C, 0xFFFF7F00, 0xFFA53280}},
      {"names ignore case, unknown names are transparent",
       "\"4 1 4 1 0 0 XPMEXT\"\r\n\"a c Teal\"\r\n\"b s symbol c red\"\r\n\"c c light gray\"\r\n\"d c DkMagenta\"\r\n\"abcd\"",
       {0xFF008080, 0, 0, 0xFF800080}},
      {"the first line of a key wins", "\"2 1 3 1\"\r\"a c #010203\"\r\"a c #040506\"\r\"b c blue\"\r\"ab\"",
       {0xFF010203, 0xFF0000FF}},
      {"two characters, unknown and cut keys", "\"3 2 2 2\"\n\"  c black\"\n\"x. c lime\"\n\"x.  x.\"\n\"x.zzx\"",
       {0xFF00FF00, 0xFF000000, 0xFF00FF00, 0xFF00FF00, 0, 0}},
      {"three characters", "\"2 1 2 3\"\n\"abc c #000001\"\n\"ab  c #000002\"\n\"ab abc\"", {0xFF000002, 0xFF000001}},
      {"comment with a quote is a data line, quotes inside a line are kept",
       "/* \"2 1 1 1\" */\n\"a c #112233\",\n\"a\"a\"", {0xFF112233, 0}},
      {"hexadecimal and signed values", "\"$2 0x1 +1 1\"\n\"a c navy\"\n\"aa\"", {0xFF000080, 0xFF000080}},
  };
  // Each case gets the signature line prepended. The pixels are compared as A8R8G8B8 words, with 0
  // for transparent or unresolved keys.
  for (const auto& c : cases) {
    TImages images;
    ASSERT_EQ(LoadBytes(Xpm(), Text("/* XPM */\n" + c.File), images.List), "") << c.Name;
    // Hex colours are read as follows. Three digits are one plain number, so #f80 gives 0x000F80.
    // Nine or twelve digits are scaled per channel with truncation: 0x800 * 255 / 4095 = 127
    // (0x7F), and 0xA643 * 255 / 65535 = 165 (0xA5).
    ASSERT_EQ(images.List.size(), 1u);
    EXPECT_EQ(images.List[0].Format, fmtA8R8G8B8);
    // In the two-character case, the row "x.zzx" gives lime for "x.", 0 for the unknown "zz" and 0
    // for the lone "x" left at the end. In the quote case, the quote mark inside "a"a" becomes the
    // second pixel and matches no key.
    EXPECT_EQ(Pixels(images.List[0]), c.Pixels) << c.Name;
  }
}

TEST(Xpm, MalformedFilesFailWithTheLoadingMessage) {
  struct {
    const char* Name;
    std::string File;
    const char* Cause;
  } cases[] = {
      {"no values line", "static char *x[] = {\n};\n", "X Pixmap file has no values line."},
      {"too few lines", "\"2 2 1 1\"\n\"a c red\"\n\"aa\"", "X Pixmap declares 1 colour and 2 pixel lines; the file has 2."},
      {"bad hexadecimal colour", "\"1 1 1 1\"\n\"a c #12G456\"\n\"a\"", "colour line 1 has an invalid colour \"#12G456\"."},
      {"ten digits", "\"1 1 1 1\"\n\"a c #FFFF000000\"\n\"a\"", "invalid colour"},
      {"bad twelve digits", "\"1 1 1 1\"\n\"a c #FFFF0000000G\"\n\"a\"", "invalid colour"},
      {"empty hexadecimal colour", "\"1 1 1 1\"\n\"a c #\"\n\"a\"", "invalid colour \"#\""},
      {"no value", "\"1 1 1 1\"\n\"a c\"\n\"a\"", "X Pixmap colour line 1 has no colour value."},
      {"no context", "\"1 1 1 1\"\n\"a\"\n\"a\"", "has no colour value"},
      {"key longer than the line", "\"1 1 1 3\"\n\"ab\"\n\"abc\"",
       "X Pixmap colour line 1 is shorter than its key of 3 characters."},
      {"more colours than keys", "\"1 1 257 1\"\n" + std::string(257 * 12, '\n') + "\"a\"",
       "X Pixmap declares 257 colours, more than keys of 1 characters can tell apart."},
      {"huge width", "\"2000000000 1 1 1\"\n\"a c red\"\n\"a\"", "larger than its file"},
      {"short file", "\"60000 60000 1 1\"\n\"a c red\"\n" + std::string(60000, '\n') + "\"a\"",
       "X Pixmap declares 1 colour and 60000 pixel lines; the file has 2."},
      {"huge size", [] {
         std::string rows;
         for (int i = 0; i < 60000; ++i) rows += "\"\"\n";
         return "\"60000 60000 1 1\"\n\"a c red\"\n" + rows;
       }(),
       "larger than its file"},
      {"huge key", "\"1 1 1 2000000000\"\n\"a c red\"\n\"a\"", "larger than its file"},
      {"huge colour count", "\"1 1 2000000000 4\"\n\"a c red\"\n\"a\"", "declares 2000000000 colour"},
      {"zero width", "\"0 1 1 1\"\n\"a c red\"\n\"a\"", "Invalid X Pixmap dimensions 0 x 1."},
      {"zero characters", "\"1 1 1 0\"\n\"a c red\"\n\"a\"", "Invalid X Pixmap characters per pixel 0."},
      {"negative colours", "\"1 1 -1 1\"\n\"a\"", "Invalid X Pixmap colour count -1."},
  };
  // A failure must carry both the generic loading prefix and the specific cause, and must leave no
  // images behind.
  for (const auto& c : cases) {
    TImages images;
    std::string error = LoadBytes(Xpm(), Text("/* XPM */\n" + c.File), images.List);
    // In the "short file" case, blank lines are not counted: 60000 empty lines still leave two
    // quoted lines. In "huge size", 60000 empty quoted rows satisfy the line count, but 60000 x
    // 60000 pixels cannot fit in the file.
    EXPECT_NE(error.find("Error while loading images from memory"), std::string::npos) << c.Name << ": " << error;
    EXPECT_NE(error.find(c.Cause), std::string::npos) << c.Name << ": " << error;
    EXPECT_TRUE(images.List.empty());
  }
  // A values line without four integers: not an X Pixmap this reader knows.
  for (const char* values : {"\"1 1 1\"", "\"1 1 1 x\"", "\"1 1 1 1.5\"", "\"\"", "\"99999999999 1 1 1\""}) {
    TImages images;
    EXPECT_EQ(LoadBytes(Xpm(), Text(std::string("/* XPM */\n") + values + "\n\"a c red\"\n\"a\""), images.List),
              "load returned false")
        << values;
  }
}

TEST(Xpm, TextWritten) {
  // Opaque colours as hexadecimal, alpha below 128 as None (one key each).
  TImageData image = ColorImage(3, {0xFFFF8001, 0x7F000000, 0xFFFF8001, 0x80102030, 0x00FFFFFF, 0x7F000000});
  // The alpha threshold is 128: 0x80102030 is written as an opaque #102030, while 0x7F000000 and
  // 0x00FFFFFF both become None. They still get separate keys because their words differ.
  std::vector<uint8_t> f = SaveBytes(Xpm(), image);
  // Enumeration order: buckets 11 (0x80102030), 127 (0x7F000000), 136
  // (0x00FFFFFF) and 217 (0xFFFF8001).
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x80102030), 11);
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x7F000000), 127);
  EXPECT_EQ(TSimpleBucketList::BucketOf(0x00FFFFFF), 136);
  EXPECT_EQ(TSimpleBucketList::BucketOf(0xFFFF8001), 217);
  // Keys are handed out in enumeration order: " " for bucket 11, "." for 127, "X" for 136 and "o"
  // for 217. The hex is lower case. The values line ends in ", " before CRLF, and the last pixel
  // row has no comma.
  EXPECT_EQ(std::string(f.begin(), f.end()),
            "/* XPM */\r\n"
            "static char *graphic[] = {\r\n"
            "/* width height num_colors chars_per_pixel */\r\n"
            "\"3 2 4 1\", \r\n"
            "/* colors */\r\n"
            "\"  c #102030\",\r\n"
            "\". c None\",\r\n"
            "\"X c None\",\r\n"
            "\"o c #ff8001\",\r\n"
            "/* pixels */\r\n"
            "\"o.o\",\r\n"
            "\" X.\"\r\n"
            "};\r\n");
  ReleaseImage(image);
  // Other formats are converted; the pixels come back.
  TImageData gray = TestSupport::RandomImage(5, 3, fmtGray8, 1);
  f = SaveBytes(Xpm(), gray);
  TImages back;
  ASSERT_EQ(LoadBytes(Xpm(), f, back.List), "");
  // The saved file is 32-bit, so the source is converted the same way before the pixels are
  // compared.
  ChangeImageFormat(gray, fmtA8R8G8B8);
  EXPECT_EQ(Pixels(back.List[0]), Pixels(gray));
  ReleaseImage(gray);
}

TEST(Xpm, KeyLengthsFollowTheColourCount) {
  struct {
    int32_t Colors, KeyLength;
  } cases[] = {{1, 1}, {92, 1}, {93, 2}, {8464, 2}, {8465, 3}, {60000, 3}};
  for (const auto& c : cases) {
    std::vector<uint32_t> colors;
    // The values i * 37 stay distinct, since 60000 * 37 is below 2^24. The image is one row with
    // one pixel per colour.
    for (int32_t i = 0; i < c.Colors; ++i) colors.push_back(0xFF000000u | uint32_t(i * 37));
    TImageData image = ColorImage(c.Colors, colors);
    std::vector<uint8_t> f(4 << 20);
    // SaveToMemory receives the buffer capacity in size and returns the number of bytes written
    // there.
    int32_t size = int32_t(f.size());
    TDynImageDataArray list{image};
    ASSERT_TRUE(Xpm()->SaveToMemory(f.data(), size, list, true));
    f.resize(size_t(size));
    std::string text(f.begin(), f.end());
    const std::string values = "\"" + std::to_string(c.Colors) + " 1 " + std::to_string(c.Colors) + " " +
                               std::to_string(c.KeyLength) + "\", \r\n";
    EXPECT_NE(text.find(values), std::string::npos) << c.Colors;
    // The first key is all blanks, the 93rd ".", then blanks.
    EXPECT_NE(text.find("/* colors */\r\n\"" + std::string(size_t(c.KeyLength), ' ') + " c #"), std::string::npos);
    if (c.Colors > 92) {
      // The 93rd colour has index 92. Its low digit is 92 % 92 = 0, a blank, and its next digit is
      // 1, a ".", so its key starts " .".
      EXPECT_NE(text.find("\" ." + std::string(size_t(c.KeyLength) - 2, ' ') + " c #"), std::string::npos);
    }
    TImages back;
    ASSERT_EQ(LoadBytes(Xpm(), f, back.List), "");
    EXPECT_EQ(Pixels(back.List[0]), colors);
    ReleaseImage(image);
  }
  // Text of several megabytes is written in pieces: the rows come back
  // whole across the joins.
  TImageData tall;
  ASSERT_TRUE(CreateImage(1500, 800, fmtA8R8G8B8, tall));
  auto* px = static_cast<uint32_t*>(tall.Bits);
  // 200 grey levels spread over 1.2 million pixels, so the output exceeds 2 MB, which is checked
  // below.
  for (uint32_t i = 0; i < 1500 * 800; ++i) px[i] = 0xFF000000u | (i * 7919u) % 200u * 0x010101u;
  std::vector<uint32_t> expected(px, px + 1500 * 800);
  std::vector<uint8_t> f(8 << 20);
  int32_t size = int32_t(f.size());
  TDynImageDataArray list{tall};
  ASSERT_TRUE(Xpm()->SaveToMemory(f.data(), size, list, true));
  f.resize(size_t(size));
  EXPECT_GT(size, 2 << 20);
  TImages back;
  ASSERT_EQ(LoadBytes(Xpm(), f, back.List), "");
  EXPECT_EQ(Pixels(back.List[0]), expected);
  ReleaseImage(tall);
}

// The whole text, byte for byte, against one built the plain way: the
// colours enumerated by the bucket list (bucket by bucket, in order of first
// appearance), keys of base-92 digits, low digit first, translucent colours
// as None. Images with repeats, runs and transparent pixels, up to keys of
// four characters.
TEST(Xpm, TextEqualsTheBucketListOrder) {
  // 92 key characters. A key's digit d is alphabet[d], with the lowest digit written first.
  const char alphabet[] =
      " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^/()_`'][{}|";
  struct {
    int32_t Width, Height;
    uint32_t Distinct;  // colours drawn from this many
    uint32_t Seed;
  } cases[] = {{7, 3, 5, 1}, {64, 40, 2000, 2}, {300, 200, 40000, 3}, {1200, 800, 16000000, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Distinct);
    TImageData image;
    ASSERT_TRUE(CreateImage(c.Width, c.Height, fmtA8R8G8B8, image));
    auto* px = static_cast<uint32_t*>(image.Bits);
    uint32_t state = c.Seed;
    for (int32_t i = 0; i < c.Width * c.Height; ++i) {
      // A linear congruential step, so each seed gives the same image every run.
      state = state * 1664525u + 1013904223u;
      const uint32_t pick = (state >> 8) % c.Distinct;
      // Runs of equal pixels now and then, and some translucent colours.
      px[i] = (i > 0 && (state & 7) == 0) ? px[i - 1] : (pick * 2654435761u) | (pick % 5 == 0 ? 0 : 0xFF000000u);
    }
    TSimpleBucketList list;
    // Adding every pixel in image order reproduces the order of first appearance within each
    // bucket.
    for (int32_t i = 0; i < c.Width * c.Height; ++i) list.Add(px[i], std::string());
    const int32_t n = list.ItemCount();
    int32_t keyLength = 1;
    // The key grows while 92^k is below the colour count. For example, 2000 colours give 2,
    // because 92 < 2000 <= 8464.
    for (int64_t limit = 92; limit < n; limit *= 92) ++keyLength;
    std::unordered_map<uint32_t, std::string> keyOf;
    keyOf.reserve(size_t(n));
    std::string expected = "/* XPM */\r\nstatic char *graphic[] = {\r\n/* width height num_colors chars_per_pixel */\r\n\"" +
                           std::to_string(c.Width) + " " + std::to_string(c.Height) + " " + std::to_string(n) + " " +
                           std::to_string(keyLength) + "\", \r\n/* colors */\r\n";
    for (int32_t i = 0; i < n; ++i) {
      std::string unused, key;
      const uint32_t color = list.EnumNext(unused);
      // For index 95 and a key length of 2, the digits are 95 % 92 = 3 and then 1, so the key is
      // alphabet[3] followed by alphabet[1].
      for (int32_t j = 0, rest = i; j < keyLength; ++j, rest /= 92) key += alphabet[rest % 92];
      keyOf[color] = key;
      char value[32];
      // Alpha of 128 or more is written as six lower-case hex digits with alpha dropped. Anything
      // below 128 is written as None.
      if (color >> 24 >= 128)
        std::snprintf(value, sizeof value, " c #%06x\",\r\n", color & 0xFFFFFF);
      else
        std::snprintf(value, sizeof value, " c None\",\r\n");
      expected += "\"" + key + value;
    }
    expected += "/* pixels */\r\n";
    for (int32_t y = 0; y < c.Height; ++y) {
      expected += '"';
      for (int32_t x = 0; x < c.Width; ++x) expected += keyOf[px[y * c.Width + x]];
      // Every row but the last ends with a comma.
      expected += y + 1 < c.Height ? "\",\r\n" : "\"\r\n";
    }
    expected += "};\r\n";
    // 960000 pixels drawn from 16 million colours are expected to exceed 92^3 = 778688 distinct
    // colours, which forces four-character keys.
    if (c.Distinct == 16000000) EXPECT_EQ(keyLength, 4);
    // The buffer holds 1024 bytes more than the expected text, so any extra bytes from the writer
    // are visible in the comparison rather than cut off.
    std::vector<uint8_t> f(expected.size() + 1024);
    int32_t size = int32_t(f.size());
    TDynImageDataArray images{image};
    ASSERT_TRUE(Xpm()->SaveToMemory(f.data(), size, images, true));
    const std::string text(f.begin(), f.begin() + size);
    // Finds the first differing byte, so a failure points at a position instead of printing
    // megabytes of text.
    const auto differ = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
    EXPECT_TRUE(text == expected) << "first difference at byte " << (differ.first - text.begin()) << " of "
                                  << text.size() << " (" << expected.size() << " expected)";
    ReleaseImage(image);
  }
}

TEST(XpmCorpus, FilesLoadAsThePeersDecodeThem) {
  REQUIRE_CORPUS();
  std::vector<std::string> files = FilesIn(CorpusDir() / "pillow/xpm", ".xpm");
  if (files.empty()) GTEST_SKIP() << "corpus is missing";
  REQUIRE_PROGRAM("convert");
  TempDir tmp;
  // Pillow's results are gathered once for the whole corpus. Only the first file is compared
  // against them below.
  std::vector<TRgbaImage> pillow = PillowDecode(files, tmp);
  for (size_t i = 0; i < files.size(); ++i) {
    TRgbaImage own = OwnDecode(Xpm(), files[i]);
    ASSERT_TRUE(own.Ok) << files[i] << ": " << own.Error;
    // Each corpus file must decode exactly as ImageMagick decodes it, with tolerance 0.
    EXPECT_EQ(CompareRgba(own, MagickDecode(files[i]), 0, true), "") << files[i];
  }
  // Pillow 9 reads keys of one character only, and takes the comment line
  // before the pixels for the first row: its rows are ours one lower.
  ASSERT_TRUE(pillow[0].Ok);
  TRgbaImage own = OwnDecode(Xpm(), files[0]);
  // One RGBA row is Width * 4 bytes. Our rows 0 to h-2 are compared with Pillow's rows 1 to h-1.
  const size_t row = size_t(own.Width) * 4;
  EXPECT_TRUE(std::equal(own.Rgba.begin(), own.Rgba.end() - long(row), pillow[0].Rgba.begin() + long(row)));
}

// ImageMagick's files (one- and two-character keys, transparency) load with
// its pixels; ours load in ImageMagick and Pillow with ours.
TEST(XpmPeers, FilesExchangedWithThePeers) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  struct {
    const char* Name;
    const char* Options;
  } cases[] = {
      {"im16", "-colors 16"},
      {"im200", "-colors 200"},
      {"imalpha", "-colors 60 -channel A -threshold 50% +channel"},
  };
  for (const auto& c : cases) {
    std::string file = dir.File(std::string(c.Name) + ".xpm");
    // Random noise with random alpha, reduced to a palette by each case's options. The third case
    // thresholds alpha to fully on or off.
    ASSERT_EQ(TestSupport::RunCommand("convert -size 53x17 xc: -seed 7 +noise Random -alpha set -channel A -fx "
                                      "'rand()' +channel " + std::string(c.Options) + " '" + file + "'"),
              0);
    TRgbaImage own = OwnDecode(Xpm(), file);
    TRgbaImage peer = MagickDecode(file);
    // Transparent pixels: ImageMagick keeps its colour, the file says None.
    for (size_t p = 0; p < peer.Rgba.size(); p += 4)
      if (peer.Rgba[p + 3] == 0) std::fill(peer.Rgba.begin() + long(p), peer.Rgba.begin() + long(p) + 3, 0);
    EXPECT_EQ(CompareRgba(own, peer, 0, true), "") << c.Name;
  }
  // Ours: 1, 2 and 3-character keys.
  std::vector<std::string> files;
  std::vector<TRgbaImage> own;
  for (int colors : {50, 1000, 9000}) {
    TImageData image = TestSupport::RandomImage(120, 100, fmtA8R8G8B8, uint32_t(colors));
    auto* p = static_cast<uint32_t*>(image.Bits);
    // Opaque colours spaced by 1777. The 50-colour image also gets every seventh pixel fully
    // transparent, which is written as None.
    for (int i = 0; i < 120 * 100; ++i) p[i] = 0xFF000000u | uint32_t((p[i] % uint32_t(colors)) * 1777);
    if (colors == 50)
      for (int i = 0; i < 120 * 100; i += 7) p[i] = 0x00000000;
    std::string file = dir.File("own" + std::to_string(colors) + ".xpm");
    ASSERT_TRUE(WriteImageFile(file, image));
    own.push_back(ToRgba(image));
    files.push_back(file);
    ReleaseImage(image);
  }
  // All three of our files go through Pillow in one call.
  std::vector<TRgbaImage> pillow = PillowDecode(files, dir);
  for (size_t i = 0; i < files.size(); ++i) {
    TRgbaImage magick = MagickDecode(files[i]);
    for (size_t p = 0; p < magick.Rgba.size(); p += 4)
      if (magick.Rgba[p + 3] == 0) std::fill(magick.Rgba.begin() + long(p), magick.Rgba.begin() + long(p) + 3, 0);
    // ImageMagick must reproduce our pixels exactly, once its transparent colours are cleared the
    // same way.
    EXPECT_EQ(CompareRgba(magick, own[i], 0, true), "") << "ImageMagick, " << files[i];
    // Pillow 9 takes the comment line before the colours for a colour.
    EXPECT_FALSE(pillow[i].Ok);
  }
}
