// Conversions by rows: which inputs and outputs go that way, the bytes they
// give (those of a whole-image load and save, and cjpeg's), and their
// failures (the load's or the save's message, a cancel between bands).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Imaging.h"
#include "TestSupport.h"

using namespace Imaging;
namespace fs = std::filesystem;

namespace {

std::string Bytes(const fs::path& Path) {
  std::vector<uint8_t> b = TestSupport::ReadFileBytes(Path);
  return std::string(b.begin(), b.end());
}

// A map with a header of the caller's and Samples samples of a smooth
// pattern (values up to MaxVal).
void WriteMap(const fs::path& Path, const std::string& Header, size_t Samples, int MaxVal = 255) {
  std::string data = Header;
  for (size_t i = 0; i < Samples; ++i) data += char((i * 7 + i / 97 * 3) % size_t(MaxVal + 1));
  TestSupport::WriteFileBytes(Path, std::vector<uint8_t>(data.begin(), data.end()));
}

// What a whole-image load and save of In give as Out.
std::string WholeImageBytes(const fs::path& In, const fs::path& Out) {
  TImageData image;
  ResetImage(image);
  EXPECT_TRUE(ReadImageFile(In.string(), image));
  EXPECT_TRUE(WriteImageFile(Out.string(), image));
  ReleaseImage(image);
  return Bytes(Out);
}

class RowConversion : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::InitCore();
    SetImagingOption(OptJpegQuality, 85);
  }
  void TearDown() override {
    SetImagingOption(OptJpegQuality, 90);
    SetImagingOption(OptResizeMode, rmNone);
    SetImagingOption(OptLoadOverrideFormat, 0);
    SetCancelFlag(nullptr);
  }
  fs::path File(const std::string& Name) const { return Dir.Path() / Name; }
  TestSupport::TempDir Dir;
};

}  // namespace

TEST_F(RowConversion, RawEightBitMapsToJpegGiveTheBytesOfAWholeImageSave) {
  struct TCase {
    const char* Name;
    std::string Header;
    size_t Samples;
    int MaxVal;
  } cases[] = {
      {"rgb.ppm", "P6\n61 37\n255\n", 61 * 37 * 3, 255},
      {"gray.pgm", "P5 61 37 255 ", 61 * 37, 255},
      {"scaled.ppm", "P6\n# made by hand\n40 33\n100\n", 40 * 33 * 3, 100},
      {"rgb.pam", "P7\nWIDTH 45\nHEIGHT 19\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 45 * 19 * 3, 255},
      {"gray.pam", "P7\nWIDTH 45\nHEIGHT 19\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", 45 * 19, 255},
      // A band and one row more: the last call takes what is left.
      {"tall.ppm", "P6 5 17 255\n", 5 * 17 * 3, 255},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteMap(File(c.Name), c.Header, c.Samples, c.MaxVal);
    const std::string whole = WholeImageBytes(File(c.Name), File(std::string(c.Name) + ".whole.jpg"));
    auto rows = TRowConversion::Prepare(File(c.Name).string(), File("rows.jpg").string());
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Run());
    EXPECT_EQ(Bytes(File("rows.jpg")), whole);
  }
}

TEST_F(RowConversion, PpmAndPgmGiveCjpegsBytes) {
  REQUIRE_PROGRAM("cjpeg");
  WriteMap(File("peer.ppm"), "P6\n123 77\n255\n", size_t(123 * 77 * 3));
  WriteMap(File("peer.pgm"), "P5\n123 77\n255\n", size_t(123 * 77));
  struct TCase {
    const char* Name;
    int32_t Quality, Progressive, Subsampling;
    const char* Peer;
  } cases[] = {
      {"peer.ppm", 85, 0, jsYCbCr420, "-quality 85"},
      {"peer.pgm", 85, 0, jsYCbCr420, "-quality 85"},
      {"peer.ppm", 60, 1, jsYCbCr420, "-quality 60 -progressive"},
      {"peer.ppm", 95, 0, jsYCbCr444, "-quality 95 -sample 1x1"},
      {"peer.ppm", 100, 0, jsYCbCr422, "-quality 100 -sample 2x1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + c.Peer);
    SetImagingOption(OptJpegQuality, c.Quality);
    SetImagingOption(OptJpegProgressive, c.Progressive);
    SetImagingOption(OptJpegSubsampling, c.Subsampling);
    auto rows = TRowConversion::Prepare(File(c.Name).string(), File("ours.jpg").string());
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Run());
    ASSERT_EQ(TestSupport::RunCommand(std::string("cjpeg ") + c.Peer + " -outfile '" + File("peer.jpg").string() +
                                      "' '" + File(c.Name).string() + "'"),
              0);
    EXPECT_EQ(Bytes(File("ours.jpg")), Bytes(File("peer.jpg")));
  }
  SetImagingOption(OptJpegProgressive, 0);
  SetImagingOption(OptJpegSubsampling, jsYCbCr420);
}

// Everything that is not a raw 8-bit gray or colour map, every output that
// does not take rows, and every option that changes the picture go the
// whole-image way.
TEST_F(RowConversion, WhatCannotGoByRowsIsLeftToTheWholeImagePath) {
  WriteMap(File("a.ppm"), "P6 8 8 255\n", 8 * 8 * 3);
  WriteMap(File("deep.ppm"), "P6 8 8 65535\n", 8 * 8 * 3 * 2);
  WriteMap(File("alpha.pam"), "P7\nWIDTH 8\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 8 * 8 * 4);
  WriteMap(File("bits.pbm"), "P4 8 8\n", 8);
  TestSupport::WriteFileBytes(File("plain.ppm"), {'P', '3', ' ', '1', ' ', '1', ' ', '2', '5', '5', ' ', '1', ' ',
                                                  '2', ' ', '3', '\n'});
  WriteMap(File("short.ppm"), "P6 8 8 255\n", 8 * 8 * 3 - 1);
  TImageData image = TestSupport::RandomImage(8, 8, fmtR8G8B8, 3);
  ASSERT_TRUE(WriteImageFile(File("a.png").string(), image));
  ReleaseImage(image);
  struct TCase {
    const char* In;
    const char* Out;
    int32_t Option, Value;
  } cases[] = {
      {"deep.ppm", "o.jpg", 0, 0},     {"alpha.pam", "o.jpg", 0, 0}, {"bits.pbm", "o.jpg", 0, 0},
      {"plain.ppm", "o.jpg", 0, 0},    {"short.ppm", "o.jpg", 0, 0}, {"a.png", "o.jpg", 0, 0},
      {"missing.ppm", "o.jpg", 0, 0},  {"a.ppm", "o.gif", 0, 0},     {"a.ppm", "o.bmp", 0, 0},
      {"a.ppm", "o.jpg", OptResizeMode, rmPercent},
      {"a.ppm", "o.jpg", OptLoadOverrideFormat, fmtA8R8G8B8},
      {"a.ppm", "o.jpg", OptSaveOverrideFormat, fmtR8G8B8},
      // Above the pixel limit: the whole-image load refuses it with its message.
      {"a.ppm", "o.jpg", OptMaxPixels, 63},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.In) + " -> " + c.Out + " option " + std::to_string(c.Option));
    const int32_t before = c.Option ? GetImagingOption(c.Option) : 0;
    if (c.Option) SetImagingOption(c.Option, c.Value);
    EXPECT_EQ(TRowConversion::Prepare(File(c.In).string(), File(c.Out).string()), nullptr);
    if (c.Option) SetImagingOption(c.Option, before);
  }
  EXPECT_FALSE(fs::exists(File("o.jpg")));
  // The same map with nothing in the way does go by rows.
  EXPECT_NE(TRowConversion::Prepare(File("a.ppm").string(), File("o.jpg").string()), nullptr);
}

// Data that ends while the rows are read (the file cut after the header was
// checked) fails with the message of a load of the file, its cause the read
// that failed.
TEST_F(RowConversion, InputCutShortMidWayFailsWithTheLoadsMessage) {
  WriteMap(File("cut.ppm"), "P6\n300 200\n255\n", 300 * 200 * 3);
  auto rows = TRowConversion::Prepare(File("cut.ppm").string(), File("cut.jpg").string());
  ASSERT_NE(rows, nullptr);
  fs::resize_file(File("cut.ppm"), 15 + 300 * 3 * 100);
  try {
    rows->Run();
    ADD_FAILURE() << "a cut input was converted";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), ("Error while loading images from file \"" + File("cut.ppm").string() +
                            "\" (file format: ppm). Exception Message: TBufferedStream.ReadBuffer: read failed")
                               .c_str());
  }
}

// A cancel set while the rows come ends the save before the next band is
// read, with the save's message.
TEST_F(RowConversion, CancelEndsTheSaveBetweenBands) {
  struct TCountingRows : TRowReader {
    std::atomic<bool>* Cancel = nullptr;
    int32_t Calls = 0;
    void ReadRows(uint8_t* Rows, int32_t Count) override {
      std::memset(Rows, 0x55, size_t(Count) * size_t(Width) * 3);
      if (++Calls == 2) Cancel->store(true);
    }
  };
  std::atomic<bool> cancel{false};
  TCountingRows rows;
  rows.Width = 64;
  rows.Height = 160;
  rows.Format = fmtR8G8B8;
  rows.RedFirst = true;
  rows.Cancel = &cancel;
  TImageFileFormat* jpeg = FindHandlerByExtension("jpg");
  ASSERT_TRUE(jpeg->AcceptsRows(fmtR8G8B8, true));
  ASSERT_FALSE(jpeg->AcceptsRows(fmtGray8, true));
  ASSERT_FALSE(jpeg->AcceptsRows(fmtA8R8G8B8, false));
  std::vector<uint8_t> out(1 << 20);
  TMemoryIOState state;
  InitMemoryIOState(out.data(), int32_t(out.size()), state);
  UseMemoryIO();
  TIOFunctions io = CurrentIOTable();
  THandle handle = io.OpenWrite(&state);
  SetCancelFlag(&cancel);
  try {
    jpeg->WriteRows(handle, rows);
    ADD_FAILURE() << "the save was not cancelled";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("Operation cancelled"), std::string::npos) << e.what();
  }
  io.Close(handle);
  EXPECT_EQ(rows.Calls, 2);
}
