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

// Runs a conversion whose input map was cut short after Prepare: it must
// fail with the message a load of that map gives.
void ExpectCutMapFailure(TRowConversion& Rows, const fs::path& Input) {
  try {
    Rows.Run();
    ADD_FAILURE() << "a cut input was converted";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), ("Error while loading images from file \"" + Input.string() +
                            "\" (file format: ppm). Exception Message: TBufferedStream.ReadBuffer: read failed")
                               .c_str());
  }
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
      {"missing.ppm", "o.jpg", 0, 0},  {"a.ppm", "o.gif", 0, 0},     {"a.ppm", "o.xpm", 0, 0},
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
  ExpectCutMapFailure(*rows, File("cut.ppm"));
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

// Every writer that takes colour rows in file order stops at a cancel
// between bands: it asks for no band after the one during which the cancel
// came, however it holds or codes the rows, and says so.
TEST_F(RowConversion, EveryRowWriterStopsAtACancelBetweenBands) {
  struct TCountingRows : TRowReader {
    std::atomic<bool>* Cancel = nullptr;
    int32_t Calls = 0, Rows = 0;
    void ReadRows(uint8_t* Out, int32_t Count) override {
      for (int32_t i = 0; i < Count * Width * 3; ++i) Out[i] = uint8_t((Rows * 7 + i * 13) >> 3);
      Rows += Count;
      if (++Calls == 2) Cancel->store(true);
    }
  };
  int32_t writers = 0;
  for (int32_t i = 0; i < HandlerCount(); ++i) {
    TImageFileFormat* handler = HandlerAtIndex(i);
    if (!handler->CanSave() || !handler->WritesRows() || !handler->AcceptsRows(fmtR8G8B8, true)) continue;
    const std::string ext = handler->Extensions()[0];
    SCOPED_TRACE(ext);
    ++writers;
    std::atomic<bool> cancel{false};
    TCountingRows rows;
    rows.Width = 2000;
    rows.Height = 2000;
    rows.Format = fmtR8G8B8;
    rows.RedFirst = true;
    rows.Cancel = &cancel;
    UseFileIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenWrite(File("cancelled." + ext).string().c_str());
    ASSERT_NE(handle, nullptr);
    SetCancelFlag(&cancel);
    try {
      handler->WriteRows(handle, rows);
      ADD_FAILURE() << "the save was not cancelled";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Operation cancelled"), std::string::npos) << e.what();
    }
    SetCancelFlag(nullptr);
    io.Close(handle);
    EXPECT_EQ(rows.Calls, 2);
    EXPECT_LT(rows.Rows, rows.Height);
  }
  EXPECT_GE(writers, 14);
}

namespace {

// A JPEG written by our own writer from a random picture, with the
// options and metadata given.
void WriteJpeg(const fs::path& Path, int32_t Width, int32_t Height, TImageFormat Format, int32_t Progressive,
               int32_t Subsampling, const TImageMetadata* Metadata = nullptr) {
  SetImagingOption(OptJpegProgressive, Progressive);
  SetImagingOption(OptJpegSubsampling, Subsampling);
  TImageData image = TestSupport::RandomImage(Width, Height, Format, uint32_t(Width + Height));
  TMetadataScope scope;
  scope.Save = Metadata;
  EXPECT_TRUE(WriteImageFile(Path.string(), image));
  ReleaseImage(image);
  SetImagingOption(OptJpegProgressive, 0);
  SetImagingOption(OptJpegSubsampling, jsYCbCr420);
}

std::string ExifWithOrientation(int Orientation) {
  const char exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, char(Orientation), 0, 0, 0, 0, 0, 0, 0};
  return std::string(exif, sizeof exif);
}

}  // namespace

// A JPEG read by rows, in bands of any size, gives exactly the pixels of a
// whole load (colour in the file's R, G, B order).
TEST_F(RowConversion, JpegRowsAreThePixelsOfAWholeLoad) {
  struct TCase {
    const char* Name;
    int32_t Width, Height;
    TImageFormat Format;
    int32_t Progressive, Subsampling, Band;
  } cases[] = {
      {"base.jpg", 61, 43, fmtR8G8B8, 0, jsYCbCr420, 7},  {"prog.jpg", 61, 43, fmtR8G8B8, 1, jsYCbCr420, 43},
      {"gray.jpg", 35, 70, fmtGray8, 0, jsYCbCr420, 1},   {"s444.jpg", 40, 33, fmtR8G8B8, 0, jsYCbCr444, 16},
      {"s422.jpg", 17, 90, fmtR8G8B8, 1, jsYCbCr422, 33},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteJpeg(File(c.Name), c.Width, c.Height, c.Format, c.Progressive, c.Subsampling);
    TImageData whole;
    ResetImage(whole);
    ASSERT_TRUE(ReadImageFile(File(c.Name).string(), whole));
    TImageFileFormat* jpeg = FindHandlerByExtension("jpg");
    UseFileIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenRead(File(c.Name).string().c_str());
    std::unique_ptr<TRowReader> rows = jpeg->OpenRowReader(handle);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->Width, whole.Width);
    EXPECT_EQ(rows->Height, whole.Height);
    EXPECT_EQ(rows->Format, whole.Format);
    const size_t channels = whole.Format == fmtGray8 ? 1 : 3;
    EXPECT_EQ(rows->RedFirst, channels == 3);
    std::vector<uint8_t> got(size_t(whole.Width) * size_t(whole.Height) * channels);
    for (int32_t y = 0; y < whole.Height; y += c.Band)
      rows->ReadRows(got.data() + size_t(y) * size_t(whole.Width) * channels, std::min(c.Band, whole.Height - y));
    const auto* want = static_cast<const uint8_t*>(whole.Bits);
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); i += channels)
      for (size_t k = 0; k < channels; ++k) differing += got[i + k] != want[i + (channels == 3 ? 2 - k : k)];
    EXPECT_EQ(differing, 0u);
    rows.reset();
    io.Close(handle);
    ReleaseImage(whole);
  }
}

// Under a metadata scope (as a conversion job reads its inputs), a JPEG goes
// by rows only when the job would not change the picture between load and
// save: not when it is turned upright from its EXIF orientation, not for
// CMYK, not above the pixel limit, not for an output that takes no rows. The
// scope then holds the file's metadata.
TEST_F(RowConversion, WhichJpegsGoByRowsUnderAMetadataScope) {
  TImageMetadata upright, turned;
  upright.Exif = ExifWithOrientation(1);
  upright.Xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  turned.Exif = ExifWithOrientation(6);
  WriteJpeg(File("plain.jpg"), 30, 20, fmtR8G8B8, 0, jsYCbCr420);
  WriteJpeg(File("upright.jpg"), 30, 20, fmtR8G8B8, 1, jsYCbCr420, &upright);
  WriteJpeg(File("turned.jpg"), 30, 20, fmtR8G8B8, 0, jsYCbCr420, &turned);
  const bool haveCmyk = TestSupport::HaveProgram("convert") &&
                        TestSupport::RunCommand("convert '" + File("plain.jpg").string() + "' -colorspace CMYK '" +
                                                File("cmyk.jpg").string() + "'") == 0;
  struct TCase {
    const char* In;
    const char* Out;
    int32_t Option, Value;
    bool ByRows;
  } cases[] = {
      {"plain.jpg", "o.tif", 0, 0, true},
      {"plain.jpg", "o.jpg", 0, 0, true},
      {"upright.jpg", "o.tif", 0, 0, true},
      {"turned.jpg", "o.tif", 0, 0, false},
      {"turned.jpg", "o.jpg", 0, 0, false},
      // Kept as stored, with its orientation tag, when the user says so.
      {"turned.jpg", "o.tif", OptAutoOrient, 0, true},
      {"cmyk.jpg", "o.tif", 0, 0, false},
      {"plain.jpg", "o.png", 0, 0, true},
      {"plain.jpg", "o.gif", 0, 0, false},
      {"plain.jpg", "o.tif", OptMaxPixels, 599, false},
      {"plain.jpg", "o.tif", OptResizeMode, rmPercent, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.In) + " -> " + c.Out + " option " + std::to_string(c.Option));
    if (std::string(c.In) == "cmyk.jpg" && !haveCmyk) {
      std::printf("ImageMagick's convert is not installed (scripts/setup.sh): no CMYK case\n");
      continue;
    }
    const int32_t before = c.Option ? GetImagingOption(c.Option) : 0;
    if (c.Option) SetImagingOption(c.Option, c.Value);
    TMetadataScope scope;
    std::unique_ptr<TRowConversion> rows = TRowConversion::Prepare(File(c.In).string(), File(c.Out).string());
    if (c.Option) SetImagingOption(c.Option, before);
    EXPECT_EQ(rows != nullptr, c.ByRows);
    if (std::string(c.In) == "upright.jpg") {
      EXPECT_EQ(scope.Loaded.Exif, upright.Exif);
      EXPECT_EQ(scope.Loaded.Xmp, upright.Xmp);
    }
  }
}

// A writer that stops early (here: a TIFF whose output cannot be written)
// stops the reader ahead of it; a reader that fails far into a large input
// reaches the writer with the load's message, after the rows before it.
TEST_F(RowConversion, AFailureOnEitherSideOfTheReadAheadEndsTheConversion) {
  const int32_t w = 700, h = 2000;
  WriteMap(File("big.ppm"), "P6\n700 2000\n255\n", size_t(w) * h * 3);
  const int32_t compression = GetImagingOption(OptTiffCompression);
  for (const auto& [out, tiffCompression] : {std::pair{"cut.jpg", 1}, std::pair{"cut.tif", 1}, std::pair{"cut.tif", 3}}) {
    SCOPED_TRACE(std::string(out) + " " + std::to_string(tiffCompression));
    SetImagingOption(OptTiffCompression, tiffCompression);
    auto rows = TRowConversion::Prepare(File("big.ppm").string(), File(out).string());
    ASSERT_NE(rows, nullptr);
    fs::resize_file(File("big.ppm"), 17 + size_t(w) * 3 * 1300);
    ExpectCutMapFailure(*rows, File("big.ppm"));
    fs::resize_file(File("big.ppm"), 17 + size_t(w) * h * 3);
  }
  SetImagingOption(OptTiffCompression, compression);
  auto rows = TRowConversion::Prepare(File("big.ppm").string(), (Dir.Path() / "none" / "o.tif").string());
  ASSERT_NE(rows, nullptr);
  try {
    rows->Run();
    ADD_FAILURE() << "an output in a missing folder was written";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("Error while saving images to file"), std::string::npos) << e.what();
  }
}

// A map of several bands, read ahead on a second thread and (for Deflate)
// taken strip by strip by the threads that deflate them, gives the bytes of
// a whole-image save for every compression of TIFF and for JPEG.
TEST_F(RowConversion, LargeMapsGiveTheWholeImageBytesThroughTheReadAhead) {
  WriteMap(File("big.ppm"), "P6\n700 2000\n255\n", size_t(700) * 2000 * 3);
  WriteMap(File("big.pgm"), "P5\n1500 1500\n255\n", size_t(1500) * 1500);
  struct TCase {
    const char* In;
    const char* Out;
    int32_t Compression;
  } cases[] = {{"big.ppm", "o.tif", 0}, {"big.ppm", "o.tif", 1}, {"big.ppm", "o.tif", 2}, {"big.ppm", "o.tif", 3},
               {"big.ppm", "o.tif", 4}, {"big.pgm", "o.tif", 3}, {"big.pgm", "o.tif", 1}, {"big.ppm", "o.jpg", 0}};
  const int32_t before = GetImagingOption(OptTiffCompression);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.In) + " -> " + c.Out + " compression " + std::to_string(c.Compression));
    SetImagingOption(OptTiffCompression, c.Compression);
    const std::string whole = WholeImageBytes(File(c.In), File(std::string("whole-") + c.Out));
    auto rows = TRowConversion::Prepare(File(c.In).string(), File(c.Out).string());
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Run());
    EXPECT_TRUE(Bytes(File(c.Out)) == whole);
  }
  SetImagingOption(OptTiffCompression, before);
}

// Every JPEG of the corpus that goes by rows gives the TIFF a whole load and
// save give (real files: progressive, restart markers, odd sampling, damaged
// entropy data the decoder resynchronises after).
TEST_F(RowConversion, CorpusJpegsGiveTheWholeImageTiff) {
  if (!TestSupport::HaveCorpus()) GTEST_SKIP() << "the corpus folder (../shared/corpus) is absent";
  int32_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(TestSupport::CorpusDir())) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".jpg" && ext != ".jpeg") || entry.file_size() > (4u << 20)) continue;
    SCOPED_TRACE(entry.path().string());
    auto rows = TRowConversion::Prepare(entry.path().string(), File("rows.tif").string());
    if (!rows) continue;
    bool written = false;
    try {
      written = rows->Run();
    } catch (const EImagingError&) {
    }
    rows.reset();
    TImageData image;
    ResetImage(image);
    bool loaded = false;
    try {
      loaded = ReadImageFile(entry.path().string(), image);
    } catch (const EImagingError&) {
    }
    EXPECT_EQ(written, loaded);
    if (loaded) {
      EXPECT_TRUE(WriteImageFile(File("whole.tif").string(), image));
      EXPECT_TRUE(Bytes(File("rows.tif")) == Bytes(File("whole.tif")));
      ++compared;
    }
    ReleaseImage(image);
  }
  EXPECT_GT(compared, 10);
}

namespace {

// Rows of a picture held in memory, handed over in bands of uneven size.
class TMemoryRows : public TRowReader {
public:
  TMemoryRows(const std::vector<uint8_t>& Bytes, int32_t W, int32_t H, TImageFormat F, bool Red) : FBytes(Bytes) {
    Width = W;
    Height = H;
    Format = F;
    RedFirst = Red;
  }
  void ReadRows(uint8_t* Rows, int32_t Count) override {
    const size_t n = size_t(Count) * FBytes.size() / size_t(Height);
    ASSERT_LE(FAt + n, FBytes.size());
    std::memcpy(Rows, FBytes.data() + FAt, n);
    FAt += n;
  }

private:
  const std::vector<uint8_t>& FBytes;
  size_t FAt = 0;
};

// What Handler's WriteRows writes to Path; false when it refused.
bool WriteRowsToFile(TImageFileFormat* Handler, TRowReader& Rows, const fs::path& Path) {
  UseFileIO();
  TIOFunctions io = CurrentIOTable();
  THandle handle = io.OpenWrite(Path.string().c_str());
  bool written = false;
  try {
    written = Handler->WriteRows(handle, Rows);
  } catch (...) {
    io.Close(handle);
    throw;
  }
  io.Close(handle);
  return written;
}

struct TWriterOptions {
  const char* Ext;
  int32_t Option1, Value1, Option2, Value2;
};

// Every option of the row writers that changes their bytes.
const TWriterOptions WriterOptions[] = {
    {"png", OptPngCompressLevel, 0, OptPngPreFilter, 5}, {"png", OptPngCompressLevel, 1, OptPngPreFilter, 0},
    {"png", OptPngCompressLevel, 6, OptPngPreFilter, 6}, {"png", OptPngCompressLevel, 9, OptPngPreFilter, 4},
    {"png", OptPngCompressLevel, 5, OptPngPreFilter, 1}, {"png", OptPngCompressLevel, 3, OptPngPreFilter, 2},
    {"png", OptPngCompressLevel, 2, OptPngPreFilter, 3}, {"png", OptPngCompressLevel, 0, OptPngPreFilter, 6},
    {"pgm", OptPgmSaveBinary, 1, 0, 0},                  {"pgm", OptPgmSaveBinary, 0, 0, 0},
    {"ppm", OptPpmSaveBinary, 1, 0, 0},                  {"ppm", OptPpmSaveBinary, 0, 0, 0},
    {"pam", 0, 0, 0, 0},                                 {"pfm", 0, 0, 0, 0},
    {"bmp", 0, 0, 0, 0},                                 {"tga", OptTargaRLE, 0, 0, 0},
    {"tga", OptTargaRLE, 1, 0, 0},                       {"qoi", 0, 0, 0, 0},
    {"jng", OptJngQuality, 90, OptJngProgressive, 0},    {"jng", OptJngQuality, 60, OptJngProgressive, 1},
    {"psd", OptPsdSaveAsLayer, 0, 0, 0},                 {"psd", OptPsdSaveAsLayer, 1, 0, 0},
    {"img", 0, 0, 0, 0},                                 {"cif", 0, 0, 0, 0},
    {"ico", OptSamplingFilter, 1, 0, 0},                 {"ico", OptSamplingFilter, 6, 0, 0},
};

class TOptionsSet {
public:
  explicit TOptionsSet(const TWriterOptions& O) : FO(O) {
    for (int k = 0; k < 2; ++k)
      if (const int32_t id = k ? O.Option2 : O.Option1) {
        FBefore[k] = GetImagingOption(id);
        SetImagingOption(id, k ? O.Value2 : O.Value1);
      }
  }
  ~TOptionsSet() {
    if (FO.Option1) SetImagingOption(FO.Option1, FBefore[0]);
    if (FO.Option2) SetImagingOption(FO.Option2, FBefore[1]);
  }

private:
  const TWriterOptions& FO;
  int32_t FBefore[2] = {0, 0};
};

std::string Describe(const TWriterOptions& O) {
  return std::string(O.Ext) + " " + std::to_string(O.Option1) + "=" + std::to_string(O.Value1) + " " +
         std::to_string(O.Option2) + "=" + std::to_string(O.Value2);
}

}  // namespace

// Maps of every kind a row source gives, to every writer that takes rows at
// each of its options: the bytes of a whole-image load and save. The large
// map spans several deflate pieces of a PNG.
TEST_F(RowConversion, MapsToRowWritersGiveTheBytesOfAWholeImageSave) {
  struct TInput {
    const char* Name;
    std::string Header;
    size_t Samples;
    int MaxVal;
    bool Gray, Alpha;
  } inputs[] = {
      {"rgb.ppm", "P6\n61 37\n255\n", 61 * 37 * 3, 255, false, false},
      {"gray.pgm", "P5 61 37 255 ", 61 * 37, 255, true, false},
      {"scaled.ppm", "P6\n40 33\n100\n", 40 * 33 * 3, 100, false, false},
      {"rgb.pam", "P7\nWIDTH 45\nHEIGHT 19\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 45 * 19 * 3, 255, false, false},
      {"gray.pam", "P7\nWIDTH 45\nHEIGHT 19\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", 45 * 19, 255, true, false},
      {"one.pgm", "P5 1 1 255\n", 1, 255, true, false},
      {"large.ppm", "P6 1000 1500 255\n", 1000 * 1500 * 3, 255, false, false},
      {"rgba.pam", "P7\nWIDTH 45\nHEIGHT 19\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 45 * 19 * 4, 255, false, true},
      {"graya.pam", "P7\nWIDTH 45\nHEIGHT 19\nDEPTH 2\nMAXVAL 100\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", 45 * 19 * 2, 100,
       true, true},
  };
  for (const TInput& in : inputs) WriteMap(File(in.Name), in.Header, in.Samples, in.MaxVal);
  for (const TWriterOptions& o : WriterOptions) {
    const TOptionsSet set(o);
    for (const TInput& in : inputs) {
      if (std::string(in.Name) == "large.ppm" && o.Value1 != 6 && o.Value1 != 0 && std::string(o.Ext) != "psd") continue;
      SCOPED_TRACE(Describe(o) + " " + in.Name);
      const std::string out = std::string("out.") + o.Ext;
      const std::string whole = WholeImageBytes(File(in.Name), File("whole." + std::string(o.Ext)));
      auto rows = TRowConversion::Prepare(File(in.Name).string(), File(out).string());
      // Gray bitmaps get a colour table made from the whole image; alpha
      // goes by rows only into formats that keep it.
      const bool keepsAlpha = std::string(o.Ext) == "png" || std::string(o.Ext) == "pam" || std::string(o.Ext) == "qoi" ||
                              std::string(o.Ext) == "psd";
      if ((std::string(o.Ext) == "bmp" && in.Gray) || (in.Alpha && !keepsAlpha)) {
        EXPECT_EQ(rows, nullptr);
        continue;
      }
      ASSERT_NE(rows, nullptr);
      ASSERT_TRUE(rows->Run());
      EXPECT_EQ(Bytes(File(out)), whole);
    }
  }
}

// Rows in both sample orders, with and without alpha, straight into each
// writer: the bytes of a save of the same image (the metadata a PNG carries
// too), or a refusal before anything is written.
TEST_F(RowConversion, RowWritersTakeEachRowFormatOrRefuseIt) {
  TImageMetadata metadata;
  metadata.Exif = std::string("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
  metadata.Xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  TMetadataScope scope;
  scope.Save = &metadata;
  struct TRowCase {
    TImageFormat Format;
    bool RedFirst;
  } rowCases[] = {{fmtGray8, false}, {fmtGray8, true}, {fmtR8G8B8, true}, {fmtR8G8B8, false},
                  {fmtA8R8G8B8, true}, {fmtA8R8G8B8, false}, {fmtGray16, false}, {fmtA8Gray8, false}};
  struct TAccepts {
    const char* Ext;
    bool Takes[8];
  } accepts[] = {{"png", {true, false, true, true, true, true, false, true}},
                 {"pgm", {true, false, true, true, false, false, false, false}},
                 {"ppm", {true, false, true, true, false, false, false, false}},
                 {"pam", {true, false, true, true, true, true, false, true}},
                 {"pfm", {true, false, true, true, false, false, false, false}},
                 {"bmp", {false, false, true, true, false, false, false, false}},
                 {"tga", {true, false, true, true, false, false, false, false}},
                 {"qoi", {true, false, true, true, true, true, false, true}},
                 {"jng", {true, false, true, true, false, false, false, false}},
                 {"psd", {true, false, true, true, true, true, false, true}},
                 {"img", {true, false, true, true, false, false, false, false}},
                 {"cif", {true, false, true, true, false, false, false, false}},
                 {"ico", {true, false, true, true, false, false, false, false}}};
  for (const TWriterOptions& o : WriterOptions) {
    const TOptionsSet set(o);
    TImageFileFormat* handler = FindHandlerByExtension(o.Ext);
    ASSERT_NE(handler, nullptr);
    const TAccepts* takes = nullptr;
    for (const TAccepts& a : accepts)
      if (std::string(a.Ext) == o.Ext) takes = &a;
    for (size_t k = 0; k < std::size(rowCases); ++k) {
      const TRowCase& c = rowCases[k];
      SCOPED_TRACE(Describe(o) + " format " + std::to_string(c.Format) + (c.RedFirst ? " R,G,B" : " B,G,R"));
      TImageData image = TestSupport::RandomImage(53, 29, c.Format, uint32_t(k + 1));
      TImageFormatInfo info;
      ASSERT_TRUE(QueryFormatInfo(c.Format, info));
      // The rows as the source gives them: colour in file order when asked.
      std::vector<uint8_t> rows(static_cast<uint8_t*>(image.Bits), static_cast<uint8_t*>(image.Bits) + image.Size);
      if (c.RedFirst && !info.HasGrayChannel)
        for (size_t i = 0; i < rows.size(); i += size_t(info.BytesPerPixel)) std::swap(rows[i], rows[i + 2]);
      TMemoryRows reader(rows, image.Width, image.Height, c.Format, c.RedFirst);
      EXPECT_EQ(handler->AcceptsRows(c.Format, c.RedFirst), takes->Takes[k]);
      fs::remove(File("rows"));
      const bool written = WriteRowsToFile(handler, reader, File("rows"));
      EXPECT_EQ(written, takes->Takes[k]);
      if (written) {
        const fs::path whole = File(std::string("whole.") + o.Ext);
        ASSERT_TRUE(WriteImageFile(whole.string(), image));
        EXPECT_EQ(Bytes(File("rows")), Bytes(whole));
        if (std::string(o.Ext) == "png") EXPECT_NE(Bytes(File("rows")).find("eXIf"), std::string::npos);
      } else {
        EXPECT_EQ(fs::file_size(File("rows")), 0u);
      }
      ReleaseImage(image);
    }
  }
}

// netpbm reads the PNGs written by rows back to the map's own samples (gray
// and colour, several deflate pieces, every filter choice).
TEST_F(RowConversion, PngsWrittenByRowsDecodeWithNetpbmToTheMapsSamples) {
  REQUIRE_PROGRAM("pngtopam");
  struct TCase {
    const char* Name;
    std::string Header;
    size_t Samples;
    int32_t Level, Filter;
  } cases[] = {
      {"a.ppm", "P6\n900 1200\n255\n", 900 * 1200 * 3, 6, 6},
      {"b.pgm", "P5\n2100 1100\n255\n", 2100 * 1100, 1, 4},
      {"c.ppm", "P6\n77 50\n255\n", 77 * 50 * 3, 0, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetImagingOption(OptPngCompressLevel, c.Level);
    SetImagingOption(OptPngPreFilter, c.Filter);
    WriteMap(File(c.Name), c.Header, c.Samples);
    auto rows = TRowConversion::Prepare(File(c.Name).string(), File("p.png").string());
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Run());
    std::string peer;
    ASSERT_EQ(TestSupport::RunCommand("pngtopam '" + File("p.png").string() + "'", &peer), 0);
    const std::string map = Bytes(File(c.Name));
    ASSERT_GE(peer.size(), c.Samples);
    EXPECT_TRUE(peer.compare(peer.size() - c.Samples, c.Samples, map, map.size() - c.Samples, c.Samples) == 0);
  }
  SetImagingOption(OptPngCompressLevel, 5);
  SetImagingOption(OptPngPreFilter, 5);
}

// A map cut while its rows are written to a PNG (the rows read while other
// pieces are deflated), to a map or to any other writer that takes rows
// fails with the message of a load.
TEST_F(RowConversion, InputCutShortWhileWritingARowOutputFailsWithTheLoadsMessage) {
  for (const char* out : {"cut.png", "cut.pgm", "cut.pam", "cut.ppm", "cut.pfm", "cut.bmp", "cut.tga", "cut.qoi",
                          "cut.jng", "cut.psd", "cut.img", "cut.cif", "cut.ico"}) {
    SCOPED_TRACE(out);
    WriteMap(File("cut.ppm"), "P6\n1300 1000\n255\n", 1300 * 1000 * 3);
    auto rows = TRowConversion::Prepare(File("cut.ppm").string(), File(out).string());
    ASSERT_NE(rows, nullptr);
    fs::resize_file(File("cut.ppm"), 16 + 1300 * 3 * 900);
    ExpectCutMapFailure(*rows, File("cut.ppm"));
  }
}
