// The TIFF LZW coder against libtiff's own: the same bytes for strips of
// every kind of content (including the clears of a full table and of a
// falling ratio), however the strip is handed over, and in the files the
// TIFF handler writes.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstring>
#include <functional>
#include <random>

#include "ImagingLzw.h"
#include "ImagingTiff.h"
#include "TestSupport.h"

using namespace Imaging;

namespace {

// libtiff's LZW coding of one strip of Data (one row of that many gray
// bytes).
std::vector<uint8_t> LibtiffLzw(const std::vector<uint8_t>& Data) {
  TestSupport::TempDir dir;
  const std::string file = dir.File("strip.tif");
  TIFF* out = TIFFOpen(file.c_str(), "w");
  if (!out) return {};
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, uint32_t(Data.size()));
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1u);
  const bool written = TIFFWriteEncodedStrip(out, 0, const_cast<uint8_t*>(Data.data()), tmsize_t(Data.size())) > 0;
  TIFFClose(out);
  if (!written) return {};
  TIFF* in = TIFFOpen(file.c_str(), "r");
  if (!in) return {};
  uint64_t* counts = nullptr;
  std::vector<uint8_t> raw;
  if (TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts) {
    raw.resize(size_t(counts[0]));
    if (TIFFReadRawStrip(in, 0, raw.data(), tmsize_t(raw.size())) != tmsize_t(raw.size())) raw.clear();
  }
  TIFFClose(in);
  return raw;
}

std::vector<uint8_t> Filled(size_t Size, const std::function<uint8_t(size_t)>& At) {
  std::vector<uint8_t> v(Size);
  for (size_t i = 0; i < Size; ++i) v[i] = At(i);
  return v;
}

}  // namespace

TEST(Lzw, StripsAreCodedAsLibtiffCodesThem) {
  std::mt19937 rng(11);
  auto noise = [&](int Levels) { return [&rng, Levels](size_t) { return uint8_t(rng() % uint32_t(Levels)); }; };
  struct Case {
    const char* Name;
    std::vector<uint8_t> Data;
  } cases[] = {
      {"one byte", {42}},
      {"two bytes", {0, 255}},
      {"a run of 300", std::vector<uint8_t>(300, 9)},
      // The table fills many times over.
      {"noise", Filled(60000, noise(256))},
      {"four levels", Filled(200000, noise(4))},
      // Checked every 10000 bytes, a falling ratio clears the table.
      {"smooth then noise", Filled(120000, [&](size_t i) { return i < 40000 ? uint8_t(i / 500) : uint8_t(rng()); })},
      {"blocks", Filled(400000, [&](size_t i) { return (i / 25000) % 2 ? uint8_t(rng()) : uint8_t(i / 777); })},
      {"gradient", Filled(100000, [](size_t i) { return uint8_t((i / 3) ^ (i >> 9)); })},
      // Long codes of one value; past 8 MiB the ratio is figured another way.
      {"9 MiB of zeros", std::vector<uint8_t>(size_t(9) << 20, 0)},
  };
  TLzwEncoder encoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> expected = LibtiffLzw(c.Data);
    ASSERT_FALSE(expected.empty());
    std::vector<uint8_t> ours;
    encoder.Encode(c.Data.data(), c.Data.size(), ours);
    ASSERT_EQ(ours.size(), expected.size());
    EXPECT_TRUE(ours == expected);

    // Handed over in pieces of odd sizes, the coding is the same.
    for (size_t piece : {size_t(1), size_t(7), size_t(4093), size_t(65536)}) {
      if (piece > c.Data.size() * 2) continue;
      std::vector<uint8_t> parts(TLzwEncoder::AddBound(c.Data.size()) + TLzwEncoder::FinishBound);
      size_t n = 0;
      encoder.Begin();
      for (size_t at = 0; at < c.Data.size(); at += piece)
        n += encoder.Add(c.Data.data() + at, std::min(piece, c.Data.size() - at), parts.data() + n);
      n += encoder.Finish(parts.data() + n);
      parts.resize(n);
      EXPECT_TRUE(parts == expected) << "pieces of " << piece;
    }
  }
}

// A TIFF LZW file of our handler: its strip is libtiff's coding of the
// rows it holds (in file sample order), and the pixels come back.
TEST(Lzw, HandlerStripsMatchLibtiffsCoding) {
  TestSupport::InitCore();
  OptionStack().Push();
  SetImagingOption(OptTiffCompression, 1);
  std::mt19937 rng(5);
  TestSupport::TempDir dir;
  // Large enough for several bands and blocks of coded data.
  for (TImageFormat format : {fmtR8G8B8, fmtA8Gray8, fmtR16G16B16}) {
    SCOPED_TRACE(FormatDisplayName(format));
    TImageData image;
    ASSERT_TRUE(CreateImage(1500, 900, format, image));
    auto* p = static_cast<uint8_t*>(image.Bits);
    for (int64_t i = 0; i < image.Size; ++i) p[i] = uint8_t(i % 5000 < 2500 ? rng() : i / 7000);
    const std::string file = dir.File("lzw.tif");
    TDynImageDataArray images{image};
    ASSERT_TRUE(FindHandlerByExtension("tif")->SaveToFile(file, images, true));

    TIFF* in = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(in, nullptr);
    uint16_t compression = 0;
    TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, COMPRESSION_LZW);
    ASSERT_EQ(TIFFNumberOfStrips(in), 1u);
    uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts));
    std::vector<uint8_t> raw(static_cast<size_t>(counts[0]));
    std::vector<uint8_t> rows(static_cast<size_t>(TIFFStripSize(in)));
    ASSERT_EQ(TIFFReadRawStrip(in, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
    ASSERT_EQ(TIFFReadEncodedStrip(in, 0, rows.data(), tmsize_t(rows.size())), tmsize_t(rows.size()));
    TIFFClose(in);
    ASSERT_EQ(rows.size(), size_t(image.Size));
    EXPECT_TRUE(raw == LibtiffLzw(rows));

    TDynImageDataArray back;
    ASSERT_TRUE(FindHandlerByExtension("tif")->LoadFromFile(file, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Format, format);
    EXPECT_EQ(std::memcmp(back[0].Bits, image.Bits, size_t(image.Size)), 0);
    ReleaseImageArray(back);
    ReleaseImage(image);
  }
  OptionStack().Pop();
}
