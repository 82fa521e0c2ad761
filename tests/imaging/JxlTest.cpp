// JPEG XL handler: registration and options, detection, pixel equality with
// djxl on files cjxl writes at test time (lossless exactly, lossy as djxl
// decodes them), our files in djxl (lossless exactly, lossy within the PSNR
// cjxl reaches at the same distance), animations, JPEG recompression that
// djxl turns back into the original bytes, the pixel limit, damaged files
// and cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <iostream>

#include "AvifHeifSupport.h"
#include "ImagingCodecWork.h"
#include "ImagingJxl.h"

using namespace Imaging;
using namespace AvifHeif;

namespace {

TJpegXLFileFormat* JxlHandler() {
  TestSupport::InitCore();
  return dynamic_cast<TJpegXLFileFormat*>(FindHandlerByExtension("jxl"));
}

std::string Q(const std::string& S) { return "'" + S + "'"; }

#define REQUIRE_JXL_TOOLS()                                                                 \
  do {                                                                                      \
    if (!TestSupport::HaveProgram("cjxl") || !TestSupport::HaveProgram("djxl"))             \
      GTEST_SKIP() << "cjxl and djxl (Debian package libjxl-tools) are needed as oracles"; \
  } while (0)

// Every test starts the core first: alone (as ctest runs them), nothing
// else has.
struct TOptionsGuard {
  TOptionsGuard() { TestSupport::InitCore(); }
  ~TOptionsGuard() {
    SetImagingOption(OptJxlQuality, TJpegXLFileFormat::DefaultQuality);
    SetImagingOption(OptJxlEffort, TJpegXLFileFormat::DefaultEffort);
    SetImagingOption(OptJxlLossless, 0);
    SetImagingOption(OptJxlTranscodeJpeg, 1);
    SetImagingOption(OptJxlDistance, 0);
    SetImagingOption(OptMaxPixels, DefaultMaxPixels);
  }
};

void Shell(const std::string& Command) { ASSERT_EQ(TestSupport::RunCommand(Command + " >/dev/null 2>&1"), 0) << Command; }

// Exact comparison of two images of the same format.
bool SamePixels(const TImageData& A, const TImageData& B) {
  return A.Width == B.Width && A.Height == B.Height && A.Format == B.Format && A.Size == B.Size &&
         std::memcmp(A.Bits, B.Bits, size_t(A.Size)) == 0;
}

}  // namespace

TEST(Jxl, RegistrationAndOptions) {
  TJpegXLFileFormat* h = JxlHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "JPEG XL Image");
  EXPECT_EQ(h->Extensions(), std::vector<std::string>{"jxl"});
  EXPECT_TRUE(h->CanLoad());
  EXPECT_TRUE(h->CanSave());
  EXPECT_FALSE(h->IsMultiImageFormat());
  int32_t jxl = -1, heif = -1;
  for (int32_t i = 0; i < HandlerCount(); ++i) {
    if (HandlerAtIndex(i) == h) jxl = i;
    if (HandlerAtIndex(i) == FindHandlerByExtension("heic")) heif = i;
  }
  EXPECT_EQ(jxl, heif + 1);
  EXPECT_TRUE(IsSupportedFileName("photo.JXL"));

  TOptionsGuard guard;
  const struct {
    int32_t Id, Value, After;
  } cases[] = {{OptJxlQuality, 101, 90}, {OptJxlQuality, -1, 90},   {OptJxlQuality, 0, 0},
               {OptJxlEffort, 0, 7},     {OptJxlEffort, 10, 7},     {OptJxlEffort, 1, 1},
               {OptJxlLossless, -1, -1}, {OptJxlLossless, 1, 1},    {OptJxlLossless, 0, 0},
               {OptJxlLossless, 7, 1},   {OptJxlTranscodeJpeg, -1, -1}, {OptJxlTranscodeJpeg, 9, 1}, {OptJxlTranscodeJpeg, 0, 0}, {OptJxlDistance, 2501, 0}, {OptJxlDistance, -3, 0},
               {OptJxlDistance, 2500, 2500}};
  TImageData img = Picture(8, 8, fmtR8G8B8);
  for (const auto& c : cases) {
    ASSERT_TRUE(SetImagingOption(c.Id, c.Value));
    SetImagingOption(OptJxlEffort, c.Id == OptJxlEffort ? c.Value : 1);
    std::vector<uint8_t> buf(1 << 20);
    int32_t size = int32_t(buf.size());
    EXPECT_TRUE(h->SaveToMemory(buf.data(), size, {img}, true));
    EXPECT_EQ(GetImagingOption(c.Id), c.After) << c.Id << " " << c.Value;
  }
  ReleaseImage(img);
}

// cjxl's mapping of quality to distance, and a distance that overrides it.
TEST(Jxl, QualityAndDistance) {
  const struct {
    int32_t Quality, Hundredths;
    bool Lossless;
    float Distance;
  } cases[] = {{90, 0, false, 1.0f},  {100, 0, false, 0.0f}, {30, 0, false, 6.4f},  {50, 0, false, 4.6f},
               {0, 0, false, 25.0f}, {20, 0, false, 7.4f}, {75, 0, false, 2.35f}, {90, 250, false, 2.5f}, {90, 3000, false, 25.0f},
               {10, 50, true, 0.0f}};
  for (const auto& c : cases)
    EXPECT_NEAR(TJpegXLFileFormat::DistanceFor(c.Quality, c.Hundredths, c.Lossless), c.Distance, 1e-3)
        << c.Quality << " " << c.Hundredths;
}

TEST(Jxl, DetectionBySignature) {
  const struct {
    std::vector<uint8_t> Bytes;
    bool Jxl;
  } cases[] = {{{0xFF, 0x0A, 0x00}, true},
               {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0}, true},
               {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87}, false},
               {{0xFF, 0xD8, 0xFF}, false},
               {{0xFF}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(TJpegXLFileFormat::HasSignature(c.Bytes.data(), c.Bytes.size()), c.Jxl);
  }
}

// Files cjxl writes: lossless ones load as the source exactly, lossy ones as
// djxl decodes them; both as djxl decodes them, in their own pixel format.
TEST(Jxl, PeerFilesLoadAsDjxlDecodesThem) {
  REQUIRE_JXL_TOOLS();
  const struct {
    TImageFormat Source, Loaded;
    const char* Args;
    bool Lossless, PeerDecodes;
  } cases[] = {
      {fmtR8G8B8, fmtR8G8B8, "-d 0 -e 3", true, true},
      {fmtA8R8G8B8, fmtA8R8G8B8, "-d 0 -e 2", true, true},
      {fmtGray8, fmtGray8, "-d 0", true, true},
      {fmtA8Gray8, fmtA8Gray8, "-d 0", true, true},
      {fmtR16G16B16, fmtR16G16B16, "-d 0 -e 2", true, true},
      // djxl 0.7 writes no 16-bit image with alpha ("Alpha bit depth does
      // not match image bit depth"): the source is the oracle.
      {fmtA16R16G16B16, fmtA16R16G16B16, "-d 0 -e 1", true, false},
      {fmtA16Gray16, fmtA16Gray16, "-d 0 -e 2", true, false},
      {fmtR8G8B8, fmtR8G8B8, "-d 1", false, true},
      {fmtA8R8G8B8, fmtA8R8G8B8, "-q 70", false, true},
      {fmtGray8, fmtGray8, "-d 2 -e 5", false, true},
  };
  TestSupport::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Args) + " " + std::to_string(int(c.Source)));
    TImageData src = Picture(67, 41, c.Source);
    SavePng(src, tmp.File("src.png"));
    Shell("cjxl " + std::string(c.Args) + " " + Q(tmp.File("src.png")) + " " + Q(tmp.File("peer.jxl")));
    TImageData ours = LoadFile(tmp.File("peer.jxl"));
    EXPECT_EQ(ours.Format, c.Loaded);
    if (c.PeerDecodes) {
      Shell("djxl " + Q(tmp.File("peer.jxl")) + " " + Q(tmp.File("peer.png")));
      TImageData peer = LoadFile(tmp.File("peer.png"));
      EXPECT_EQ(MaxDifference(ours, peer), 0);
      ReleaseImage(peer);
    }
    if (c.Lossless) {
      if (c.Source == fmtA16R16G16B16 || c.Source == fmtA16Gray16) {
        // cjxl 0.7 keeps 8 bits of a 16-bit PNG's alpha.
        TImageFormatInfo info;
        QueryFormatInfo(src.Format, info);
        auto* p = static_cast<uint16_t*>(src.Bits);
        for (size_t i = size_t(info.ChannelCount) - 1; i < size_t(src.Size) / 2; i += size_t(info.ChannelCount))
          p[i] = uint16_t((p[i] + 128) / 257 * 257);
      }
      EXPECT_TRUE(SamePixels(ours, src)) << MaxDifference(ours, src);
    }
    ReleaseImage(ours);
    ReleaseImage(src);
  }
}

// Our files in djxl: lossless exactly in every pixel format we write, lossy
// within the PSNR cjxl reaches at the same distance and effort, minus 0.3 dB.
TEST(Jxl, OurFilesDecodeInDjxl) {
  REQUIRE_JXL_TOOLS();
  TOptionsGuard guard;
  const struct {
    TImageFormat Source;
    int32_t Quality, Effort;
    bool Lossless;
    const char* PeerArgs;
  } cases[] = {
      {fmtR8G8B8, 90, 3, true, ""},         {fmtA8R8G8B8, 90, 2, true, ""},      {fmtGray8, 90, 7, true, ""},
      {fmtA8Gray8, 90, 3, true, ""},        {fmtR16G16B16, 90, 2, true, ""},     {fmtA16R16G16B16, 90, 2, true, ""},
      {fmtGray16, 90, 3, true, ""},         {fmtR8G8B8, 90, 7, false, "-d 1 -e 7"},
      {fmtR8G8B8, 60, 5, false, "-q 60 -e 5"}, {fmtA8R8G8B8, 80, 7, false, "-q 80 -e 7"},
      {fmtGray8, 95, 3, false, "-q 95 -e 3"},
  };
  TestSupport::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.PeerArgs) + " format " + std::to_string(int(c.Source)));
    SetImagingOption(OptJxlQuality, c.Quality);
    SetImagingOption(OptJxlEffort, c.Effort);
    SetImagingOption(OptJxlLossless, c.Lossless ? 1 : 0);
    TImageData src = Picture(96, 64, c.Source, 3);
    ASSERT_TRUE(WriteImageFile(tmp.File("ours.jxl"), src));
    Shell("djxl " + Q(tmp.File("ours.jxl")) + " " + Q(tmp.File("ours.png")));
    TImageData back = LoadFile(tmp.File("ours.png"));
    if (c.Lossless) {
      EXPECT_EQ(MaxDifference(src, back), 0);
    } else {
      SavePng(src, tmp.File("src.png"));
      Shell("cjxl " + std::string(c.PeerArgs) + " " + Q(tmp.File("src.png")) + " " + Q(tmp.File("peer.jxl")));
      Shell("djxl " + Q(tmp.File("peer.jxl")) + " " + Q(tmp.File("peer.png")));
      TImageData peer = LoadFile(tmp.File("peer.png"));
      const double ourPsnr = Psnr(back, src), peerPsnr = Psnr(peer, src);
      EXPECT_GE(ourPsnr, peerPsnr - 0.3) << "ours " << ourPsnr << " dB, cjxl " << peerPsnr << " dB";
      ReleaseImage(peer);
    }
    ReleaseImage(back);
    ReleaseImage(src);
  }
}

// Floating-point pixels: written losslessly and read back as they were, in
// djxl as the same floats.
TEST(Jxl, FloatPixelsRoundTrip) {
  REQUIRE_JXL_TOOLS();
  TOptionsGuard guard;
  SetImagingOption(OptJxlLossless, 1);
  SetImagingOption(OptJxlEffort, 2);
  TestSupport::TempDir tmp;
  for (TImageFormat format : {fmtR32F, fmtA32B32G32R32F}) {
    SCOPED_TRACE(int(format));
    TImageData src = Picture(33, 17, format);
    ASSERT_TRUE(WriteImageFile(tmp.File("f.jxl"), src));
    TImageData back = LoadFile(tmp.File("f.jxl"));
    EXPECT_TRUE(SamePixels(src, back));
    Shell("djxl " + Q(tmp.File("f.jxl")) + " " + Q(tmp.File("f.pfm")));
    TImageData peer = LoadFile(tmp.File("f.pfm"));
    TImageData ours;
    ASSERT_TRUE(DuplicateImage(src, ours));
    ASSERT_TRUE(ChangeImageFormat(ours, peer.Format));
    ASSERT_EQ(ours.Size, peer.Size);
    EXPECT_EQ(std::memcmp(ours.Bits, peer.Bits, size_t(ours.Size)), 0);
    ReleaseImage(ours);
    ReleaseImage(peer);
    ReleaseImage(back);
    ReleaseImage(src);
  }
}

// Lossy floats that are not finite light (not-a-number, infinities, values
// beyond half floats) are saved as the nearest finite light instead of
// stopping the program inside the encoder.
TEST(Jxl, LossyFloatsOutsideFiniteLightAreHeldInRange) {
  TOptionsGuard guard;
  TestSupport::InitCore();
  SetImagingOption(OptJxlLossless, 0);
  SetImagingOption(OptJxlEffort, 3);
  TestSupport::TempDir tmp;
  TImageData src = Picture(37, 21, fmtA32B32G32R32F);
  auto* f = static_cast<float*>(src.Bits);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 3e-41f};
  for (size_t i = 0; i < size_t(src.Size) / sizeof(float); i += 3) f[i] = odd[i % 6];
  ASSERT_TRUE(WriteImageFile(tmp.File("odd.jxl"), src));
  TImageData back = LoadFile(tmp.File("odd.jxl"));
  ASSERT_EQ(back.Format, fmtA32B32G32R32F);
  const auto* b = static_cast<const float*>(back.Bits);
  for (size_t i = 0; i < size_t(back.Size) / sizeof(float); ++i) {
    ASSERT_TRUE(std::isfinite(b[i])) << i;
    ASSERT_LE(std::fabs(b[i]), 70000.0f) << i;
  }
  ReleaseImage(back);
  ReleaseImage(src);
}

// An animation (from a GIF of ImageMagick's): its first frame, or every
// frame when all are asked for, each as our GIF reader reads the GIF.
TEST(Jxl, AnimationFirstFrameOrEveryFrame) {
  REQUIRE_JXL_TOOLS();
  REQUIRE_PROGRAM("convert");
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  Shell("convert -delay 10 -size 40x30 xc:red gradient:yellow-navy -size 20x10 xc:lime -layers coalesce " +
        Q(tmp.File("anim.gif")));
  Shell("cjxl -d 0 -e 1 " + Q(tmp.File("anim.gif")) + " " + Q(tmp.File("anim.jxl")));
  TDynImageDataArray gif, all;
  ASSERT_TRUE(ReadImagesFromFile(tmp.File("anim.gif"), gif));
  ASSERT_EQ(gif.size(), 3u);
  TImageData first = LoadFile(tmp.File("anim.jxl"));
  EXPECT_EQ(MaxDifference(first, gif[0]), 0);
  ASSERT_TRUE(ReadImagesFromFile(tmp.File("anim.jxl"), all));
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(MaxDifference(all[i], gif[i]), 0) << i;
  }
  ReleaseImageArray(all);
  ReleaseImageArray(gif);
  // Every frame held counts toward the pixel limit.
  SetImagingOption(OptMaxPixels, 40 * 30 * 2 + 10);
  TDynImageDataArray images;
  std::string message;
  try {
    JxlHandler()->LoadFromFile(tmp.File("anim.jxl"), images, false);
  } catch (const EImagingError& e) {
    message = e.what();
  }
  ReleaseImageArray(images);
  EXPECT_NE(message.find("JPEG XL animation of 3 frames of 40 x 30 pixels is above the pixel limit of 2410 pixels."),
            std::string::npos)
      << message;
  ReleaseImage(first);
}

// A JPEG saved unchanged is recompressed from its own data: djxl gives the
// original bytes back. Without the source (or with the option off) the
// pixels are encoded, and a JPEG recompressed by cjxl loads as djxl decodes it.
TEST(Jxl, JpegRecompressionGivesTheOriginalBytesBack) {
  REQUIRE_JXL_TOOLS();
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  const struct {
    TImageFormat Format;
    int32_t JpegQuality;
    bool Transcode;
    const char* Peer;  // a command that rewrites in.jpg, or ""
  } cases[] = {{fmtR8G8B8, 85, true, ""},
               {fmtGray8, 70, true, ""},
               {fmtR8G8B8, 95, false, ""},
               {fmtR8G8B8, 90, true, "convert IN -interlace Plane -sampling-factor 2x1 IN"},
               {fmtR8G8B8, 90, true, "convert IN -quality 60 -comment 'made by hand' IN"},
               // JPEG files the recompression does not take (four channels,
               // arithmetic coding): written from their pixels.
               {fmtR8G8B8, 90, false, "convert IN -colorspace CMYK IN"},
               {fmtR8G8B8, 90, false, "djpeg IN > PPM && cjpeg -arithmetic PPM > IN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Format)) + " " + c.Peer);
    TImageData src = Picture(75, 49, c.Format);
    SetImagingOption(OptJpegQuality, c.JpegQuality);
    ASSERT_TRUE(WriteImageFile(tmp.File("in.jpg"), src));
    if (c.Peer[0]) {
      std::string command = c.Peer;
      for (size_t at; (at = command.find("PPM")) != std::string::npos;) command.replace(at, 3, Q(tmp.File("in.ppm")));
      for (size_t at; (at = command.find("IN")) != std::string::npos;) command.replace(at, 2, Q(tmp.File("in.jpg")));
      if (TestSupport::RunCommand(command + " 2>/dev/null") != 0) {
        std::cout << "[ skipped  ] " << c.Peer << " (peer tool missing)\n";
        ReleaseImage(src);
        continue;
      }
    }
    const std::vector<uint8_t> original = TestSupport::ReadFileBytes(tmp.File("in.jpg"));
    TImageData loaded = LoadFile(tmp.File("in.jpg"));
    SetImagingOption(OptJxlTranscodeJpeg, c.Transcode ? 1 : 0);
    {
      TSourceFileScope source(tmp.File("in.jpg"), loaded);
      ASSERT_TRUE(WriteImageFile(tmp.File("out.jxl"), loaded));
    }
    TestSupport::RunCommand("rm -f " + Q(tmp.File("back.jpg")));
    const int rc = TestSupport::RunCommand("djxl " + Q(tmp.File("out.jxl")) + " " + Q(tmp.File("back.jpg")) +
                                           " >/dev/null 2>&1");
    TImageData decoded = LoadFile(tmp.File("out.jxl"));
    EXPECT_EQ(decoded.Width, loaded.Width);
    if (!c.Transcode) EXPECT_GE(Psnr(decoded, loaded), 35.0);
    ReleaseImage(decoded);
    if (c.Transcode) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(TestSupport::ReadFileBytes(tmp.File("back.jpg")), original);
      // Our decode of it: the JPEG's pixels as libjxl decodes them.
      TImageData ours = LoadFile(tmp.File("out.jxl"));
      Shell("djxl " + Q(tmp.File("out.jxl")) + " " + Q(tmp.File("back.png")));
      TImageData peer = LoadFile(tmp.File("back.png"));
      EXPECT_EQ(MaxDifference(ours, peer), 0);
      EXPECT_LE(MaxDifference(ours, loaded), 3);
      ReleaseImage(peer);
      // cjxl's recompression of the same JPEG loads as djxl decodes it,
      // and as ours does.
      Shell("cjxl --lossless_jpeg=1 " + Q(tmp.File("in.jpg")) + " " + Q(tmp.File("peer.jxl")));
      Shell("djxl " + Q(tmp.File("peer.jxl")) + " " + Q(tmp.File("peer.png")));
      TImageData theirs = LoadFile(tmp.File("peer.jxl"));
      peer = LoadFile(tmp.File("peer.png"));
      EXPECT_EQ(MaxDifference(theirs, peer), 0);
      EXPECT_TRUE(SamePixels(theirs, ours));
      ReleaseImage(theirs);
      ReleaseImage(peer);
      ReleaseImage(ours);
    } else {
      EXPECT_NE(TestSupport::ReadFileBytes(tmp.File("back.jpg")), original);
    }
    // The same image without its source, or changed, is encoded from pixels.
    TImageData copy;
    ASSERT_TRUE(DuplicateImage(loaded, copy));
    {
      TSourceFileScope source(tmp.File("in.jpg"), loaded);
      EXPECT_EQ(TSourceFileScope::SourceFileOf(loaded), tmp.File("in.jpg"));
      EXPECT_EQ(TSourceFileScope::SourceFileOf(copy), "");
    }
    EXPECT_EQ(TSourceFileScope::SourceFileOf(loaded), "");
    ReleaseImage(copy);
    ReleaseImage(loaded);
    ReleaseImage(src);
  }
  SetImagingOption(OptJpegQuality, 100);
}

// The size from the basic info meets the pixel limit before any pixel
// memory; damaged and truncated files fail with the reason.
TEST(Jxl, PixelLimitAndDamagedFiles) {
  TOptionsGuard guard;
  TJpegXLFileFormat* h = JxlHandler();
  TImageData src = Picture(120, 80, fmtR8G8B8);
  SetImagingOption(OptJxlEffort, 3);
  std::vector<uint8_t> file(1 << 20);
  int32_t size = int32_t(file.size());
  ASSERT_TRUE(h->SaveToMemory(file.data(), size, {src}, true));
  file.resize(size_t(size));

  SetImagingOption(OptMaxPixels, 120 * 80 - 1);
  EXPECT_NE(LoadError(h, file).find("The image has 120 x 80 pixels, more than the limit of 9,599 pixels."),
            std::string::npos)
      << LoadError(h, file);
  SetImagingOption(OptMaxPixels, DefaultMaxPixels);

  std::vector<uint8_t> truncated(file.begin(), file.begin() + long(file.size() / 2));
  std::vector<uint8_t> damaged = file;
  std::fill(damaged.begin() + 2, damaged.end(), uint8_t(0xFF));
  const struct {
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } cases[] = {{truncated, "JPEG XL Error while decoding: the file ends before the image does."},
               {damaged, "JPEG XL Error while decoding: the data is damaged or uses a feature the decoder lacks."},
               {{0xFF, 0x0A}, "JPEG XL Error while decoding: the file ends before the image does."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes.size());
    bool loaded = true;
    const std::string message = LoadError(h, c.Bytes, &loaded);
    EXPECT_FALSE(loaded);
    EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
  }
  ReleaseImage(src);
}

// A cancel ends a save and a load within a second.
TEST(Jxl, CancelEndsLoadAndSaveAtOnce) {
  TOptionsGuard guard;
  TestSupport::TempDir tmp;
  TImageData big = Picture(3000, 2000, fmtR8G8B8);
  SetImagingOption(OptJxlEffort, 7);
  const std::string file = tmp.File("big.jxl");
  std::string msg;
  const double saveMs = CancelLatency(150, [&] { WriteImageFile(file, big); }, msg);
  EXPECT_NE(msg.find("Operation cancelled"), std::string::npos) << msg;
  EXPECT_LT(saveMs, 1000.0);
  std::cout << "[ cancel   ] save ended " << saveMs << " ms after the cancel\n";
  EXPECT_TRUE(WaitForAbandonedWork(120000));

  SetImagingOption(OptJxlEffort, 3);
  ASSERT_TRUE(WriteImageFile(file, big));
  for (int delay : {0, 40}) {
    msg.clear();
    const double loadMs = CancelLatency(delay, [&] {
      TImageData img;
      ReadImageFile(file, img);
      ReleaseImage(img);
    }, msg);
    EXPECT_NE(msg.find("Operation cancelled"), std::string::npos) << msg;
    EXPECT_LT(loadMs, 1000.0);
    std::cout << "[ cancel   ] load ended " << loadMs << " ms after the cancel\n";
  }
  ReleaseImage(big);
}
