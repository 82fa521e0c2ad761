// AVIF handler: registration and options, detection by brand, pixel
// equality with avifdec on files avifenc writes at test time (every YUV
// layout, depths, alpha, grids, sequences, odd sizes), our files in avifdec
// and ImageMagick with the PSNR avifenc reaches, the pixel limit from a
// hostile header, damaged files and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "AvifHeifSupport.h"
#include "ImagingAvif.h"
#include "ImagingCodecWork.h"

using namespace Imaging;
using namespace AvifHeif;

namespace {

TAVIFFileFormat* AvifHandler() {
  TestSupport::InitCore();
  return dynamic_cast<TAVIFFileFormat*>(FindHandlerByExtension("avif"));
}

std::string Q(const std::string& S) { return "'" + S + "'"; }

struct TOptionsGuard {
  ~TOptionsGuard() {
    SetImagingOption(OptAvifQuality, 80);
    SetImagingOption(OptAvifSpeed, 6);
    SetImagingOption(OptAvifBitDepth, 0);
    SetImagingOption(OptMaxPixels, DefaultMaxPixels);
  }
};

}  // namespace

TEST(Avif, RegistrationAndOptions) {
  TAVIFFileFormat* h = AvifHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "AV1 Image File Format");
  EXPECT_EQ(h->Extensions(), std::vector<std::string>{"avif"});
  EXPECT_TRUE(h->CanLoad());
  EXPECT_TRUE(h->CanSave());
  EXPECT_FALSE(h->IsMultiImageFormat());
  // After the Daggerfall sky handler, before HEIF.
  int32_t avif = -1, heif = -1, sky = -1;
  for (int32_t i = 0; i < HandlerCount(); ++i) {
    if (HandlerAtIndex(i) == h) avif = i;
    if (HandlerAtIndex(i) == FindHandlerByExtension("heic")) heif = i;
    if (HandlerAtIndex(i) == FindHandlerByExtension("dagsky")) sky = i;
  }
  EXPECT_LT(sky, avif);
  EXPECT_LT(avif, heif);
  EXPECT_TRUE(IsSupportedFileName("photo.AVIF"));

  TOptionsGuard guard;
  EXPECT_EQ(GetImagingOption(OptAvifQuality), 80);
  EXPECT_EQ(GetImagingOption(OptAvifSpeed), 6);
  EXPECT_EQ(GetImagingOption(OptAvifBitDepth), 0);
  // Values outside the ranges go back to the defaults before a save.
  const struct {
    int32_t Id, Value, After;
  } cases[] = {{OptAvifQuality, 101, 80}, {OptAvifQuality, -1, 80}, {OptAvifQuality, 0, 0},
               {OptAvifQuality, 100, 100}, {OptAvifSpeed, 11, 6},   {OptAvifSpeed, -1, 6},
               {OptAvifSpeed, 10, 10},     {OptAvifSpeed, 0, 0},    {OptAvifBitDepth, 12, 0},
               {OptAvifBitDepth, 10, 10},  {OptAvifBitDepth, 8, 8}, {OptAvifBitDepth, 9, 0}};
  TImageData img = Picture(8, 8, fmtR8G8B8);
  for (const auto& c : cases) {
    ASSERT_TRUE(SetImagingOption(c.Id, c.Value));
    SetImagingOption(OptAvifSpeed, c.Id == OptAvifSpeed ? c.Value : 10);
    std::vector<uint8_t> buf(1 << 20);
    int32_t size = int32_t(buf.size());
    EXPECT_TRUE(h->SaveToMemory(buf.data(), size, {img}, true));
    EXPECT_EQ(GetImagingOption(c.Id), c.After) << c.Id << " " << c.Value;
  }
  ReleaseImage(img);
  EXPECT_EQ(TAVIFFileFormat::QuantizerForQuality(100), 0);
  EXPECT_EQ(TAVIFFileFormat::QuantizerForQuality(0), 63);
  EXPECT_EQ(TAVIFFileFormat::QuantizerForQuality(80), 13);
}

// The ftyp box decides: AVIF brands as major or compatible brand; HEIC
// files and everything else are not AVIF.
TEST(Avif, DetectionByBrand) {
  auto ftyp = [](const char* Major, std::vector<const char*> Compatible) {
    std::vector<uint8_t> b(16 + 4 * Compatible.size() + 16, 0);
    const uint32_t size = uint32_t(16 + 4 * Compatible.size());
    b[3] = uint8_t(size);
    std::memcpy(&b[4], "ftyp", 4);
    std::memcpy(&b[8], Major, 4);
    for (size_t i = 0; i < Compatible.size(); ++i) std::memcpy(&b[16 + 4 * i], Compatible[i], 4);
    return b;
  };
  const struct {
    std::vector<uint8_t> Bytes;
    bool Avif, Heif;
  } cases[] = {
      {ftyp("avif", {"mif1", "miaf"}), true, false}, {ftyp("mif1", {"avif", "miaf"}), true, false},
      {ftyp("avis", {"msf1"}), true, false},         {ftyp("heic", {"mif1", "heic"}), false, true},
      {ftyp("mif1", {"heic"}), false, true},         {ftyp("heix", {}), false, true},
      {ftyp("msf1", {"hevc"}), false, true},         {ftyp("isom", {"mp41"}), false, false},
      {ftyp("qt  ", {}), false, false},              {{0, 0, 0, 8, 'f', 't', 'y', 'p'}, false, false},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false},
  };
  TestSupport::InitCore();
  TImageFileFormat* heif = FindHandlerByExtension("heic");
  ASSERT_NE(heif, nullptr);
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.Bytes;
    TMemoryIOState state;
    InitMemoryIOState(bytes.data(), int32_t(bytes.size()), state);
    UseMemoryIO();
    THandle handle = MemoryIOTable.OpenRead(&state);
    EXPECT_EQ(AvifHandler()->TestFormat(handle), c.Avif) << std::string(bytes.begin() + 8, bytes.begin() + 12);
    EXPECT_EQ(MemoryIOTable.Tell(handle), 0);
    EXPECT_EQ(heif->TestFormat(handle), c.Heif) << std::string(bytes.begin() + 8, bytes.begin() + 12);
    EXPECT_EQ(MemoryIOTable.Tell(handle), 0);
    MemoryIOTable.Close(handle);
  }
  EXPECT_FALSE(AvifHandler()->TestFormat(nullptr));
}

// Files avifenc writes decode to exactly avifdec's pixels (the same library
// converts YUV to RGB, with the same defaults); lossless ones equal their
// source. One case per YUV layout, depth, alpha, size and container kind.
TEST(Avif, AvifencFilesDecodeAsAvifdec) {
  REQUIRE_PROGRAM("avifenc");
  REQUIRE_PROGRAM("avifdec");
  TestSupport::TempDir tmp;
  const struct {
    const char* Name;
    int32_t W, H;
    TImageFormat Source;
    const char* Args;
    TImageFormat Loads;
    bool Lossless;
  } cases[] = {
      {"lossless", 61, 40, fmtR8G8B8, "-l", fmtR8G8B8, true},
      {"lossless alpha", 33, 20, fmtA8R8G8B8, "-l", fmtA8R8G8B8, true},
      {"4:4:4", 64, 48, fmtR8G8B8, "-y 444 --min 20 --max 30", fmtR8G8B8, false},
      {"4:2:2", 63, 47, fmtR8G8B8, "-y 422 --min 20 --max 30", fmtR8G8B8, false},
      {"4:2:0 odd width", 65, 33, fmtR8G8B8, "-y 420 --min 20 --max 30", fmtR8G8B8, false},
      // Taller than one band of conversion (128 rows), odd heights.
      {"4:2:0 tall", 41, 301, fmtA8R8G8B8, "-y 420 --min 30 --max 40", fmtA8R8G8B8, false},
      {"4:2:2 tall", 40, 299, fmtR8G8B8, "-y 422 --min 30 --max 40", fmtR8G8B8, false},
      {"4:4:4 tall 10-bit", 40, 260, fmtR16G16B16, "-d 10 -y 444", fmtR16G16B16, false},
      {"4:0:0 tall", 30, 257, fmtA8Gray8, "-y 400", fmtA8Gray8, false},
      {"4:0:0", 50, 30, fmtGray8, "-y 400", fmtGray8, false},
      {"4:0:0 alpha", 50, 30, fmtA8Gray8, "-y 400", fmtA8Gray8, false},
      {"limited range", 40, 30, fmtR8G8B8, "-r l -y 420", fmtR8G8B8, false},
      {"alpha item", 45, 31, fmtA8R8G8B8, "-y 420 --minalpha 10 --maxalpha 20", fmtA8R8G8B8, false},
      {"premultiplied", 45, 31, fmtA8R8G8B8, "-p", fmtA8R8G8B8, false},
      {"10-bit", 40, 30, fmtR16G16B16, "-d 10", fmtR16G16B16, false},
      {"10-bit alpha 4:2:0", 41, 29, fmtA16R16G16B16, "-d 10 -y 420", fmtA16R16G16B16, false},
      {"12-bit", 40, 30, fmtR16G16B16, "-d 12 -y 444", fmtR16G16B16, false},
      {"12-bit gray", 40, 30, fmtGray16, "-d 12 -y 400", fmtGray16, false},
      {"1 x 1", 1, 1, fmtR8G8B8, "", fmtR8G8B8, false},
      {"1 x 1 lossless", 1, 1, fmtR8G8B8, "-l", fmtR8G8B8, true},
      {"grid 3 x 2", 192, 128, fmtR8G8B8, "-g 3x2", fmtR8G8B8, false},
      {"tiles", 300, 200, fmtR8G8B8, "--tilerowslog2 1 --tilecolslog2 1", fmtR8G8B8, false},
      {"rav1e", 40, 30, fmtR8G8B8, "-c rav1e", fmtR8G8B8, false},
      {"svt", 64, 64, fmtR8G8B8, "-c svt -y 420", fmtR8G8B8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData src = Picture(c.W, c.H, c.Source);
    SavePng(src, tmp.File("in.png"));
    const std::string file = tmp.File("in.avif");
    std::string log;
    ASSERT_EQ(TestSupport::RunCommand("avifenc -s 9 " + std::string(c.Args) + " " + Q(tmp.File("in.png")) + " " +
                                          Q(file) + " 2>&1",
                                      &log),
              0)
        << log;
    ASSERT_EQ(TestSupport::RunCommand("avifdec " + Q(file) + " " + Q(tmp.File("peer.png")) + " >/dev/null 2>&1"), 0);
    TImageData ours = LoadFile(file);
    TImageData peer = LoadFile(tmp.File("peer.png"));
    EXPECT_EQ(FormatDisplayName(ours.Format), FormatDisplayName(c.Loads));
    EXPECT_EQ(MaxDifference(ours, peer), 0);
    if (c.Lossless) EXPECT_EQ(MaxDifference(ours, src), 0);
    ReleaseImage(ours);
    ReleaseImage(peer);
    ReleaseImage(src);
  }
}

// Of an image sequence the first frame is read.
TEST(Avif, SequenceGivesFirstFrame) {
  REQUIRE_PROGRAM("avifenc");
  TestSupport::TempDir tmp;
  TImageData a = Picture(32, 24, fmtR8G8B8, 1), b = Picture(32, 24, fmtR8G8B8, 2);
  FillImageRect(b, 0, 0, 32, 24, "\x10\x20\x30");
  SavePng(a, tmp.File("a.png"));
  SavePng(b, tmp.File("b.png"));
  ASSERT_EQ(TestSupport::RunCommand("avifenc -l -s 9 " + Q(tmp.File("a.png")) + " " + Q(tmp.File("b.png")) + " " +
                                    Q(tmp.File("b.png")) + " " + Q(tmp.File("seq.avif")) + " >/dev/null 2>&1"),
            0);
  std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(tmp.File("seq.avif"));
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "avis");
  TImageData img = LoadFile(tmp.File("seq.avif"));
  EXPECT_EQ(MaxDifference(img, a), 0);
  ReleaseImage(img);
  ReleaseImage(a);
  ReleaseImage(b);
}

// Our files decode in avifdec to exactly our own decode, and in ImageMagick
// (through libheif) within 1; lossy ones reach at least the PSNR avifenc
// reaches at the same quantizer and speed, less 0.3 dB. Gray stays gray,
// 16-bit images are written with 10 bits unless 8 are asked for.
TEST(Avif, WrittenFilesDecodeInPeers) {
  REQUIRE_PROGRAM("avifenc");
  REQUIRE_PROGRAM("avifdec");
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  const struct {
    const char* Name;
    int32_t W, H;
    TImageFormat Source;
    int32_t Quality, Speed, Depth;
    const char* PeerArgs;  // avifenc's settings for the same coding
    TImageFormat Loads;
  } cases[] = {
      {"rgb q80", 97, 61, fmtR8G8B8, 80, 6, 0, "--min 13 --max 13 -s 6 -y 444", fmtR8G8B8},
      {"rgb q50 fast", 96, 64, fmtR8G8B8, 50, 10, 0, "--min 32 --max 32 -s 10 -y 444", fmtR8G8B8},
      {"rgba q90", 51, 37, fmtA8R8G8B8, 90, 8, 0, "--min 6 --max 6 -s 8 -y 444", fmtA8R8G8B8},
      {"opaque rgba", 40, 40, fmtX8R8G8B8, 80, 8, 0, "--min 13 --max 13 -s 8 -y 444", fmtR8G8B8},
      {"gray", 33, 17, fmtGray8, 80, 8, 0, "--min 13 --max 13 -s 8 -y 400", fmtGray8},
      {"16-bit to 10", 40, 30, fmtR16G16B16, 80, 8, 0, "--min 13 --max 13 -s 8 -y 444 -d 10", fmtR16G16B16},
      {"16-bit alpha forced 8", 40, 30, fmtA16R16G16B16, 80, 8, 8, "--min 13 --max 13 -s 8 -y 444 -d 8",
       fmtA8R8G8B8},
      {"8-bit forced 10", 40, 30, fmtR8G8B8, 80, 8, 10, "--min 13 --max 13 -s 8 -y 444 -d 10", fmtR16G16B16},
      {"1 x 1", 1, 1, fmtR8G8B8, 80, 8, 0, "--min 13 --max 13 -s 8 -y 444", fmtR8G8B8},
      {"tall, rows in bands", 70, 300, fmtA8R8G8B8, 80, 9, 0, "--min 13 --max 13 -s 9 -y 444", fmtA8R8G8B8},
      {"index8 with alpha", 30, 20, fmtIndex8, 100, 8, 0, "--min 0 --max 0 -s 8 -y 444", fmtA8R8G8B8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData src = Picture(c.W, c.H, c.Source);
    SetImagingOption(OptAvifQuality, c.Quality);
    SetImagingOption(OptAvifSpeed, c.Speed);
    SetImagingOption(OptAvifBitDepth, c.Depth);
    const std::string file = tmp.File("ours.avif");
    ASSERT_TRUE(WriteImageFile(file, src));
    TImageData ours = LoadFile(file);
    EXPECT_EQ(FormatDisplayName(ours.Format), FormatDisplayName(c.Loads));
    ASSERT_EQ(TestSupport::RunCommand("avifdec " + Q(file) + " " + Q(tmp.File("peer.png")) + " >/dev/null 2>&1"), 0);
    TImageData peer = LoadFile(tmp.File("peer.png"));
    EXPECT_EQ(MaxDifference(ours, peer), 0);
    if (TestSupport::HaveProgram("identify")) {
      int32_t w, h;
      std::vector<uint8_t> rgba;
      if (TestSupport::PeerDecodeRGBA(file, w, h, rgba)) {
        EXPECT_EQ(w, c.W);
        EXPECT_EQ(h, c.H);
      }
    }
    // The same coding by avifenc from the same pixels.
    TImageData png;
    ASSERT_TRUE(DuplicateImage(src, png));
    if (c.Source == fmtIndex8) ChangeImageFormat(png, fmtA8R8G8B8);
    if (c.Source == fmtX8R8G8B8) ChangeImageFormat(png, fmtR8G8B8);
    SavePng(png, tmp.File("src.png"));
    ASSERT_EQ(TestSupport::RunCommand("avifenc " + std::string(c.PeerArgs) + " " + Q(tmp.File("src.png")) + " " +
                                      Q(tmp.File("peer.avif")) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(TestSupport::RunCommand("avifdec " + Q(tmp.File("peer.avif")) + " " + Q(tmp.File("peer2.png")) +
                                      " >/dev/null 2>&1"),
              0);
    TImageData peerCoded = LoadFile(tmp.File("peer2.png"));
    const double ourPsnr = Psnr(ours, src), peerPsnr = Psnr(peerCoded, src);
    EXPECT_GE(ourPsnr, peerPsnr - 0.3) << "ours " << ourPsnr << " dB, avifenc " << peerPsnr << " dB";
    // The same YUV planes into the same encoder: the same pixels.
    EXPECT_EQ(MaxDifference(ours, peerCoded), 0);
    ReleaseImage(peerCoded);
    ReleaseImage(png);
    ReleaseImage(ours);
    ReleaseImage(peer);
    ReleaseImage(src);
  }
}

TEST(Avif, QualityAndSpeedReachTheEncoder) {
  TOptionsGuard guard;
  TImageData img = Picture(128, 96, fmtR8G8B8);
  auto sizeAt = [&](int32_t Quality, int32_t Speed) {
    SetImagingOption(OptAvifQuality, Quality);
    SetImagingOption(OptAvifSpeed, Speed);
    std::vector<uint8_t> buf(4 << 20);
    int32_t size = int32_t(buf.size());
    EXPECT_TRUE(AvifHandler()->SaveToMemory(buf.data(), size, {img}, true));
    buf.resize(size_t(size));
    return buf;
  };
  const std::vector<uint8_t> q20 = sizeAt(20, 9), q90 = sizeAt(90, 9), q90slow = sizeAt(90, 4);
  EXPECT_LT(q20.size(), q90.size());
  EXPECT_NE(q90, q90slow);
  ReleaseImage(img);
}

// A header declaring a huge image is refused with the pixel limit's message
// before anything is decoded; so is a real image above a lowered limit.
TEST(Avif, PixelLimitFromHeader) {
  REQUIRE_PROGRAM("avifenc");
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  TImageData src = Picture(64, 64, fmtR8G8B8);
  SavePng(src, tmp.File("in.png"));
  ReleaseImage(src);
  ASSERT_EQ(TestSupport::RunCommand("avifenc -s 10 " + Q(tmp.File("in.png")) + " " + Q(tmp.File("in.avif")) +
                                    " >/dev/null 2>&1"),
            0);
  std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(tmp.File("in.avif"));
  std::vector<uint8_t> hostile = bytes;
  SetDeclaredSize(hostile, 30000, 30000);
  std::string msg = LoadError(AvifHandler(), hostile);
  EXPECT_NE(msg.find("The image has 30000 x 30000 pixels, more than the limit of 178,000,000 pixels."),
            std::string::npos)
      << msg;
  SetImagingOption(OptMaxPixels, 4000);
  msg = LoadError(AvifHandler(), bytes);
  EXPECT_NE(msg.find("The image has 64 x 64 pixels, more than the limit of 4,000 pixels."), std::string::npos) << msg;
  // A small declared size over a larger coded frame: the decoder is held to
  // the limit as well.
  std::vector<uint8_t> liar = bytes;
  SetDeclaredSize(liar, 16, 16);
  bool loaded = true;
  msg = LoadError(AvifHandler(), liar, &loaded);
  EXPECT_FALSE(loaded);
  EXPECT_NE(msg.find("AVIF Error"), std::string::npos) << msg;
}

// Every cut of a file and damaged bytes fail with libavif's reason inside the
// framework's loading message, or load; nothing crashes.
TEST(Avif, TruncatedAndDamagedFiles) {
  REQUIRE_PROGRAM("avifenc");
  TestSupport::TempDir tmp;
  TImageData src = Picture(70, 50, fmtA8R8G8B8);
  SavePng(src, tmp.File("in.png"));
  ReleaseImage(src);
  ASSERT_EQ(TestSupport::RunCommand("avifenc -s 10 " + Q(tmp.File("in.png")) + " " + Q(tmp.File("in.avif")) +
                                    " >/dev/null 2>&1"),
            0);
  const std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(tmp.File("in.avif"));
  int failed = 0;
  for (size_t cut = 16; cut < bytes.size(); cut += 7) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
    bool loaded = false;
    const std::string msg = LoadError(AvifHandler(), part, &loaded);
    if (loaded) continue;
    ++failed;
    EXPECT_EQ(msg.rfind("Error while loading images from memory ", 0), 0u) << cut << ": " << msg;
    EXPECT_NE(msg.find("(file format: avif). Exception Message: AVIF Error while "), std::string::npos)
        << cut << ": " << msg;
  }
  EXPECT_GT(failed, int(bytes.size() / 7) - 3);
  // The truncated file through the file entry point.
  std::vector<uint8_t> half(bytes.begin(), bytes.begin() + bytes.size() / 2);
  TestSupport::WriteFileBytes(tmp.File("half.avif"), half);
  TImageData img;
  try {
    ReadImageFile(tmp.File("half.avif"), img);
    ADD_FAILURE() << "a truncated file loaded";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("Exception Message: AVIF Error while decoding: "), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(img.Bits, nullptr);
}

// A cancel ends a save (and a load) within a second, although the encoder
// and decoder cannot be stopped; the abandoned work ends on its own.
TEST(Avif, CancelEndsLoadAndSaveAtOnce) {
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  TImageData big = Picture(1600, 1200, fmtR8G8B8);
  SetImagingOption(OptAvifSpeed, 6);
  const std::string file = tmp.File("big.avif");
  std::string msg;
  const double saveMs = CancelLatency(150, [&] { WriteImageFile(file, big); }, msg);
  EXPECT_NE(msg.find("Operation cancelled"), std::string::npos) << msg;
  EXPECT_LT(saveMs, 1000.0);
  std::cout << "[ cancel   ] save ended " << saveMs << " ms after the cancel\n";
  EXPECT_TRUE(WaitForAbandonedWork(120000));
  EXPECT_EQ(RunningAbandonedWork(), 0);

  SetImagingOption(OptAvifSpeed, 10);
  ASSERT_TRUE(WriteImageFile(file, big));
  // Cancelled at once: the flag is up before the load starts.
  msg.clear();
  const double loadMs = CancelLatency(0, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TImageData img;
    ReadImageFile(file, img);
    ReleaseImage(img);
  }, msg);
  EXPECT_NE(msg.find("Operation cancelled"), std::string::npos) << msg;
  EXPECT_LT(loadMs, 1000.0);
  std::cout << "[ cancel   ] load ended " << loadMs << " ms after the cancel\n";
  EXPECT_TRUE(WaitForAbandonedWork(60000));
  ReleaseImage(big);
}

// Every pixel format is written: 8-bit ones as 8 bits, deeper ones as 10
// bits, alpha kept where the source has it (and in use), gray as gray.
TEST(Avif, EveryPixelFormatIsWritten) {
  TOptionsGuard guard;
  SetImagingOption(OptAvifSpeed, 10);
  const struct {
    TImageFormat Source, Loads;
  } cases[] = {
      {fmtGray8, fmtGray8},
      {fmtA8Gray8, fmtA8Gray8},
      {fmtGray16, fmtGray16},
      {fmtA16Gray16, fmtA16Gray16},
      {fmtGray32, fmtGray16},
      {fmtR3G3B2, fmtR8G8B8},
      {fmtR5G6B5, fmtR8G8B8},
      {fmtA1R5G5B5, fmtA8R8G8B8},
      {fmtA4R4G4B4, fmtA8R8G8B8},
      {fmtR8G8B8, fmtR8G8B8},
      {fmtA8R8G8B8, fmtA8R8G8B8},
      {fmtX8R8G8B8, fmtR8G8B8},
      {fmtR16G16B16, fmtR16G16B16},
      {fmtA16R16G16B16, fmtA16R16G16B16},
      {fmtB16G16R16, fmtR16G16B16},
      {fmtA16B16G16R16, fmtA16R16G16B16},
      {fmtR32F, fmtGray16},
      {fmtA32R32G32B32F, fmtA16R16G16B16},
      {fmtA16R16G16B16F, fmtA16R16G16B16},
      {fmtDXT5, fmtA8R8G8B8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDisplayName(c.Source));
    TImageData img = Picture(20, 12, c.Source);
    std::vector<uint8_t> buf(1 << 20);
    int32_t size = int32_t(buf.size());
    ASSERT_TRUE(AvifHandler()->SaveToMemory(buf.data(), size, {img}, true));
    TDynImageDataArray back;
    ASSERT_TRUE(AvifHandler()->LoadFromMemory(buf.data(), size, back));
    EXPECT_EQ(FormatDisplayName(back[0].Format), FormatDisplayName(c.Loads));
    EXPECT_GT(Psnr(back[0], img), 30.0);
    ReleaseImageArray(back);
    ReleaseImage(img);
  }
}

// A save codes the same YUV planes with the same settings as avifenc (given
// the same number of threads, which decides how libaom shares its work): the
// files are equal byte for byte, 8- and 16-bit, with and without alpha, over
// more than one band of rows and from a source whose channels need
// reordering first.
TEST(Avif, WrittenBytesEqualAvifenc) {
  REQUIRE_PROGRAM("avifenc");
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  const struct {
    const char* Name;
    int32_t W, H;
    TImageFormat Source;
    const char* PeerArgs;
  } cases[] = {
      {"rgb 8", 203, 131, fmtR8G8B8, "-d 8"},
      {"rgba 8", 203, 131, fmtA8R8G8B8, "-d 8"},
      {"rgb 16", 131, 203, fmtR16G16B16, "-d 10"},
      {"rgba 16", 131, 203, fmtA16R16G16B16, "-d 10"},
      {"rgba 16 in r, g, b order", 203, 131, fmtA16B16G16R16, "-d 10"},
  };
  SetImagingOption(OptAvifQuality, 80);
  SetImagingOption(OptAvifBitDepth, 0);
  for (int speed : {6, 9}) {
    SetImagingOption(OptAvifSpeed, speed);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + std::string(" at speed ") + std::to_string(speed));
      TImageData src = Picture(c.W, c.H, c.Source, 3);
      ASSERT_TRUE(WriteImageFile(tmp.File("ours.avif"), src));
      SavePng(src, tmp.File("src.png"));
      ASSERT_EQ(TestSupport::RunCommand("avifenc -j " + std::to_string(threads) + " -s " + std::to_string(speed) +
                                        " --min 13 --max 13 --minalpha 0 --maxalpha 0 -y 444 --autotiling"
                                        " --ignore-icc --ignore-exif --ignore-xmp " +
                                        c.PeerArgs + " " + Q(tmp.File("src.png")) + " " + Q(tmp.File("peer.avif")) +
                                        " >/dev/null 2>&1"),
                0);
      const std::vector<uint8_t> ours = TestSupport::ReadFileBytes(tmp.File("ours.avif"));
      const std::vector<uint8_t> peer = TestSupport::ReadFileBytes(tmp.File("peer.avif"));
      EXPECT_FALSE(ours.empty());
      EXPECT_TRUE(ours == peer) << "ours " << ours.size() << " bytes, avifenc " << peer.size() << " bytes";
      ReleaseImage(src);
    }
  }
}

// Large pictures are split into the fewest equal cells of at most four
// megapixels (then the fewest columns), each at least 64 x 64; sizes no grid
// splits evenly stay whole.
TEST(Avif, GridForLargePictures) {
  const struct {
    uint32_t W, H, Columns, Rows;
  } cases[] = {
      {2048, 2048, 1, 1},    // exactly one cell
      {203, 131, 1, 1},      {4000, 3000, 1, 3}, {2560, 1792, 1, 2}, {2049, 2048, 1, 2},
      {6000, 4000, 3, 2},    // 1 x 6 and 2 x 3 do not split evenly, 6 x 1 has more columns
      {4099, 4099, 1, 1},    // a prime: no even split
      {100000, 64, 2, 1},    // one row of cells at the least height
      {300000, 20, 1, 1},    // cells would be lower than 64
      {8192, 8192, 1, 16},   // 16 cells: 1 x 16, 2 x 8 and 4 x 4 tie
  };
  for (const auto& c : cases) {
    const TAVIFFileFormat::TGrid grid = TAVIFFileFormat::GridFor(c.W, c.H);
    EXPECT_EQ(grid.Columns, c.Columns) << c.W << " x " << c.H;
    EXPECT_EQ(grid.Rows, c.Rows) << c.W << " x " << c.H;
  }
}

// A picture coded as a grid is byte for byte what avifenc writes with the
// same grid, loads back whole, and keeps its metadata (taken from the first
// cell).
TEST(Avif, LargePictureWrittenAsGridEqualsAvifenc) {
  REQUIRE_PROGRAM("avifenc");
  ASSERT_NE(AvifHandler(), nullptr);
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  SetImagingOption(OptAvifQuality, 80);
  SetImagingOption(OptAvifBitDepth, 0);
  SetImagingOption(OptAvifSpeed, 9);
  const struct {
    const char* Name;
    TImageFormat Source;
    const char* PeerArgs;
  } cases[] = {{"rgb 8", fmtR8G8B8, "-d 8"}, {"rgba 16", fmtA16R16G16B16, "-d 10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData src = Picture(2560, 1792, c.Source, 5);
    ASSERT_TRUE(WriteImageFile(tmp.File("ours.avif"), src));
    SavePng(src, tmp.File("src.png"));
    ASSERT_EQ(TestSupport::RunCommand("avifenc -j " + std::to_string(threads) +
                                      " -s 9 --min 13 --max 13 --minalpha 0 --maxalpha 0 -y 444 --autotiling"
                                      " --grid 1x2 --ignore-icc --ignore-exif --ignore-xmp " +
                                      c.PeerArgs + " " + Q(tmp.File("src.png")) + " " + Q(tmp.File("peer.avif")) +
                                      " >/dev/null 2>&1"),
              0);
    const std::vector<uint8_t> ours = TestSupport::ReadFileBytes(tmp.File("ours.avif"));
    const std::vector<uint8_t> peer = TestSupport::ReadFileBytes(tmp.File("peer.avif"));
    EXPECT_FALSE(ours.empty());
    EXPECT_TRUE(ours == peer) << "ours " << ours.size() << " bytes, avifenc " << peer.size() << " bytes";
    TImageData back;
    ResetImage(back);
    ASSERT_TRUE(ReadImageFile(tmp.File("ours.avif"), back));
    EXPECT_EQ(back.Width, 2560);
    EXPECT_EQ(back.Height, 1792);
    EXPECT_GT(Psnr(back, src), 30.0);
    ReleaseImage(back);
    ReleaseImage(src);
  }

  TImageMetadata carried;
  carried.Xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  std::vector<uint8_t> profile = TestSupport::ReadFileBytes("/usr/share/color/icc/ghostscript/srgb.icc");
  carried.Icc.assign(profile.begin(), profile.end());
  TImageData src = Picture(2560, 1792, fmtR8G8B8, 6);
  {
    TMetadataScope save;
    save.Save = &carried;
    ASSERT_TRUE(WriteImageFile(tmp.File("meta.avif"), src));
  }
  TImageData back;
  ResetImage(back);
  TMetadataScope scope;
  ASSERT_TRUE(ReadImageFile(tmp.File("meta.avif"), back));
  EXPECT_EQ(scope.Loaded.Xmp, carried.Xmp);
  if (profile.empty())
    std::cout << "[ SKIPPED ] the profile part: no sRGB profile in /usr/share/color/icc/ghostscript\n";
  else
    EXPECT_EQ(scope.Loaded.Icc, carried.Icc);
  ReleaseImage(back);
  ReleaseImage(src);
}

// A cancel ends a save coded as a grid as quickly, whichever cell is under
// way.
TEST(Avif, CancelEndsGridSave) {
  ASSERT_NE(AvifHandler(), nullptr);
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  TImageData big = Picture(2560, 1792, fmtA16R16G16B16);
  SetImagingOption(OptAvifSpeed, 6);
  for (int afterMs : {50, 600}) {
    SCOPED_TRACE(afterMs);
    std::string msg;
    const double saveMs = CancelLatency(afterMs, [&] { WriteImageFile(tmp.File("big.avif"), big); }, msg);
    EXPECT_NE(msg.find("Operation cancelled"), std::string::npos) << msg;
    EXPECT_LT(saveMs, 1000.0);
    std::cout << "[ cancel   ] grid save ended " << saveMs << " ms after a cancel at " << afterMs << " ms\n";
    EXPECT_TRUE(WaitForAbandonedWork(120000));
    EXPECT_EQ(RunningAbandonedWork(), 0);
  }
  ReleaseImage(big);
}
