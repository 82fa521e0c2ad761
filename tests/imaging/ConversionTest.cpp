// Pixel format conversion: half floats, the rule of every pair of format
// classes with hand-computed values, the row-wise fast paths against the
// per-pixel rules, the block-compressed formats and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Imaging.h"
#include "ImagingFormats.h"
#include "TestSupport.h"

using namespace Imaging;

namespace {

class ConversionTest : public ::testing::Test {
protected:
  void SetUp() override { TestSupport::InitCore(); }
};

// An image released at the end of the test.
struct TOwned {
  // The record is released by the destructor, so a test that wraps an image here must not release
  // it again or wrap the same record in a second owner.
  TImageData Image;
  TOwned() = default;
  explicit TOwned(const TImageData& I) : Image(I) {}
  ~TOwned() { ReleaseImage(Image); }
  // Copying is deleted so that two owners can never release the same bits.
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;
  // Reads the Index-th element of type T, so Index counts elements and not bytes: At<uint16_t>(3)
  // reads bytes 6 and 7. memcpy avoids alignment and aliasing trouble on the raw pixel buffer.
  template <typename T>
  T At(int64_t Index) const {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(Image.Bits) + Index * int64_t(sizeof(T)), sizeof(T));
    return v;
  }
  // A plain byte view for checks that compare single bytes or whole buffers.
  const uint8_t* Bytes() const { return static_cast<const uint8_t*>(Image.Bits); }
};

// A Width x Height image of Format holding the given pixel bytes.
template <typename T>
TImageData Make(int32_t Width, int32_t Height, TImageFormat Format, std::initializer_list<T> Values) {
  TImageData img;
  // Any format, including indexed ones, whose palette the callers then fill by hand.
  EXPECT_TRUE(CreateImage(Width, Height, Format, img));
  // Fails the test when the initializer does not hold exactly the bytes the format needs. The copy
  // below is clamped to the smaller size, so a mismatch never writes past Bits.
  EXPECT_EQ(size_t(img.Size), Values.size() * sizeof(T));
  std::memcpy(img.Bits, Values.begin(), std::min(size_t(img.Size), Values.size() * sizeof(T)));
  return img;
}

// FloatBits and BitsFloat reinterpret through memcpy. This lets the tests check exact bit patterns
// such as -0 and NaN payloads, which == on floats cannot tell apart.
uint32_t FloatBits(float F) {
  uint32_t b;
  std::memcpy(&b, &F, 4);
  return b;
}
float BitsFloat(uint32_t B) {
  float f;
  std::memcpy(&f, &B, 4);
  return f;
}

// ---------------------------------------------------------------------------
// Half floats
// ---------------------------------------------------------------------------

TEST_F(ConversionTest, SingleToHalfEdgeRules) {
  // Each float is paired with the half that FloatToHalf must return. The rows cover zero, rounding
  // carries, overflow to infinity, the normal and subnormal limits and round-half-up.
  struct {
    float Value;
    uint16_t Half;
  } cases[] = {
      {0.0f, 0x0000},        {-0.0f, 0x0000},  // the sign of zero is not kept
      {1.0f, 0x3C00},        {-2.0f, 0xC000},          {0.5f, 0x3800},
      {1.9999f, 0x4000},  // rounding carries into the exponent
      {65504.0f, 0x7BFF},    {65520.0f, 0x7C00},       {-70000.0f, 0xFC00},
      {1e30f, 0x7C00},       {INFINITY, 0x7C00},       {-INFINITY, 0xFC00},
      {std::ldexp(1.0f, -14), 0x0400},                 // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},                 // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0001},                 // half of it rounds up
      {std::ldexp(1.0f, -26), 0x0000},                 // too small
      {-std::ldexp(1.0f, -26), 0x0000},                // too small: +0
      {-std::ldexp(3.0f, -24), 0x8003},                // negative subnormal keeps its sign
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400},  // subnormal rounding carries to normal
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},          // half-way rounds up (away from zero)
  };
  for (const auto& c : cases) {
    // Prints the input float when one case fails, so a failure names its row.
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(FloatToHalf(c.Value), c.Half);
  }
  // A quiet NaN keeps the top 10 mantissa bits shifted down by 13: 0x400000 >> 13 = 0x200, and
  // 0x7C00 | 0x200 = 0x7E00.
  EXPECT_EQ(FloatToHalf(BitsFloat(0x7FC00000)), 0x7E00);
  // Sign and payload survive. The mantissa 0x402000 >> 13 = 0x201, so the result is 0x8000 |
  // 0x7C00 | 0x201 = 0xFE01.
  EXPECT_EQ(FloatToHalf(BitsFloat(0xFFC02000)), 0xFE01);
  // A NaN with its payload only in the low bits stays a NaN, not infinity.
  EXPECT_EQ(FloatToHalf(BitsFloat(0x7F800001)), 0x7E00);
}

TEST_F(ConversionTest, HalfToSingleAndRoundTrip) {
  // 0x0001 is the smallest subnormal (2^-24), and 0x03FF is the largest (1023 x 2^-24).
  EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(HalfToFloat(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_EQ(HalfToFloat(0x0400), std::ldexp(1.0f, -14));
  EXPECT_EQ(HalfToFloat(0x3C00), 1.0f);
  EXPECT_EQ(HalfToFloat(0xC000), -2.0f);
  EXPECT_EQ(HalfToFloat(0x7BFF), 65504.0f);
  // The bits are compared because -0.0f == 0.0f would pass even if the sign were lost.
  EXPECT_EQ(FloatBits(HalfToFloat(0x8000)), 0x80000000u);
  EXPECT_EQ(FloatBits(HalfToFloat(0x7C00)), 0x7F800000u);
  EXPECT_EQ(FloatBits(HalfToFloat(0xFC00)), 0xFF800000u);
  // The half NaN payload 1 moves up 13 bits: 0x7F800000 | (1 << 13) = 0x7F802000.
  EXPECT_EQ(FloatBits(HalfToFloat(0x7C01)), 0x7F802000u);
  // Every half survives the trip through single precision, except -0.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // -0 is skipped because FloatToHalf drops the sign of zero, as the first test's table
    // requires. Its result is checked separately after the loop.
    if (h == 0x8000) continue;
    // ASSERT stops at the first bad half instead of reporting up to 65536 failures. NaN halves are
    // included, so their payloads must survive both directions.
    ASSERT_EQ(FloatToHalf(HalfToFloat(uint16_t(h))), h) << std::hex << h;
  }
  EXPECT_EQ(FloatToHalf(HalfToFloat(0x8000)), 0);
}

// ---------------------------------------------------------------------------
// The edge cases of the converter
// ---------------------------------------------------------------------------

TEST_F(ConversionTest, ColourToGrayAndBack) {
  // A8R8G8B8 bytes lie in memory as B, G, R, A, so this pixel is red 0x80, green 0x40, blue 0x20
  // and opaque.
  TOwned a(Make<uint8_t>(1, 1, fmtA8R8G8B8, {0x20, 0x40, 0x80, 0xFF}));
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtGray8));
  EXPECT_EQ(a.Image.Format, fmtGray8);
  // One byte per pixel remains after the conversion to Gray8.
  EXPECT_EQ(a.Image.Size, 1);
  EXPECT_EQ(a.Bytes()[0], 79);  // 0x80 x 0.299 + 0x40 x 0.587 + 0x20 x 0.114 = 79.488

  // Through 16 bits the same colour gives 79 too, but by another route:
  // lum(0x8080, 0x4040, 0x2020) = 20428.42 -> 20428, x 255 / 65535 = 79.49.
  TOwned b(Make<uint8_t>(1, 1, fmtA8R8G8B8, {0x20, 0x40, 0x80, 0x33}));
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtA16Gray16));
  // The alpha 0x33 widens by repeating the byte: 0x33 x 257 = 0x3333.
  EXPECT_EQ(b.At<uint16_t>(0), 20428);
  EXPECT_EQ(b.At<uint16_t>(1), 0x3333);
  // Narrowing 16 to 8 bits scales by 255 / 65535 and truncates: 20428 gives 79.49, so 79. The
  // alpha 0x3333 = 13107 gives exactly 51 = 0x33.
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtA8Gray8));
  EXPECT_EQ(b.Bytes()[0], 79);
  EXPECT_EQ(b.Bytes()[1], 0x33);

  // Ties of the luminance round to even.
  TOwned t(Make<uint8_t>(3, 1, fmtR8G8B8, {44, 1, 3, 16, 8, 20, 132, 3, 9}));
  // R8G8B8 bytes are B, G, R. For the first pixel, 3 x 0.299 + 1 x 0.587 + 44 x 0.114 = 6.5, a tie
  // that goes to the even 6.
  ASSERT_TRUE(ChangeImageFormat(t.Image, fmtGray8));
  EXPECT_EQ(t.Bytes()[0], 6);   // 6.5
  EXPECT_EQ(t.Bytes()[1], 12);  // 12.5
  EXPECT_EQ(t.Bytes()[2], 20);  // 19.5

  TOwned g(Make<uint8_t>(2, 1, fmtGray8, {0x42, 0xFF}));
  // The test expects fmtDefault to resolve to A8R8G8B8. A gray level becomes an opaque colour with
  // that level in each channel.
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtDefault));
  EXPECT_EQ(g.Image.Format, fmtA8R8G8B8);
  EXPECT_EQ(g.At<uint32_t>(0), 0xFF424242u);
  EXPECT_EQ(g.At<uint32_t>(1), 0xFFFFFFFFu);
}

TEST_F(ConversionTest, PackedAndPaletteColoursThroughSixteenBits) {
  // All fields of R5G6B5 at their maximum must widen to 255, with no loss at the top.
  TOwned w(Make<uint16_t>(1, 1, fmtR5G6B5, {0xFFFF}));
  ASSERT_TRUE(ChangeImageFormat(w.Image, fmtA8R8G8B8));
  EXPECT_EQ(w.At<uint32_t>(0), 0xFFFFFFFFu);  // full intensity stays full

  // Make leaves the image unowned so its palette can be filled and the image duplicated first.
  // Both conversions below then start from the same indexed data.
  TImageData idx = Make<uint8_t>(2, 1, fmtIndex8, {1, 0});
  idx.Palette[1] = Color32(255, 255, 255, 255);
  idx.Palette[0] = Color32(0x80, 0x12, 0x34, 0x56);
  TImageData copy;
  ASSERT_TRUE(DuplicateImage(idx, copy));
  // Ownership passes to the wrappers only after the copy exists.
  TOwned i1(idx), i2(copy);
  ASSERT_TRUE(ChangeImageFormat(i1.Image, fmtX8R8G8B8));
  // The X8R8G8B8 route widens each entry byte by shifting: 255 << 8 = 65280, and 65280 x 255 /
  // 65535 = 254.008 truncates to 254 in every byte. The converted image has no palette left.
  EXPECT_EQ(i1.At<uint32_t>(0), Color32(254, 254, 254, 254).Color);  // entry << 8, then x 255 / 65535
  EXPECT_EQ(i1.Image.Palette, nullptr);
  ASSERT_TRUE(ChangeImageFormat(i2.Image, fmtA8R8G8B8));
  // The A8R8G8B8 route instead copies the palette entries unchanged for both pixels.
  EXPECT_EQ(i2.At<uint32_t>(0), 0xFFFFFFFFu);  // copied exactly
  EXPECT_EQ(i2.At<uint32_t>(1), 0x80123456u);
}

// Every value of every packed format widens each field to 8 bits as peers
// do: 5 and 6-bit fields repeat their top bits below themselves, the other
// widths give the nearest 8-bit level; narrowing back gives the field again.
TEST_F(ConversionTest, PackedFieldsWidenToFullRange) {
  // Models the expected widening. For 5 bits, 31 gives (31 << 3) | (31 >> 2) = 255. For 6 bits, 63
  // gives 255. Other widths round V x 255 / max: 3-bit 5 gives 182, 2-bit 1 gives 85 and 1-bit 1
  // gives 255.
  auto widened = [](uint32_t V, int Bits) -> uint32_t {
    if (Bits == 5) return (V << 3) | (V >> 2);
    if (Bits == 6) return (V << 2) | (V >> 4);
    const uint32_t max = (1u << Bits) - 1;
    return uint32_t(std::lround(double(V) * 255.0 / max));
  };
  struct TCase {
    TImageFormat Format;
    int A, R, G, B;  // field widths from the top bit down
  };
  // The widths list alpha, red, green, blue from the top bit down. X formats give alpha the width
  // 0, so their unused top bits are ignored when fields are extracted.
  const TCase cases[] = {{fmtR3G3B2, 0, 3, 3, 2},   {fmtX5R1G1B1, 0, 1, 1, 1},  {fmtR5G6B5, 0, 5, 6, 5},
                         {fmtA1R5G5B5, 1, 5, 5, 5}, {fmtX1R5G5B5, 0, 5, 5, 5}, {fmtA4R4G4B4, 4, 4, 4, 4},
                         {fmtX4R4G4B4, 0, 4, 4, 4}};
  for (const TCase& c : cases) {
    const int bpp = FormatInfoTable[c.Format]->BytesPerPixel;
    // One row holds every possible pixel value once: 256 for 1-byte formats and 65536 for 2-byte
    // ones, with column v holding value v.
    const uint32_t values = bpp == 1 ? 256 : 65536;
    TImageData img;
    ASSERT_TRUE(CreateImage(int32_t(values), 1, c.Format, img));
    TOwned packed(img);
    for (uint32_t v = 0; v < values; ++v) {
      if (bpp == 1)
        static_cast<uint8_t*>(packed.Image.Bits)[v] = uint8_t(v);
      else
        static_cast<uint16_t*>(packed.Image.Bits)[v] = uint16_t(v);
    }
    // The packed original is kept so it can be widened to 16 bits later, independently of the
    // 8-bit round trip done on the copy.
    TImageData copy;
    ASSERT_TRUE(DuplicateImage(packed.Image, copy));
    TOwned argb(copy);
    ASSERT_TRUE(ChangeImageFormat(argb.Image, fmtA8R8G8B8));
    int mismatches = 0;
    // Reporting stops after five mismatches per format so one broken rule does not flood the log.
    for (uint32_t v = 0; v < values && mismatches < 5; ++v) {
      // Fields are cut from the low bits upward in the order blue, green, red, alpha. A format
      // without alpha expects opaque 255.
      const uint32_t b = v & ((1u << c.B) - 1), g = (v >> c.B) & ((1u << c.G) - 1),
                     r = (v >> (c.B + c.G)) & ((1u << c.R) - 1), a = c.A ? (v >> (c.B + c.G + c.R)) & ((1u << c.A) - 1) : 0;
      const uint32_t expected = (c.A ? widened(a, c.A) : 255) << 24 | widened(r, c.R) << 16 | widened(g, c.G) << 8 |
                                widened(b, c.B);
      if (argb.At<uint32_t>(v) != expected) {
        ++mismatches;
        ADD_FAILURE() << FormatDisplayName(c.Format) << " value " << v << ": " << std::hex << argb.At<uint32_t>(v)
                      << " expected " << expected;
      }
    }
    // The 8-bit levels narrow back to the fields they came from.
    ASSERT_TRUE(ChangeImageFormat(argb.Image, c.Format));
    // The mask keeps only real field bits. X1R5G5B5 gives 0x7FFF, so its X bit must come back as
    // 0, and X5R1G1B1 gives 7.
    const uint32_t used = (1u << (c.A + c.R + c.G + c.B)) - 1;
    for (uint32_t v = 0; v < values; ++v) {
      const uint32_t back = bpp == 1 ? argb.Bytes()[v] : argb.At<uint16_t>(v);
      ASSERT_EQ(back, v & used) << FormatDisplayName(c.Format);
    }
    // The widened levels are those of 16-bit channels as well.
    ASSERT_TRUE(ChangeImageFormat(packed.Image, fmtA16R16G16B16));
    // The last pixel holds every field at its maximum. A16R16G16B16 stores four words per pixel in
    // the order B, G, R, A, so word 2 is red and must reach 65535.
    const uint16_t top = packed.At<uint16_t>(int64_t(values - 1) * 4 + 2);
    EXPECT_EQ(top, 65535) << FormatDisplayName(c.Format);
  }
}

TEST_F(ConversionTest, GrayWidths) {
  TOwned a(Make<uint8_t>(1, 1, fmtGray8, {255}));
  // The test expects Gray8 to Gray16 to shift the level up by 8 (255 becomes 0xFF00). The next
  // case, to A16Gray16, expects 0xFFFF with an opaque alpha.
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtGray16));
  EXPECT_EQ(a.At<uint16_t>(0), 0xFF00);
  TOwned b(Make<uint8_t>(1, 1, fmtGray8, {255}));
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtA16Gray16));
  EXPECT_EQ(b.At<uint16_t>(0), 0xFFFF);
  EXPECT_EQ(b.At<uint16_t>(1), 0xFFFF);
  TOwned c(Make<uint16_t>(1, 1, fmtGray16, {0x1234}));
  // Widening Gray16 to Gray32 and Gray64 places the 16-bit level in the top bits with zeros below.
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtGray32));
  EXPECT_EQ(c.At<uint32_t>(0), 0x12340000u);
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtGray64));
  EXPECT_EQ(c.At<uint64_t>(0), 0x1234000000000000ull);
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtGray8));
  EXPECT_EQ(c.Bytes()[0], 0x12);  // Gray64 -> Gray8 through the gray reader: 0x1234 x 255 / 65535
  TOwned d(Make<uint64_t>(1, 1, fmtGray64, {0x0123456789ABCDEFull}));
  // Narrowing Gray64 to Gray16 keeps the top 16 bits, and Gray32 to Gray16 does the same.
  ASSERT_TRUE(ChangeImageFormat(d.Image, fmtGray16));
  EXPECT_EQ(d.At<uint16_t>(0), 0x0123);
  TOwned e(Make<uint32_t>(1, 1, fmtGray32, {0x89ABCDEFu}));
  ASSERT_TRUE(ChangeImageFormat(e.Image, fmtGray16));
  EXPECT_EQ(e.At<uint16_t>(0), 0x89AB);
  TOwned f(Make<uint16_t>(1, 1, fmtA16Gray16, {0xFFFF, 0x8000}));
  // The alpha 0x8000 x 255 / 65535 = 127.5 truncates to 127.
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtA8Gray8));
  EXPECT_EQ(f.Bytes()[0], 255);
  EXPECT_EQ(f.Bytes()[1], 127);
  TOwned g(Make<uint16_t>(2, 1, fmtGray16, {0x12FF, 0xFF00}));
  // Truncation, not rounding: 0x12FF = 4863, and 4863 x 255 / 65535 = 18.92 gives 0x12, where
  // rounding would give 0x13.
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtGray8));
  EXPECT_EQ(g.Bytes()[0], 0x12);
  EXPECT_EQ(g.Bytes()[1], 0xFF);
}

TEST_F(ConversionTest, XByteAndAlphaOfThirtyTwoBitColour) {
  TOwned a(Make<uint8_t>(1, 1, fmtA8R8G8B8, {1, 2, 3, 128}));
  // Going to X8R8G8B8 keeps the old alpha byte as the X byte; only reading an X format treats it
  // as opaque.
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtX8R8G8B8));
  EXPECT_EQ(a.At<uint32_t>(0), 0x80030201u);  // the alpha stays in the top byte
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtA8R8G8B8));
  EXPECT_EQ(a.At<uint32_t>(0), 0xFF030201u);  // X reads as opaque
  TOwned b(Make<uint8_t>(2, 1, fmtR8G8B8, {1, 2, 3, 4, 5, 6}));
  // R8G8B8 has no fourth byte, so the X byte is written as 0.
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtX8R8G8B8));
  EXPECT_EQ(b.At<uint32_t>(0), 0x00030201u);
  EXPECT_EQ(b.At<uint32_t>(1), 0x00060504u);
  TOwned c(Make<uint8_t>(2, 1, fmtR8G8B8, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtA8R8G8B8));
  EXPECT_EQ(c.At<uint32_t>(1), 0xFF060504u);
  // Dropping alpha returns exactly the six source bytes.
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtR8G8B8));
  EXPECT_EQ(c.Image.Size, 6);
  EXPECT_EQ(std::vector<uint8_t>(c.Bytes(), c.Bytes() + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  TOwned d(Make<uint8_t>(1, 1, fmtA8Gray8, {0x80, 0x40}));
  // An A8Gray8 pixel (gray 0x80, alpha 0x40) keeps its alpha in the X byte. Plain Gray8 below
  // gives an X byte of 0.
  ASSERT_TRUE(ChangeImageFormat(d.Image, fmtX8R8G8B8));
  EXPECT_EQ(d.At<uint32_t>(0), 0x40808080u);
  TOwned e(Make<uint8_t>(1, 1, fmtGray8, {0x80}));
  ASSERT_TRUE(ChangeImageFormat(e.Image, fmtX8R8G8B8));
  EXPECT_EQ(e.At<uint32_t>(0), 0x00808080u);
}

TEST_F(ConversionTest, FloatsOutsideTheUnitRange) {
  TOwned a(Make<float>(1, 1, fmtA32R32G32B32F, {1.5f, -0.2f, std::nanf(""), 0.5f}));
  // Float pixels are stored B, G, R, A. Values above 1 clamp to 255, and values below 0 or NaN
  // give 0.
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtA8R8G8B8));
  // B 1.5 -> 255, G -0.2 -> 0, R NaN -> 0, A 0.5 x 65535 = 32767.5 -> 32768 -> 127.
  EXPECT_EQ(a.At<uint32_t>(0), Color32(127, 0, 0, 255).Color);
  TOwned r(Make<float>(2, 1, fmtR32F, {0.5f, 7.0f}));
  ASSERT_TRUE(ChangeImageFormat(r.Image, fmtA8R8G8B8));
  // A single float channel is a gray level.
  EXPECT_EQ(r.At<uint32_t>(0), Color32(255, 127, 127, 127).Color);
  // 0.5 becomes 32767.5, then 32768, then 127. The value 7.0 clamps to full white.
  EXPECT_EQ(r.At<uint32_t>(1), Color32(255, 255, 255, 255).Color);
  // Only red (1.0) contributes to the luminance; blue -1 and green NaN count as 0. The alpha 2.0
  // clamps to 65535.
  TOwned g(Make<float>(1, 1, fmtA32R32G32B32F, {-1.0f, std::nanf(""), 1.0f, 2.0f}));
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtA16Gray16));
  EXPECT_EQ(g.At<uint16_t>(0), 19595);  // 0.299 x 65535 = 19594.96
  EXPECT_EQ(g.At<uint16_t>(1), 65535);
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtGray8));
  // 19595 x 255 / 65535 = 76.24 truncates to 76.
  EXPECT_EQ(g.Bytes()[0], 76);
  TOwned h(Make<uint16_t>(1, 1, fmtR16F, {0x3C00}));
  // A half 1.0 in R16F fills all three 16-bit channels with 65535, so it is read as gray.
  ASSERT_TRUE(ChangeImageFormat(h.Image, fmtR16G16B16));
  EXPECT_EQ(h.At<uint16_t>(0), 65535);
  EXPECT_EQ(h.At<uint16_t>(2), 65535);
}

// One-channel float maps are gray to every non-float format (BMP shows gray,
// PGM keeps the brightness instead of 0.299 of it) and stay as they are among
// the float formats.
TEST_F(ConversionTest, SingleFloatChannelIsGray) {
  const std::vector<float> values = {0.0f, 0.25f, 0.5f, 1.0f, 2.0f, -1.0f};
  // Through the 16-bit working colour (x 65535, rounded, then x 255 / 65535
  // truncated); colour reduction reads 8-bit colours (x 255, rounded).
  const uint8_t bytes[] = {0, 63, 127, 255, 255, 0};
  // Values 0.25 and 0.5 differ between the two routes: 0.25 x 255 = 63.75 rounds to 64, while the
  // 16-bit route gives 16384 x 255 / 65535 = 63.75, truncated to 63.
  const uint8_t reduced[] = {0, 64, 128, 255, 255, 0};
  // Every listed value is exact as a half, so R32F and R16F share the same expectations.
  for (TImageFormat src : {fmtR32F, fmtR16F}) {
    SCOPED_TRACE(FormatDisplayName(src));
    // A fresh image is built for each destination because ChangeImageFormat converts in place.
    auto make = [&] {
      TImageData img;
      EXPECT_TRUE(CreateImage(6, 1, src, img));
      for (size_t x = 0; x < values.size(); ++x) {
        if (src == fmtR32F)
          std::memcpy(static_cast<uint8_t*>(img.Bits) + 4 * x, &values[x], 4);
        else {
          uint16_t h = FloatToHalf(values[x]);
          std::memcpy(static_cast<uint8_t*>(img.Bits) + 2 * x, &h, 2);
        }
      }
      return img;
    };
    for (TImageFormat dst : {fmtA8R8G8B8, fmtR8G8B8, fmtX8R8G8B8, fmtGray8, fmtA16Gray16, fmtA16R16G16B16, fmtIndex8}) {
      SCOPED_TRACE(FormatDisplayName(dst));
      TOwned img(make());
      ASSERT_TRUE(ChangeImageFormat(img.Image, dst));
      for (int32_t x = 0; x < 6; ++x) {
        // ReadPixel32 reads any format back as an 8-bit colour, so equal R, G and B show the value
        // arrived as gray.
        TColor32Rec c = ReadPixel32(img.Image, x, 0);
        const uint8_t expected = dst == fmtIndex8 ? reduced[x] : bytes[x];
        EXPECT_EQ(c.R, expected) << x;
        EXPECT_EQ(c.G, expected) << x;
        EXPECT_EQ(c.B, expected) << x;
      }
    }
    TOwned img(make());
    ASSERT_TRUE(ChangeImageFormat(img.Image, fmtGray16));
    EXPECT_EQ(img.At<uint16_t>(1), 16384);  // 0.25 x 65535 = 16383.75
    EXPECT_EQ(img.At<uint16_t>(3), 65535);
  }
  // Among float formats the value is carried as red, and comes back exactly.
  TOwned f(Make<float>(6, 1, fmtR32F, {0.0f, 0.25f, 0.5f, 1.0f, 2.0f, -1.0f}));
  // A32B32G32R32F stores red first, so element 4 (pixel 1, red) holds 0.25 and element 6 (blue)
  // holds 0.
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtA32B32G32R32F));
  EXPECT_EQ(f.At<float>(4 * 1 + 0), 0.25f);
  EXPECT_EQ(f.At<float>(4 * 1 + 2), 0.0f);
  // Carried as red, the values return bit for bit, including 2.0 and -1.0 outside the unit range.
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtR32F));
  for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(f.At<float>(x), values[size_t(x)]) << x;
}

TEST_F(ConversionTest, FloatFormatsAmongThemselves) {
  TOwned r(Make<float>(1, 1, fmtR32F, {0.25f}));
  // Besides red in element 0, the missing channels become blue 0 and alpha 1.
  ASSERT_TRUE(ChangeImageFormat(r.Image, fmtA32B32G32R32F));
  EXPECT_EQ(r.At<float>(0), 0.25f);  // red first
  EXPECT_EQ(r.At<float>(2), 0.0f);
  EXPECT_EQ(r.At<float>(3), 1.0f);
  TOwned a(Make<float>(1, 1, fmtA32R32G32B32F, {1.9999f, 65520.0f, -0.0f, std::nanf("")}));
  // Each channel follows the FloatToHalf rules: 1.9999 carries to 0x4000, 65520 overflows to
  // 0x7C00, -0 loses its sign and a NaN becomes 0x7E00.
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtA16R16G16B16F));
  EXPECT_EQ(a.At<uint16_t>(0), 0x4000);
  EXPECT_EQ(a.At<uint16_t>(1), 0x7C00);
  EXPECT_EQ(a.At<uint16_t>(2), 0x0000);
  EXPECT_EQ(a.At<uint16_t>(3), 0x7E00);
  // Word 2 of A16R16G16B16F is red, which held -0 as 0x0000, so R32F reads 0.0.
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtR32F));
  EXPECT_EQ(a.At<float>(0), 0.0f);
}

TEST_F(ConversionTest, ChannelSourcesToEveryClass) {
  // Fields are cut by dropping low bits. For pixel 0, red 0xFF >> 3 = 31 gives 0x7C00, green 0x80
  // >> 3 = 16 gives 0x0200, blue 0x08 >> 3 = 1, and alpha's top bit gives 0x8000.
  TOwned p(Make<uint8_t>(2, 1, fmtA8R8G8B8, {0x08, 0x80, 0xFF, 0x80, 0x08, 0x80, 0xFF, 0x7F}));
  ASSERT_TRUE(ChangeImageFormat(p.Image, fmtA1R5G5B5));
  EXPECT_EQ(p.At<uint16_t>(0), 0x8000 | 0x7C00 | 0x0200 | 0x0001);
  EXPECT_EQ(p.At<uint16_t>(1), 0x7C00 | 0x0200 | 0x0001);  // alpha 0x7F has a top bit of 0
  TOwned q(Make<uint8_t>(1, 1, fmtA8R8G8B8, {0x08, 0x80, 0xFF, 0x80}));
  ASSERT_TRUE(ChangeImageFormat(q.Image, fmtR5G6B5));
  // In R5G6B5, red 31 << 11 = 0xF800, green 0x80 >> 2 = 32 gives 0x0400, and blue is 1. Their sum
  // is 0xFC01.
  EXPECT_EQ(q.At<uint16_t>(0), 0xFC01);

  TOwned a4(Make<uint16_t>(1, 1, fmtA4R4G4B4, {0x8F0F}));
  ASSERT_TRUE(ChangeImageFormat(a4.Image, fmtA8R8G8B8));
  // Color32 takes alpha, red, green, blue, matching the nibbles of 0x8F0F.
  EXPECT_EQ(a4.At<uint32_t>(0), Color32(136, 255, 0, 255).Color);  // 8 -> 0x88, 15 -> 0xFF

  TOwned w(Make<uint8_t>(1, 1, fmtR8G8B8, {1, 2, 3}));
  ASSERT_TRUE(ChangeImageFormat(w.Image, fmtA16R16G16B16));
  // Each byte widens by x 257 (0x01 to 0x0101) and alpha becomes 0xFFFF. The 64-bit word shows the
  // B, G, R, A word order.
  EXPECT_EQ(w.At<uint64_t>(0), 0xFFFF030302020101ull);
  // B16G16R16 stores red first, so word 0 now holds red 0x0303.
  ASSERT_TRUE(ChangeImageFormat(w.Image, fmtB16G16R16));
  EXPECT_EQ(w.At<uint16_t>(0), 0x0303);
  EXPECT_EQ(w.At<uint16_t>(2), 0x0101);

  TOwned s(Make<uint16_t>(1, 1, fmtB16G16R16, {0x1000, 0x2000, 0xFFFF}));
  ASSERT_TRUE(ChangeImageFormat(s.Image, fmtA8R8G8B8));
  // Red 0x1000 gives 4096 x 255 / 65535 = 15.94, so 15. Green 0x2000 gives 31.9, so 31.
  EXPECT_EQ(s.At<uint32_t>(0), Color32(255, 15, 31, 255).Color);

  TOwned g(Make<uint16_t>(1, 1, fmtR5G6B5, {0xFFFF}));
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtA16Gray16));
  EXPECT_EQ(g.At<uint16_t>(0), 65535);
  EXPECT_EQ(g.At<uint16_t>(1), 65535);
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtGray8));
  EXPECT_EQ(g.Bytes()[0], 255);

  TOwned f(Make<uint8_t>(1, 1, fmtA8R8G8B8, {64, 128, 0, 255}));
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtA32R32G32B32F));
  // An 8-bit channel becomes a float through its 16-bit level: byte x 257 x OneDiv16Bit. Index 0
  // is blue.
  EXPECT_EQ(f.At<float>(0), float(64 * 257) * OneDiv16Bit);
  EXPECT_EQ(f.At<float>(1), float(128 * 257) * OneDiv16Bit);
  EXPECT_EQ(f.At<float>(2), 0.0f);
  EXPECT_EQ(f.At<float>(3), 65535.0f * OneDiv16Bit);
  TOwned h(Make<uint16_t>(1, 1, fmtR16G16B16, {0xFFFF, 0, 0x8000}));
  ASSERT_TRUE(ChangeImageFormat(h.Image, fmtR32F));
  // The expected float is the third word scaled by OneDiv16Bit, not a luminance of the three
  // words.
  EXPECT_EQ(h.At<float>(0), float(0x8000) * OneDiv16Bit);

  // Colour reduction keeps every colour of an image with few colours.
  const uint32_t colours[3] = {0xFF102030, 0x80FFFFFF, 0x00000000};
  TImageData img;
  ASSERT_TRUE(CreateImage(4, 4, fmtA8R8G8B8, img));
  TOwned c(img);
  // The index (i x 7) mod 3 cycles through all three colours over the 16 pixels.
  for (int i = 0; i < 16; ++i) static_cast<uint32_t*>(c.Image.Bits)[i] = colours[(i * 7) % 3];
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtIndex8));
  ASSERT_NE(c.Image.Palette, nullptr);
  EXPECT_EQ(c.Image.Size, 16);
  // Every pixel's palette entry must equal its original colour exactly.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c.Image.Palette[c.Bytes()[i]].Color, colours[(i * 7) % 3]) << i;
}

TEST_F(ConversionTest, GraySourcesToEveryClass) {
  TOwned a(Make<uint16_t>(3, 1, fmtGray16, {0x8000, 0xFFFF, 0x00FF}));
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtIndex8));
  // The expected indices are the high bytes of the levels: 0x8000 gives 0x80 and 0x00FF gives 0.
  EXPECT_EQ(a.Bytes()[0], 0x80);
  EXPECT_EQ(a.Bytes()[1], 0xFF);
  EXPECT_EQ(a.Bytes()[2], 0x00);
  // The palette is the full opaque gray ramp, so index i means level i.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(a.Image.Palette[i].Color, Color32(255, i, i, i).Color);
  TOwned b(Make<uint8_t>(3, 1, fmtGray8, {0, 77, 255}));
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtIndex8));
  EXPECT_EQ(b.Bytes()[1], 77);
  // 77 is 0x4D, so entry 77 is opaque 0x4D gray.
  EXPECT_EQ(b.Image.Palette[77].Color, 0xFF4D4D4Du);

  TOwned f(Make<uint8_t>(1, 1, fmtA8Gray8, {0x80, 0x40}));
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtA16R16G16B16F));
  // Gray 0x80 becomes 0x8080 / 65535 as a half in words 0 to 2, and alpha 0x40 becomes 0x4040 /
  // 65535 in word 3.
  EXPECT_EQ(f.At<uint16_t>(0), FloatToHalf(float(0x8080) * OneDiv16Bit));
  EXPECT_EQ(f.At<uint16_t>(2), f.At<uint16_t>(0));
  EXPECT_EQ(f.At<uint16_t>(3), FloatToHalf(float(0x4040) * OneDiv16Bit));
  TOwned g(Make<uint16_t>(1, 1, fmtGray16, {0xFFFF}));
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtA32R32G32B32F));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.At<float>(i), 65535.0f * OneDiv16Bit);

  TOwned c(Make<uint16_t>(1, 1, fmtGray16, {0xFFFF}));
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtR5G6B5));
  EXPECT_EQ(c.At<uint16_t>(0), 0xFFFF);
  TOwned d(Make<uint8_t>(1, 1, fmtGray8, {0x80}));
  // Gray 0x80 widens to 0x8080 in every colour word, and alpha becomes 0xFFFF.
  ASSERT_TRUE(ChangeImageFormat(d.Image, fmtA16R16G16B16));
  EXPECT_EQ(d.At<uint64_t>(0), 0xFFFF808080808080ull);
}

TEST_F(ConversionTest, IndexedSourcesToEveryClass) {
  // Builds a one-pixel image pointing at entry 9 of a palette whose other entries are left as
  // created.
  auto make = [](TColor32Rec Entry) {
    TImageData img = Make<uint8_t>(1, 1, fmtIndex8, {9});
    img.Palette[9] = Entry;
    return img;
  };
  const TColor32Rec entry = Color32(255, 0x80, 0x40, 0x20);
  // Each target gets its own image because every conversion replaces the record in place.
  TOwned g8(make(entry)), g16(make(entry)), ag(make(entry)), f(make(entry)), w(make(entry)), rgb(make(entry));
  ASSERT_TRUE(ChangeImageFormat(g8.Image, fmtGray8));
  EXPECT_EQ(g8.Bytes()[0], 79);
  ASSERT_TRUE(ChangeImageFormat(g16.Image, fmtGray16));
  // The 8-bit luminance 79 widened by x 257 gives 20303.
  EXPECT_EQ(g16.At<uint16_t>(0), 79 * 257);
  ASSERT_TRUE(ChangeImageFormat(ag.Image, fmtA8Gray8));
  EXPECT_EQ(ag.Bytes()[0], 79);
  EXPECT_EQ(ag.Bytes()[1], 254);  // alpha 255 << 8 = 65280 -> 254
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtA32B32G32R32F));
  // From a palette entry the float scale is OneDiv8Bit (byte / 255), not the 16-bit scale used for
  // A8R8G8B8 sources.
  EXPECT_EQ(f.At<float>(0), float(0x80) * OneDiv8Bit);
  EXPECT_EQ(f.At<float>(2), float(0x20) * OneDiv8Bit);
  EXPECT_EQ(f.At<float>(3), 255.0f * OneDiv8Bit);
  ASSERT_TRUE(ChangeImageFormat(w.Image, fmtR16G16B16));
  // To R16G16B16 the entry bytes are shifted, not multiplied by 257: blue 0x20 becomes 0x2000 in
  // word 0, and red 0x80 becomes 0x8000 in word 2.
  EXPECT_EQ(w.At<uint16_t>(0), 0x2000);
  EXPECT_EQ(w.At<uint16_t>(2), 0x8000);
  ASSERT_TRUE(ChangeImageFormat(rgb.Image, fmtR8G8B8));
  EXPECT_EQ(rgb.Bytes()[0], 0x20);
  EXPECT_EQ(rgb.Bytes()[2], 0x80);

  // An all-zero palette converts to transparent black everywhere.
  for (TImageFormat target : {fmtA8R8G8B8, fmtR8G8B8, fmtGray8, fmtA32R32G32B32F, fmtA16Gray16}) {
    SCOPED_TRACE(FormatDisplayName(target));
    // The palette is left as CreateImage produced it. The test expects it all zero, so both
    // indices, 3 and 200, must read as zero in every channel, alpha included.
    TOwned z(Make<uint8_t>(2, 1, fmtIndex8, {3, 200}));
    ASSERT_TRUE(ChangeImageFormat(z.Image, target));
    // Every byte is checked, which covers float targets too, since 0.0f is four zero bytes.
    for (int i = 0; i < z.Image.Size; ++i) EXPECT_EQ(z.Bytes()[i], 0) << i;
  }
}

TEST_F(ConversionTest, RedBlueSwappedPartners) {
  TOwned a(Make<uint16_t>(2, 1, fmtA16R16G16B16, {1, 2, 3, 4, 5, 6, 7, 8}));
  // Records the buffer to show the swap reuses it instead of allocating.
  void* bits = a.Image.Bits;
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtA16B16G16R16));
  EXPECT_EQ(a.Image.Format, fmtA16B16G16R16);
  EXPECT_EQ(a.Image.Bits, bits);  // in place
  // Per pixel, words 0 and 2 trade places while green and alpha stay: {1,2,3,4} becomes {3,2,1,4}.
  const uint16_t swapped[8] = {3, 2, 1, 4, 7, 6, 5, 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.At<uint16_t>(i), swapped[i]);
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtA16R16G16B16));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.At<uint16_t>(i), i + 1);
  // Half floats are exchanged as words too, so even -0 and NaN payloads stay.
  TOwned h(Make<uint16_t>(1, 1, fmtA16R16G16B16F, {0x8000, 0x7C01, 0x3C00, 0xFFFF}));
  // Input words {0x8000, 0x7C01, 0x3C00, 0xFFFF} swap 0 and 2 to {0x3C00, 0x7C01, 0x8000, 0xFFFF}.
  // This is the 64-bit value read back little-endian.
  ASSERT_TRUE(ChangeImageFormat(h.Image, fmtA16B16G16R16F));
  EXPECT_EQ(h.At<uint64_t>(0), 0xFFFF80007C013C00ull);
  TOwned f(Make<float>(1, 1, fmtA32R32G32B32F, {1.0f, 2.0f, 3.0f, 4.0f}));
  ASSERT_TRUE(ChangeImageFormat(f.Image, fmtA32B32G32R32F));
  EXPECT_EQ(f.At<float>(0), 3.0f);
  EXPECT_EQ(f.At<float>(2), 1.0f);
  TOwned r(Make<uint16_t>(1, 1, fmtB16G16R16, {1, 2, 3}));
  // Three-word formats swap word 0 and word 2 as well.
  ASSERT_TRUE(ChangeImageFormat(r.Image, fmtR16G16B16));
  EXPECT_EQ(r.At<uint16_t>(0), 3);
}

// ---------------------------------------------------------------------------
// Fast paths against the per-pixel rules
// ---------------------------------------------------------------------------

std::vector<TImageFormat> PlainFormats() {
  // Collects every format whose info is not flagged IsSpecial.
  std::vector<TImageFormat> formats;
  for (TImageFormat f : AllImageFormats)
    if (!FormatInfoTable[f]->IsSpecial) formats.push_back(f);
  return formats;
}

// Converts two duplicates of Source, one through ChangeImageFormat and one through
// ChangeImageFormatGeneric. Their format, size, width, every byte, and the presence and content of
// a palette must all match. Source itself is never converted.
void ExpectSameConversion(const TImageData& Source, TImageFormat Target) {
  TImageData fast, generic;
  ASSERT_TRUE(DuplicateImage(Source, fast));
  ASSERT_TRUE(DuplicateImage(Source, generic));
  TOwned f(fast), g(generic);
  ASSERT_TRUE(ChangeImageFormat(f.Image, Target));
  ASSERT_TRUE(ChangeImageFormatGeneric(g.Image, Target));
  ASSERT_EQ(f.Image.Format, g.Image.Format);
  ASSERT_EQ(f.Image.Size, g.Image.Size);
  ASSERT_EQ(f.Image.Width, Source.Width);
  for (int32_t i = 0; i < f.Image.Size; ++i)
    ASSERT_EQ(f.Bytes()[i], g.Bytes()[i]) << "byte " << i << " of " << FormatDisplayName(Source.Format) << " -> "
                                          << FormatDisplayName(Target);
  ASSERT_EQ(f.Image.Palette == nullptr, g.Image.Palette == nullptr);
  if (f.Image.Palette) {
    // All 256 four-byte entries are compared.
    ASSERT_EQ(std::memcmp(f.Image.Palette, g.Image.Palette, 256 * 4), 0);
  }
}

TEST_F(ConversionTest, FastPathsGiveTheBytesOfThePerPixelRules) {
  // The seed rises per source format, so each gets different yet repeatable random content.
  uint32_t seed = 1;
  for (TImageFormat src : PlainFormats()) {
    // Random bytes: every byte value, NaN and infinite floats, random palettes.
    TOwned image(TestSupport::RandomImage(67, 41, src, seed++));
    // Every ordered pair is tried, including each format to itself.
    for (TImageFormat dst : PlainFormats()) ExpectSameConversion(image.Image, dst);
  }
}

TEST_F(ConversionTest, LargeTwoByteImagesGiveTheBytesOfThePerPixelRules) {
  // Large enough for the table of all 65536 results of a 2-byte format.
  uint32_t seed = 100;
  for (TImageFormat src : {fmtA8Gray8, fmtGray16, fmtR5G6B5, fmtA1R5G5B5, fmtA4R4G4B4, fmtX1R5G5B5, fmtX4R4G4B4,
                           fmtR16F}) {
    // 512 x 513 = 262656 pixels, well over the 65536 distinct values of a 2-byte pixel.
    TOwned image(TestSupport::RandomImage(512, 513, src, seed++));
    for (TImageFormat dst : {fmtA8R8G8B8, fmtR8G8B8, fmtX8R8G8B8, fmtGray8, fmtA16Gray16, fmtR5G6B5,
                             fmtA16B16G16R16, fmtA32B32G32R32F, fmtA16R16G16B16F, fmtIndex8})
      ExpectSameConversion(image.Image, dst);
  }
}

TEST_F(ConversionTest, EveryColourToGrayMatchesTheRule) {
  // All 2^24 colours, through the luminance tables of the fast paths and
  // through the extended-precision rule.
  TImageData img;
  // 4096 x 4096 = 2^24 pixels, one for each 24-bit colour.
  ASSERT_TRUE(CreateImage(4096, 4096, fmtX8R8G8B8, img));
  TOwned all(img);
  auto* p = static_cast<uint32_t*>(all.Image.Bits);
  // The low 24 bits are the colour i. The top byte takes varying values from i x 37, so both paths
  // see X bytes that change from pixel to pixel.
  for (uint32_t i = 0; i < (1u << 24); ++i) p[i] = i | ((i * 37) << 24);
  ExpectSameConversion(all.Image, fmtGray8);
  ExpectSameConversion(all.Image, fmtA8Gray8);
}

// ---------------------------------------------------------------------------
// Block-compressed formats
// ---------------------------------------------------------------------------

TImageData Solid(int32_t Width, int32_t Height, TImageFormat Format, uint32_t Value) {
  TImageData img;
  EXPECT_TRUE(CreateImage(Width, Height, Format, img));
  // Each pixel gets the low BytesPerPixel bytes of Value in little-endian order, so Gray8 with
  // 0x80 writes the byte 0x80.
  const int bpp = FormatInfoTable[Format]->BytesPerPixel;
  for (int64_t i = 0; i < int64_t(Width) * Height; ++i)
    std::memcpy(static_cast<uint8_t*>(img.Bits) + i * bpp, &Value, size_t(bpp));
  return img;
}

TEST_F(ConversionTest, BlockFormatsFitSizesAndRoundTrip) {
  TOwned a(Solid(6, 6, fmtA8R8G8B8, 0xFFFF0000u));
  // 6 x 6 is padded to whole 4 x 4 blocks, giving 8 x 8 and four blocks of 16 bytes, 64 in all.
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtDXT3));
  EXPECT_EQ(a.Image.Width, 8);
  EXPECT_EQ(a.Image.Height, 8);
  EXPECT_EQ(a.Image.Size, 64);
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtA8R8G8B8));
  // Decoding keeps the padded 8 x 8 size, and every pixel, padding included, comes back pure red.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(a.At<uint32_t>(i), 0xFFFF0000u) << i;

  TOwned b(Solid(5, 3, fmtA8R8G8B8, 0xFF0000FFu));
  // 5 x 3 pads to 8 x 4, which is two blocks of 8 bytes each.
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtDXT1));
  EXPECT_EQ(b.Image.Width, 8);
  EXPECT_EQ(b.Image.Height, 4);
  EXPECT_EQ(b.Image.Size, 16);
  void* bits = b.Image.Bits;
  // Converting to the current format must return true without touching the buffer.
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtDXT1));  // nothing to do
  EXPECT_EQ(b.Image.Bits, bits);
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtDXT5));  // decoded and encoded again
  EXPECT_EQ(b.Image.Size, 32);
  ASSERT_TRUE(ChangeImageFormat(b.Image, fmtR8G8B8));
  // The decoded size is 8 x 4 pixels of three bytes each, 96 bytes.
  EXPECT_EQ(b.Image.Size, 8 * 4 * 3);
  // Byte 0 is blue and byte 2 is red, so each pixel must read blue 0xFF and red 0. Green is not
  // checked.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(b.Bytes()[i * 3] | (b.Bytes()[i * 3 + 2] << 8), 0x00FF) << i;

  TOwned g(Solid(4, 4, fmtGray8, 0x80));
  // A 4 x 4 gray image fits one 8-byte block.
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtATI1N));
  EXPECT_EQ(g.Image.Size, 8);
  ASSERT_TRUE(ChangeImageFormat(g.Image, fmtGray16));
  // The decoded 0x80 widens to Gray16 by the 8-bit shift, giving 0x8000.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(g.At<uint16_t>(i), 0x8000) << i;

  TOwned c(Solid(4, 4, fmtA8R8G8B8, 0xFF808080u));
  // One 4 x 4 block is 4 bytes.
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtBTC));  // through Gray8
  EXPECT_EQ(c.Image.Size, 4);
  ASSERT_TRUE(ChangeImageFormat(c.Image, fmtGray8));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(c.Bytes()[i], 0x80) << i;
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(ConversionTest, InvalidArguments) {
  TOwned a(Make<uint8_t>(1, 1, fmtGray8, {5}));
  void* bits = a.Image.Bits;
  // Format values the assertion rejects throw EAssertionFailed and leave the buffer and the format
  // as they were.
  EXPECT_THROW(ChangeImageFormat(a.Image, TImageFormat(2)), EAssertionFailed);
  EXPECT_THROW(ChangeImageFormat(a.Image, TImageFormat(226)), EAssertionFailed);
  EXPECT_EQ(a.Image.Bits, bits);
  EXPECT_EQ(a.Image.Format, fmtGray8);

  TImageData broken = a.Image;
  // The record shares a's bits but claims a size the format rules out. It is refused with false,
  // and the bits are neither replaced nor released.
  broken.Size = 2;  // does not match the format
  EXPECT_FALSE(ChangeImageFormat(broken, fmtA8R8G8B8));
  EXPECT_EQ(broken.Bits, bits);
  TImageData empty;
  // A default record is refused with false rather than thrown on.
  EXPECT_FALSE(ChangeImageFormat(empty, fmtA8R8G8B8));
  // Same-format conversion succeeds without reallocating.
  EXPECT_TRUE(ChangeImageFormat(a.Image, fmtGray8));
  EXPECT_EQ(a.Image.Bits, bits);
}

// A record that claims Width x Height pixels but holds only a few bytes: the
// conversions below must refuse it before touching or allocating anything.
TImageData Claimed(int32_t Width, int32_t Height, TImageFormat Format) {
  TImageData img;
  img.Width = Width;
  img.Height = Height;
  img.Format = Format;
  // Size is what the format really needs, so the record passes validity checks. Yet only 16 bytes
  // exist, so any pass that read the pixels would run past the buffer.
  img.Size = int32_t(ImageBytesFor(Format, Width, Height));
  img.Bits = AllocMem(16);
  return img;
}

void ExpectRefusedIntact(TImageData& Image, TImageFormat Target) {
  // A snapshot of the whole record, used to prove afterwards that no field, pointer included,
  // changed.
  const TImageData before = Image;
  try {
    // Returning normally is itself a failure. The refusal must arrive as an EImagingError.
    ChangeImageFormat(Image, Target);
    ADD_FAILURE() << "conversion to " << FormatDisplayName(Target) << " succeeded";
  } catch (const EImagingError& e) {
    const std::string msg = e.what();
    const std::string head = "Error while converting image to format \"" + FormatDisplayName(Target) + "\". Image @";
    // rfind with position 0 is a prefix test: the message must start with the named target and the
    // image marker.
    EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
    EXPECT_NE(msg.find(" Exception Message: "), std::string::npos) << msg;
  }
  // Bitwise comparison of the record catches a replaced Bits pointer or changed dimensions even
  // when the bytes behind it are unchanged.
  EXPECT_EQ(std::memcmp(&before, &Image, sizeof Image), 0);
}

TEST_F(ConversionTest, ResultsTooLargeForAnImageAreRefused) {
  // 40000 x 30000 = 1.2e9 still fits the int32 Size. Targets of 4 or 16 bytes per pixel reach
  // 4.8e9 or 1.92e10, beyond it.
  TImageData gray = Claimed(40000, 30000, fmtGray8);  // 1.2 GB: a valid size
  ASSERT_TRUE(IsValidImage(gray));
  ExpectRefusedIntact(gray, fmtA32R32G32B32F);  // 19.2 GB
  ExpectRefusedIntact(gray, fmtA8R8G8B8);       // 4.8 GB
  ExpectRefusedIntact(gray, fmtDXT1);
  // These records are not wrapped in TOwned, so only the 16-byte buffer is freed by hand.
  FreeMem(gray.Bits);

  // At half a byte per pixel, 40000 x 40000 takes 8e8 bytes. The test expects refusal for all
  // three targets, including Gray8 (1.6e9 bytes), which is below the int32 limit.
  TImageData dxt = Claimed(40000, 40000, fmtDXT1);  // 800 MB compressed, 6.4 GB decoded
  ASSERT_TRUE(IsValidImage(dxt));
  ExpectRefusedIntact(dxt, fmtA8R8G8B8);
  ExpectRefusedIntact(dxt, fmtDXT5);
  ExpectRefusedIntact(dxt, fmtGray8);
  FreeMem(dxt.Bits);
}

TEST_F(ConversionTest, FailureOnTheWayToABlockFormatLeavesTheImage) {
  TOwned a(Make<uint8_t>(5, 1, fmtIndex8, {1, 2, 3, 4, 5}));
  TColor32Rec* palette = a.Image.Palette;
  a.Image.Palette = nullptr;  // an indexed image without its palette cannot be read
  // Both a block target and a plain target must be refused with the record left intact.
  ExpectRefusedIntact(a.Image, fmtDXT1);
  ExpectRefusedIntact(a.Image, fmtA8R8G8B8);
  try {
    ChangeImageFormat(a.Image, fmtDXT5);
  } catch (const EImagingError& e) {
    // The exception text must name the missing palette after the standard prefix.
    EXPECT_NE(std::string(e.what()).find("Exception Message: The indexed image has no palette."), std::string::npos)
        << e.what();
  }
  // The palette is restored so the conversion can succeed and TOwned releases it. A width of 5
  // then pads to 8.
  a.Image.Palette = palette;
  ASSERT_TRUE(ChangeImageFormat(a.Image, fmtDXT1));
  EXPECT_EQ(a.Image.Width, 8);
}

}  // namespace

// A cancel set for this thread ends conversions and colour reduction between
// slices, with the image left as it was; without a flag nothing changes.
TEST_F(ConversionTest, CancelEndsLongConversions) {
  // The flag starts set, so the first conversion of each round must be cancelled.
  std::atomic<bool> cancel{true};
  for (TImageFormat dst : {fmtR8G8B8, fmtA16R16G16B16, fmtIndex8, fmtDXT1}) {
    SCOPED_TRACE(FormatDisplayName(dst));
    // 1024 x 1100 pixels is large enough for the work to be split into slices, between which the
    // flag is checked.
    TOwned img(TestSupport::RandomImage(1024, 1100, fmtA8R8G8B8, 9));
    // A copy of the source bytes proves the cancelled conversion left the pixels untouched.
    std::vector<uint8_t> before(img.Bytes(), img.Bytes() + img.Image.Size);
    SetCancelFlag(&cancel);
    try {
      ChangeImageFormat(img.Image, dst);
      ADD_FAILURE() << "not cancelled";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Exception Message: Operation cancelled"), std::string::npos) << e.what();
    }
    // The flag is cleared before the checks so nothing else on this thread is cancelled.
    SetCancelFlag(nullptr);
    EXPECT_EQ(img.Image.Format, fmtA8R8G8B8);
    EXPECT_EQ(std::vector<uint8_t>(img.Bytes(), img.Bytes() + img.Image.Size), before);
    cancel = false;
    // A flag that is installed but false must let the same conversion finish.
    SetCancelFlag(&cancel);
    EXPECT_TRUE(ChangeImageFormat(img.Image, dst));
    SetCancelFlag(nullptr);
    // The flag is set again for the next destination.
    cancel = true;
  }
}

// Rows converted a band at a time, and a converted copy, give exactly the
// bytes of converting the whole image in place; the source stays as it was.
TEST_F(ConversionTest, RowsAndCopiesConvertAsTheWholeImage) {
  // Each pair must pass CanConvertRows. The list includes the identity Gray8 to Gray8.
  const struct {
    TImageFormat From, To;
  } pairs[] = {{fmtA8R8G8B8, fmtR8G8B8},        {fmtR8G8B8, fmtX8R8G8B8},       {fmtGray8, fmtX8R8G8B8},
               {fmtIndex8, fmtA8R8G8B8},        {fmtIndex8, fmtGray16},         {fmtR5G6B5, fmtA16R16G16B16},
               {fmtA16R16G16B16, fmtA16B16G16R16}, {fmtA8R8G8B8, fmtA32B32G32R32F}, {fmtR16F, fmtA8Gray8},
               {fmtA16Gray16, fmtR32F},         {fmtA32R32G32B32F, fmtA16R16G16B16F}, {fmtGray8, fmtGray8}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(FormatDisplayName(p.From)) + " to " + FormatDisplayName(p.To));
    ASSERT_TRUE(CanConvertRows(p.From, p.To));
    TOwned source(TestSupport::RandomImage(37, 11, p.From, 9));
    TOwned whole, copy;
    // The in-place conversion of a duplicate is the reference both other routes must match.
    ASSERT_TRUE(DuplicateImage(source.Image, whole.Image));
    ASSERT_TRUE(ChangeImageFormat(whole.Image, p.To));
    const std::vector<uint8_t> before(source.Bytes(), source.Bytes() + source.Image.Size);
    // ConvertImageCopy must produce the reference bytes while the source keeps the bytes saved
    // just before.
    ASSERT_TRUE(ConvertImageCopy(source.Image, p.To, copy.Image));
    ASSERT_EQ(copy.Image.Format, p.To);
    EXPECT_EQ(std::memcmp(copy.Bytes(), whole.Bytes(), size_t(whole.Image.Size)), 0);
    // Bands of 4, 4 and 3 rows into memory that held other bytes.
    std::vector<uint8_t> rows(size_t(whole.Image.Size), 0xA5);
    // Row length in the target format, for example 37 x 3 = 111 bytes for R8G8B8.
    const size_t rowBytes = size_t(whole.Image.Size / whole.Image.Height);
    // Bands start at rows 0, 4 and 8 and cover 4, 4 and 3 rows, 11 in all.
    for (int32_t y = 0; y < 11; y += 4)
      ConvertImageRows(source.Image, y, std::min(4, 11 - y), p.To, rows.data() + size_t(y) * rowBytes);
    EXPECT_EQ(std::memcmp(rows.data(), whole.Bytes(), rows.size()), 0);
    EXPECT_EQ(std::memcmp(before.data(), source.Bytes(), before.size()), 0);
  }
  // Colour reduction and block compression look at the whole image.
  EXPECT_FALSE(CanConvertRows(fmtA8R8G8B8, fmtIndex8));
  EXPECT_FALSE(CanConvertRows(fmtA8R8G8B8, fmtDXT1));
  EXPECT_FALSE(CanConvertRows(fmtDXT5, fmtA8R8G8B8));
  TImageData none;
  // ResetImage gives an empty record, which ConvertImageCopy must refuse with false.
  ResetImage(none);
  TImageData target;
  EXPECT_FALSE(ConvertImageCopy(none, fmtR8G8B8, target));
}
