// The output settings against peers: JPEG quality and chroma subsampling
// against cjpeg, PNG levels and filters decoded by ImageMagick and Pillow,
// resizing against Pillow's resize, Floyd–Steinberg GIF output against
// ImageMagick's, and the resize sizes and background flattening themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "TestSupport.h"

using namespace Imaging;
using TestSupport::TempDir;

namespace {

// Gives each test the same starting options: SetUp prepares the library core, and TearDown writes
// fixed values back into the shared options the tests change, so one test's settings do not carry
// into the next.
class OutputSettingsTest : public ::testing::Test {
protected:
  void SetUp() override { TestSupport::InitCore(); }
  void TearDown() override {
    SetImagingOption(OptJpegQuality, 90);
    SetImagingOption(OptJpegSubsampling, 0);
    SetImagingOption(OptPngCompressLevel, 5);
    SetImagingOption(OptPngPreFilter, 5);
    SetImagingOption(OptDithering, 0);
    SetImagingOption(OptFlattenAlpha, 0);
    SetImagingOption(OptBackgroundColor, 0xFFFFFF);
    SetImagingOption(OptResizeMode, 0);
    SetImagingOption(OptSamplingFilter, 1);
  }
};

// A photo-like R8G8B8 image: smooth shading, edges and fine texture.
TImageData Photo(int32_t W, int32_t H) {
  TImageData image;
  ResetImage(image);
  EXPECT_TRUE(CreateImage(W, H, fmtR8G8B8, image));
  auto* p = static_cast<uint8_t*>(image.Bits);
  // A linear congruential generator with a fixed seed, so every call with the same size gives the
  // same pixels and the peer comparisons can be repeated.
  uint32_t seed = 12345;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte of the state mod 9, minus 4, gives noise in -4..4 on every channel.
      int noise = int((seed >> 24) % 9) - 4;
      // Smooth shading in red, a vertical ramp with fine diagonal ripples in green, and 40-pixel
      // checker squares in blue. At (0, 0): r = 128, g = 60, b = 40 + 30 = 70, before noise.
      double r = 128 + 90 * std::sin(x / 37.0) * std::cos(y / 23.0);
      double g = 60 + 150.0 * y / H + 20 * std::sin((x + y) / 5.0);
      double b = ((x / 40 + y / 40) % 2 ? 200 : 40) + 30 * std::cos(x / 11.0);
      // Bytes are written blue first, so the fmtR8G8B8 memory order is B, G, R; RgbOf swaps it
      // back.
      p[2] = uint8_t(std::clamp(int(r) + noise, 0, 255));
      p[1] = uint8_t(std::clamp(int(g) + noise, 0, 255));
      p[0] = uint8_t(std::clamp(int(b) + noise, 0, 255));
    }
  return image;
}

// The RGB bytes of a binary PPM (P6, maxval 255).
bool ReadPpm(const std::string& File, int& W, int& H, std::vector<uint8_t>& Rgb) {
  std::ifstream in(File, std::ios::binary);
  std::string magic;
  int maxval = 0;
  // Only the 8-bit form is accepted; any other magic or maxval returns false before W and H are
  // used to size the buffer.
  if (!(in >> magic >> W >> H >> maxval) || magic != "P6" || maxval != 255) return false;
  // Consumes the single whitespace byte that ends the header, so the first pixel byte is not taken
  // as a separator.
  in.get();
  Rgb.resize(size_t(W) * size_t(H) * 3);
  return bool(in.read(reinterpret_cast<char*>(Rgb.data()), std::streamsize(Rgb.size())));
}

// Peak signal-to-noise ratio over all bytes of A, with B read at the same indices. Identical
// inputs give 99 instead of an infinite value. An MSE of 1 gives 10 * log10(65025), about 48.1 dB.
double Psnr(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  double sum = 0;
  for (size_t i = 0; i < A.size(); ++i) sum += double(int(A[i]) - int(B[i])) * (int(A[i]) - int(B[i]));
  double mse = sum / double(A.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns the image as tightly packed R, G, B bytes, the same order as PPM data and the RGBA
// decoders. It works on a copy, so the caller's image keeps its format.
std::vector<uint8_t> RgbOf(const TImageData& Image) {
  TImageData copy;
  ResetImage(copy);
  DuplicateImage(Image, copy);
  ChangeImageFormat(copy, fmtR8G8B8);
  std::vector<uint8_t> rgb(size_t(copy.Width) * size_t(copy.Height) * 3);
  auto* p = static_cast<const uint8_t*>(copy.Bits);
  // Swaps the B, G, R memory order into R, G, B.
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = p[i + 2];
    rgb[i + 1] = p[i + 1];
    rgb[i + 2] = p[i];
  }
  ReleaseImage(copy);
  return rgb;
}

// Each case writes the same photo with our JPEG writer and with cjpeg at the matching quality and
// sampling. Both files are decoded with the same djpeg, and the pixels must agree byte for byte.
// Subsampling 0, 1 and 2 pair with cjpeg's 2x2 (4:2:0), 2x1 (4:2:2) and 1x1 (4:4:4).
TEST_F(OutputSettingsTest, JpegQualityAndSubsamplingMatchCjpeg) {
  REQUIRE_PROGRAM("cjpeg");
  REQUIRE_PROGRAM("djpeg");
  TempDir dir;
  // 203 x 131 leaves partial 8 x 8 and 16 x 16 blocks on the right and bottom edges, so edge
  // padding is compared too.
  TImageData photo = Photo(203, 131);  // sizes that are no multiple of the blocks
  ASSERT_TRUE(WriteImageFile(dir.File("in.ppm"), photo));
  struct {
    int Quality, Subsampling;
    const char* Sample;
  } cases[] = {{100, 0, "2x2"}, {85, 0, "2x2"}, {85, 1, "2x1"}, {85, 2, "1x1"}, {40, 1, "2x1"}, {1, 2, "1x1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Quality) + " " + c.Sample);
    SetImagingOption(OptJpegQuality, c.Quality);
    SetImagingOption(OptJpegSubsampling, c.Subsampling);
    ASSERT_TRUE(WriteImageFile(dir.File("own.jpg"), photo));
    // Below quality 25 the tables pass 255; the handler keeps them baseline.
    ASSERT_EQ(TestSupport::RunCommand("cjpeg" + std::string(c.Quality < 25 ? " -baseline" : "") + " -quality " +
                                      std::to_string(c.Quality) + " -sample " + c.Sample +
                                      " -outfile " + dir.File("peer.jpg") + " " + dir.File("in.ppm")),
              0);
    ASSERT_EQ(TestSupport::RunCommand("djpeg -ppm -outfile " + dir.File("own.ppm") + " " + dir.File("own.jpg")), 0);
    ASSERT_EQ(TestSupport::RunCommand("djpeg -ppm -outfile " + dir.File("peer.ppm") + " " + dir.File("peer.jpg")), 0);
    int w1, h1, w2, h2;
    std::vector<uint8_t> own, peer;
    ASSERT_TRUE(ReadPpm(dir.File("own.ppm"), w1, h1, own));
    ASSERT_TRUE(ReadPpm(dir.File("peer.ppm"), w2, h2, peer));
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1, h2);
    // A whole-buffer equality check; a mismatch only reports that the buffers differ, and
    // SCOPED_TRACE names the case.
    EXPECT_TRUE(own == peer);
  }
  // A value outside the choices is put back to 4:2:0 before a save.
  SetImagingOption(OptJpegSubsampling, 7);
  ASSERT_TRUE(WriteImageFile(dir.File("own.jpg"), photo));
  // The save writes the corrected value back into the shared option, so reading it afterwards
  // shows 0.
  EXPECT_EQ(GetImagingOption(OptJpegSubsampling), 0);
  ReleaseImage(photo);
}

// Runs 4 levels times 7 filter settings, giving 28 files. PNG is lossless, so every file must
// decode to exactly the source RGB in the RGBA peer decoder and, when Pillow is present, in Pillow
// too.
TEST_F(OutputSettingsTest, PngLevelsAndFiltersDecodeExactlyInPeers) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  TImageData photo = Photo(97, 61);
  const std::vector<uint8_t> rgb = RgbOf(photo);
  for (int level : {0, 1, 6, 9})
    for (int filter = 0; filter <= 6; ++filter) {
      SCOPED_TRACE("level " + std::to_string(level) + " filter " + std::to_string(filter));
      SetImagingOption(OptPngCompressLevel, level);
      SetImagingOption(OptPngPreFilter, filter);
      std::string file = dir.File("l" + std::to_string(level) + "f" + std::to_string(filter) + ".png");
      ASSERT_TRUE(WriteImageFile(file, photo));
      int32_t w, h;
      std::vector<uint8_t> rgba;
      ASSERT_TRUE(TestSupport::PeerDecodeRGBA(file, w, h, rgba));
      std::vector<uint8_t> peer;
      // Drops every fourth byte (alpha) so the peer's RGBA lines up with the RGB reference.
      for (size_t i = 0; i < rgba.size(); i += 4) peer.insert(peer.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
      EXPECT_TRUE(peer == rgb);
      if (TestSupport::HavePillow()) {
        // Pillow converts the PNG to RGB and saves a PPM, which ReadPpm then parses.
        ASSERT_EQ(TestSupport::RunCommand(TestSupport::PillowPython() + " -c \"from PIL import Image; Image.open('" +
                                          file + "').convert('RGB').save('" + dir.File("pillow.ppm") + "')\""),
                  0);
        int pw, ph;
        std::vector<uint8_t> pillow;
        ASSERT_TRUE(ReadPpm(dir.File("pillow.ppm"), pw, ph, pillow));
        EXPECT_TRUE(pillow == rgb);
      }
    }
  ReleaseImage(photo);
}

// Each case resizes with our kernel and with the Pillow filter named beside it, then compares the
// results. Bilinear cases must match within one level per channel; bicubic and Lanczos cases need
// a PSNR of at least 45 dB. The 1000 x 750 case enlarges instead of shrinking.
TEST_F(OutputSettingsTest, ResizeMatchesPillow) {
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  TempDir dir;
  TImageData photo = Photo(640, 480);
  ASSERT_TRUE(WriteImageFile(dir.File("in.ppm"), photo));
  struct {
    TSampleKernel Kernel;
    const char* Pillow;
    int32_t W, H;
    double MinPsnr;  // 0: every channel within 1 level
  } cases[] = {{skTriangle, "BILINEAR", 256, 192, 0},  {skCatmullRom, "BICUBIC", 256, 192, 45},
               {skLanczos3, "LANCZOS", 256, 192, 45},  {skLanczos3, "LANCZOS", 1000, 750, 45},
               {skTriangle, "BILINEAR", 333, 250, 0},  {skCatmullRom, "BICUBIC", 160, 120, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Pillow) + " " + std::to_string(c.W));
    TImageData image;
    ResetImage(image);
    // Each case starts from an untouched copy, because ResampleImage changes the image in place.
    ASSERT_TRUE(DuplicateImage(photo, image));
    ASSERT_TRUE(ResampleImage(image, c.W, c.H, c.Kernel));
    ASSERT_EQ(image.Width, c.W);
    ASSERT_EQ(image.Height, c.H);
    std::vector<uint8_t> own = RgbOf(image);
    ReleaseImage(image);
    std::string script = "from PIL import Image; Image.open('" + dir.File("in.ppm") + "').resize((" +
                         std::to_string(c.W) + "," + std::to_string(c.H) + "), Image." + c.Pillow + ").save('" +
                         dir.File("peer.ppm") + "')";
    ASSERT_EQ(TestSupport::RunCommand(TestSupport::PillowPython() + " -c \"" + script + "\""), 0);
    int w, h;
    std::vector<uint8_t> peer;
    ASSERT_TRUE(ReadPpm(dir.File("peer.ppm"), w, h, peer));
    ASSERT_EQ(peer.size(), own.size());
    // A MinPsnr of 0 selects the stricter per-byte check.
    if (c.MinPsnr == 0) {
      int worst = 0;
      for (size_t i = 0; i < own.size(); ++i) worst = std::max(worst, std::abs(int(own[i]) - int(peer[i])));
      EXPECT_LE(worst, 1);
    } else {
      EXPECT_GE(Psnr(own, peer), c.MinPsnr);
    }
  }
  ReleaseImage(photo);
}

TEST_F(OutputSettingsTest, FloydSteinbergGifReachesImageMagick) {
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  TImageData photo = Photo(320, 240);
  const std::vector<uint8_t> rgb = RgbOf(photo);
  ASSERT_TRUE(WriteImageFile(dir.File("in.ppm"), photo));
  // PSNR of a decoded file against the source, of the pixels or of 4 x 4
  // block means (error diffusion keeps the local average colour).
  auto psnrOf = [&](const std::string& File, bool Blocks) {
    int32_t w, h;
    std::vector<uint8_t> rgba, out;
    EXPECT_TRUE(TestSupport::PeerDecodeRGBA(File, w, h, rgba));
    for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
    if (out.size() != rgb.size()) return 0.0;
    if (!Blocks) return Psnr(out, rgb);
    std::vector<uint8_t> a, b;
    // Only whole 4 x 4 blocks are averaged; 320 x 240 divides exactly into 80 x 60 blocks.
    for (int32_t y = 0; y + 4 <= h; y += 4)
      for (int32_t x = 0; x + 4 <= w; x += 4)
        for (int c = 0; c < 3; ++c) {
          int sa = 0, sb = 0;
          for (int j = 0; j < 16; ++j) {
            size_t at = (size_t(y + j / 4) * size_t(w) + size_t(x + j % 4)) * 3 + size_t(c);
            sa += out[at];
            sb += rgb[at];
          }
          // Rounded mean of 16 samples: a sum of 2000 gives (2000 + 8) / 16 = 125.
          a.push_back(uint8_t((sa + 8) / 16));
          b.push_back(uint8_t((sb + 8) / 16));
        }
    return Psnr(a, b);
  };
  // Written before dithering is enabled, so it uses the dithering value left by TearDown (0) and
  // serves as the undithered baseline.
  ASSERT_TRUE(WriteImageFile(dir.File("plain.gif"), photo));
  SetImagingOption(OptDithering, dmFloydSteinberg);
  ASSERT_TRUE(WriteImageFile(dir.File("fs.gif"), photo));
  // ImageMagick quantizes the same source to 256 colours with its own Floyd-Steinberg diffusion,
  // and that file is the reference.
  ASSERT_EQ(TestSupport::RunCommand("convert " + dir.File("in.ppm") + " -dither FloydSteinberg -colors 256 " +
                                    dir.File("peer.gif")),
            0);
  // Diffusion keeps local means closer than plain mapping does, and the
  // pixels are at least as close as ImageMagick's Floyd-Steinberg output.
  EXPECT_GT(psnrOf(dir.File("fs.gif"), true), psnrOf(dir.File("plain.gif"), true));
  EXPECT_GE(psnrOf(dir.File("fs.gif"), false), psnrOf(dir.File("peer.gif"), false));
  std::printf("pixel PSNR: median cut %.2f dB, with Floyd-Steinberg %.2f dB, ImageMagick's %.2f dB\n",
              psnrOf(dir.File("plain.gif"), false), psnrOf(dir.File("fs.gif"), false),
              psnrOf(dir.File("peer.gif"), false));
  // Checks that the option changes the output at all, because the means test alone could pass for
  // other reasons.
  EXPECT_NE(TestSupport::ReadFileBytes(dir.File("plain.gif")), TestSupport::ReadFileBytes(dir.File("fs.gif")));
  // The same image dithers the same way every time.
  ASSERT_TRUE(WriteImageFile(dir.File("fs2.gif"), photo));
  EXPECT_EQ(TestSupport::ReadFileBytes(dir.File("fs2.gif")), TestSupport::ReadFileBytes(dir.File("fs.gif")));
  ReleaseImage(photo);
}

// Real photos of the peer corpus (landscapes, a portrait, indoor scenes):
// the Floyd-Steinberg GIF is at least as close to the photo, pixel for
// pixel, as ImageMagick's Floyd-Steinberg output with 256 colours.
TEST_F(OutputSettingsTest, FloydSteinbergGifReachesImageMagickOnCorpusPhotos) {
  // Repeats the pixel PSNR comparison with ImageMagick on real JPEG photos from the corpus. Each
  // photo is read, forced to 8-bit RGB, saved as the PPM input for convert, and written as our
  // dithered GIF.
  REQUIRE_CORPUS();
  REQUIRE_PROGRAM("convert");
  const char* photos[] = {"flower.jpg", "flower2.jpg", "sugarshack_bad_mpo_header.jpg", "icc_profile_big.jpg",
                          "exif-72dpi-int.jpg"};
  SetImagingOption(OptDithering, dmFloydSteinberg);
  for (const char* name : photos) {
    SCOPED_TRACE(name);
    const std::string path = (TestSupport::CorpusDir() / "pillow" / "jpeg" / name).string();
    TImageData photo;
    ResetImage(photo);
    ASSERT_TRUE(ReadImageFile(path, photo));
    ASSERT_TRUE(ChangeImageFormat(photo, fmtR8G8B8));
    const std::vector<uint8_t> rgb = RgbOf(photo);
    TempDir dir;
    ASSERT_TRUE(WriteImageFile(dir.File("in.ppm"), photo));
    ASSERT_TRUE(WriteImageFile(dir.File("fs.gif"), photo));
    ASSERT_EQ(TestSupport::RunCommand("convert " + dir.File("in.ppm") + " -dither FloydSteinberg -colors 256 " +
                                      dir.File("peer.gif")),
              0);
    // The same pixel measure as the lambda in the synthetic test, without the block option. A size
    // mismatch again scores 0.0.
    auto psnrOf = [&](const std::string& File) {
      int32_t w, h;
      std::vector<uint8_t> rgba, out;
      EXPECT_TRUE(TestSupport::PeerDecodeRGBA(File, w, h, rgba));
      for (size_t i = 0; i < rgba.size(); i += 4)
        out.insert(out.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
      return out.size() == rgb.size() ? Psnr(out, rgb) : 0.0;
    };
    const double own = psnrOf(dir.File("fs.gif")), peer = psnrOf(dir.File("peer.gif"));
    std::printf("%s: Floyd-Steinberg %.2f dB, ImageMagick's %.2f dB\n", name, own, peer);
    EXPECT_GE(own, peer);
    ReleaseImage(photo);
  }
}

// Each row gives a source size, a mode, fit box, percent and no-enlarge flag, the expected return
// value (whether the size changes), and the expected size. For example, 3000 x 4000 fit into 1600
// x 1200 scales by min(1600 / 3000, 1200 / 4000) = 0.3, giving 900 x 1200. For 4000 x 1000 the
// factor is 0.4, giving 1600 x 400.
TEST_F(OutputSettingsTest, ResizeTargetSizes) {
  struct {
    int32_t W, H, Mode, FitW, FitH, Percent;
    bool NoEnlarge;
    bool Changed;
    int32_t NewW, NewH;
  } cases[] = {
      {4000, 3000, rmNone, 1600, 1200, 50, true, false, 4000, 3000},
      {4000, 3000, rmFit, 1600, 1200, 50, true, true, 1600, 1200},
      {3000, 4000, rmFit, 1600, 1200, 50, true, true, 900, 1200},
      {4000, 1000, rmFit, 1600, 1200, 50, true, true, 1600, 400},
      {1001, 1000, rmFit, 100, 100, 50, true, true, 100, 100},  // 99.9 rounds to 100
      {800, 600, rmFit, 1600, 1200, 50, true, false, 800, 600},
      {800, 600, rmFit, 1600, 1200, 50, false, true, 1600, 1200},
      {800, 600, rmPercent, 1, 1, 50, true, true, 400, 300},
      {3, 3, rmPercent, 1, 1, 50, true, true, 2, 2},  // 1.5 rounds half up
      {1, 1, rmPercent, 1, 1, 1, true, false, 1, 1},
      {800, 600, rmPercent, 1, 1, 200, true, false, 800, 600},
      {800, 600, rmPercent, 1, 1, 200, false, true, 1600, 1200},
      {10000, 1, rmFit, 100, 100, 50, true, true, 100, 1},
  };
  for (const auto& c : cases) {
    int32_t w = 0, h = 0;
    // The output size is checked even when false is returned; unchanged rows expect the source
    // size back.
    EXPECT_EQ(ResizeTargetSize(c.W, c.H, c.Mode, c.FitW, c.FitH, c.Percent, c.NoEnlarge, w, h), c.Changed)
        << c.W << "x" << c.H << " mode " << c.Mode;
    EXPECT_EQ(w, c.NewW);
    EXPECT_EQ(h, c.NewH);
  }
}

// A 50 % resize through the options must give bytes identical to calling ResampleImage directly
// with Lanczos3 at 50 x 40. Switching the mode to rmNone must then return false and leave the
// width at 100.
TEST_F(OutputSettingsTest, ApplyResizeOptionsUsesTheSamplingFilter) {
  TImageData photo = Photo(100, 80);
  SetImagingOption(OptResizeMode, rmPercent);
  SetImagingOption(OptResizePercent, 50);
  SetImagingOption(OptSamplingFilter, skLanczos3);
  TImageData a, b;
  ResetImage(a);
  ResetImage(b);
  DuplicateImage(photo, a);
  DuplicateImage(photo, b);
  ASSERT_TRUE(ApplyResizeOptions(a));
  ASSERT_TRUE(ResampleImage(b, 50, 40, skLanczos3));
  // Compares a.Size bytes, which relies on both images having the same size and format.
  EXPECT_EQ(0, std::memcmp(a.Bits, b.Bits, size_t(a.Size)));
  SetImagingOption(OptResizeMode, rmNone);
  EXPECT_FALSE(ApplyResizeOptions(photo));
  EXPECT_EQ(photo.Width, 100);
  ReleaseImage(a);
  ReleaseImage(b);
  ReleaseImage(photo);
}

// An A8R8G8B8 image is written to several formats with flattening and background colour set. It is
// then read back with our decoder to see whether the transparent pixels were blended over the
// background or kept.
TEST_F(OutputSettingsTest, TransparentPixelsFlattenOnlyForFormatsWithoutAlpha) {
  TempDir dir;
  TImageData image;
  ResetImage(image);
  ASSERT_TRUE(CreateImage(16, 16, fmtA8R8G8B8, image));
  auto* p = static_cast<uint8_t*>(image.Bits);
  // Memory order per pixel is B, G, R, A.
  for (int i = 0; i < 256; ++i) {
    // Left half: fully transparent green; right half: half-transparent black.
    p[4 * i + 0] = 0;
    p[4 * i + 1] = i % 16 < 8 ? 255 : 0;
    p[4 * i + 2] = 0;
    p[4 * i + 3] = i % 16 < 8 ? 0 : 128;
  }
  struct {
    const char* Ext;
    int Flatten;
    uint32_t Background;
    int R, G, B, A;  // pixel (0, 0) decoded
    int R2;          // red of pixel (12, 0)
  } cases[] = {
      {"ppm", 1, 0xFF0000, 255, 0, 0, 255, 127}, {"ppm", 1, 0xFFFFFF, 255, 255, 255, 255, 127},
      {"bmp", 1, 0xFF0000, 0, 255, 0, 0, 0},     {"png", 1, 0xFF0000, 0, 255, 0, 0, 0},
      {"gif", 1, 0x0000FF, 0, 0, 255, 255, 0},   {"ppm", 0, 0xFF0000, 0, 255, 0, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Ext) + " flatten " + std::to_string(c.Flatten));
    SetImagingOption(OptFlattenAlpha, c.Flatten);
    SetImagingOption(OptBackgroundColor, int32_t(c.Background));
    std::string file = dir.File(std::string("out.") + c.Ext);
    ASSERT_TRUE(WriteImageFile(file, image));
    int32_t w, h;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(TestSupport::OwnDecodeRGBA(file, w, h, rgba));
    // Only pixel (0, 0) and the red byte of pixel (12, 0) are checked; they stand for the left and
    // right halves.
    EXPECT_EQ(rgba[0], c.R);
    EXPECT_EQ(rgba[1], c.G);
    EXPECT_EQ(rgba[2], c.B);
    EXPECT_EQ(rgba[3], c.A);
    EXPECT_EQ(rgba[12 * 4], c.R2);
  }
  ReleaseImage(image);
}

}  // namespace

namespace {

// A load for a conversion that shrinks a JPEG decodes it at a reduced scale;
// the final size still comes from the file's size, and the pixels stay
// within 45 dB of Pillow resizing the whole image.
TEST_F(OutputSettingsTest, ReducedJpegLoadsResizeLikeFullOnes) {
  // For a fit to 256 x 256 and for 30 % and 80 %, the JPEG is read inside a TResizeLoadScope. The
  // scope must report the full 640 x 480 while the decoded image may be smaller.
  // ApplyResizeOptions then works from the full size, so the final size matches a resize of the
  // full image, checked against Pillow's Lanczos at 45 dB or more.
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  // A camera-like photo: fractal shading with sensor noise, as JPEG.
  ASSERT_EQ(TestSupport::RunCommand("convert -seed 7 -size 640x480 plasma:fractal -attenuate 0.3 +noise Gaussian "
                                    "-quality 92 " + dir.File("in.jpg")),
            0);
  SetImagingOption(OptSamplingFilter, skLanczos3);
  struct {
    int32_t Mode, W, H, Percent;
    int32_t FinalW, FinalH;
  } cases[] = {{rmFit, 256, 256, 0, 256, 192}, {rmPercent, 0, 0, 30, 192, 144}, {rmPercent, 0, 0, 80, 512, 384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.FinalW));
    SetImagingOption(OptResizeMode, c.Mode);
    // Only the fields a case sets are written. Width, height and percent keep earlier values
    // otherwise, which the mode makes irrelevant.
    if (c.W) SetImagingOption(OptResizeWidth, c.W);
    if (c.H) SetImagingOption(OptResizeHeight, c.H);
    if (c.Percent) SetImagingOption(OptResizePercent, c.Percent);
    TImageData image;
    ResetImage(image);
    {
      TResizeLoadScope scope;
      ASSERT_TRUE(ReadImageFile(dir.File("in.jpg"), image));
      EXPECT_EQ(scope.FullWidth, 640);
      EXPECT_EQ(scope.FullHeight, 480);
      // The 512 case only needs the width to be no more than 640, so a full-size load also passes
      // there.
      EXPECT_LT(image.Width, c.FinalW == 512 ? 641 : 640);  // reduced unless the final size is large
      // Receives the full size from the scope instead of the decoded size, so the target is
      // computed as if the whole image had been loaded.
      ApplyResizeOptions(image, scope.FullWidth, scope.FullHeight);
    }
    ASSERT_EQ(image.Width, c.FinalW);
    ASSERT_EQ(image.Height, c.FinalH);
    std::vector<uint8_t> own = RgbOf(image);
    ReleaseImage(image);
    std::string script = "from PIL import Image; Image.open('" + dir.File("in.jpg") + "').resize((" +
                         std::to_string(c.FinalW) + "," + std::to_string(c.FinalH) + "), Image.LANCZOS).save('" +
                         dir.File("peer.ppm") + "')";
    ASSERT_EQ(TestSupport::RunCommand(TestSupport::PillowPython() + " -c \"" + script + "\""), 0);
    int w, h;
    std::vector<uint8_t> peer;
    ASSERT_TRUE(ReadPpm(dir.File("peer.ppm"), w, h, peer));
    EXPECT_GE(Psnr(own, peer), 45.0);
  }
  // The JPEG colour of a JNG keeps the size of its alpha channel.
  TImageData rgba;
  ResetImage(rgba);
  ASSERT_TRUE(ReadImageFile(dir.File("in.jpg"), rgba));
  ChangeImageFormat(rgba, fmtA8R8G8B8);
  // Marks the first pixel's alpha as 7, so the image is not fully opaque when written as JNG.
  static_cast<uint8_t*>(rgba.Bits)[3] = 7;
  ASSERT_TRUE(WriteImageFile(dir.File("in.jng"), rgba));
  ReleaseImage(rgba);
  SetImagingOption(OptResizeMode, rmPercent);
  SetImagingOption(OptResizePercent, 25);
  {
    TResizeLoadScope scope;
    // A JNG read inside the scope must come back at the full 640 x 480, as the next checks
    // require. The later ApplyResizeOptions call still shrinks it by 25 % to 160 wide.
    ASSERT_TRUE(ReadImageFile(dir.File("in.jng"), rgba));
  }
  EXPECT_EQ(rgba.Width, 640);
  EXPECT_EQ(rgba.Height, 480);
  EXPECT_TRUE(ApplyResizeOptions(rgba));
  EXPECT_EQ(rgba.Width, 160);
  ReleaseImage(rgba);
}

}  // namespace

namespace {

// DDS: the chosen block compression and mipmap levels of a plain texture
// written from one image, read back by our loader and by ImageMagick.
TEST_F(OutputSettingsTest, DdsBlockCompressionAndMipMaps) {
  // For each compression and mipmap count, a 64 x 40 photo is saved as DDS and loaded back as an
  // array of levels. The level count, each level's size and each level's format are checked, and
  // ImageMagick's identify is asked for the first image's compression and size when it is
  // available.
  TempDir dir;
  TImageData photo = Photo(64, 40);
  struct {
    int32_t Compression, MipMaps;
    TImageFormat Format;
    size_t Levels;
    const char* Magick;  // ImageMagick's compression name
  } cases[] = {{dcNone, 1, fmtR8G8B8, 1, "None"}, {dcDXT1, 1, fmtDXT1, 1, "DXT1"},
               {dcDXT5, 3, fmtDXT5, 3, "DXT5"},     {dcNone, 0, fmtR8G8B8, 7, "None"},
               {dcDXT3, 0, fmtDXT3, 7, "DXT3"},     {dcATI1N, 1, fmtATI1N, 1, ""},
               {dcNone, 99, fmtR8G8B8, 7, "None"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Compression) + " " + std::to_string(c.MipMaps));
    SetImagingOption(OptDdsSaveCompression, c.Compression);
    SetImagingOption(OptDdsSaveMipMaps, c.MipMaps);
    std::string file = dir.File("out.dds");
    ASSERT_TRUE(WriteImageFile(file, photo));
    TDynImageDataArray images;
    ASSERT_TRUE(FindHandlerForFileName(file)->LoadFromFile(file, images));
    ASSERT_EQ(images.size(), c.Levels);
    for (size_t k = 0; k < images.size(); ++k) {
      // Every level has its own size; a block level whose sides are whole
      // 4 x 4 blocks stays in its block format, any other is decoded into
      // the format's plain partner and cut to its size.
      const int32_t w = std::max(1, 64 >> k), h = std::max(1, 40 >> k);
      EXPECT_EQ(images[k].Width, w);
      EXPECT_EQ(images[k].Height, h);
      TImageFormatInfo info;
      ASSERT_TRUE(QueryFormatInfo(c.Format, info));
      const bool whole = c.Compression == dcNone || (w % 4 == 0 && h % 4 == 0);
      EXPECT_EQ(images[k].Format, whole ? c.Format : info.SpecialNearestFormat);
    }
    ReleaseImageArray(images);
    // head -1 keeps only the first line, which describes the first image.
    if (*c.Magick && TestSupport::HaveProgram("identify")) {
      std::string out;
      ASSERT_EQ(TestSupport::RunCommand("identify -format '%C %w %h\\n' " + file + " 2>/dev/null | head -1", &out), 0);
      EXPECT_EQ(out, std::string(c.Magick) + " 64 40\n");
    }
  }
  // These two options are not reset in TearDown, so the test puts them back itself.
  SetImagingOption(OptDdsSaveCompression, 0);
  SetImagingOption(OptDdsSaveMipMaps, 1);
  ReleaseImage(photo);
}

}  // namespace

namespace {

// Transparent pixels do not bleed their colour into a resized image: colour
// is filtered premultiplied by alpha, as Pillow does.
TEST_F(OutputSettingsTest, ResizeWithAlphaMatchesPillow) {
  // A semi-transparent A8R8G8B8 image with fully transparent bright-green stripes is saved as PNG,
  // shrunk bilinearly to 48 x 36, and compared with Pillow's bilinear resize of the same PNG.
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  TempDir dir;
  TImageData image;
  ResetImage(image);
  ASSERT_TRUE(CreateImage(120, 90, fmtA8R8G8B8, image));
  auto* p = static_cast<uint8_t*>(image.Bits);
  for (int32_t y = 0; y < 90; ++y)
    for (int32_t x = 0; x < 120; ++x, p += 4) {
      // Columns where x % 20 is below 10 get alpha 0 and green 255; the other columns get alpha
      // 128 + y, so alpha varies from 128 to 217.
      const bool hole = x % 20 < 10;  // transparent stripes of bright green
      p[0] = uint8_t(x * 2);
      p[1] = hole ? 255 : uint8_t(y * 2);
      p[2] = uint8_t(200 - x);
      p[3] = hole ? 0 : uint8_t(128 + y);
    }
  // Saved before resampling, because ResampleImage replaces the image's pixels in place.
  ASSERT_TRUE(WriteImageFile(dir.File("in.png"), image));
  ASSERT_TRUE(ResampleImage(image, 48, 36, skTriangle));
  std::string script = "from PIL import Image; Image.open('" + dir.File("in.png") +
                       "').resize((48,36), Image.BILINEAR).save('" + dir.File("peer.png") + "')";
  ASSERT_EQ(TestSupport::RunCommand(TestSupport::PillowPython() + " -c \"" + script + "\""), 0);
  int32_t w, h;
  std::vector<uint8_t> peer;
  ASSERT_TRUE(TestSupport::OwnDecodeRGBA(dir.File("peer.png"), w, h, peer));
  p = static_cast<uint8_t*>(image.Bits);
  int worstAlpha = 0, worstColor = 0;
  for (int32_t i = 0; i < 48 * 36; ++i) {
    const uint8_t* q = &peer[size_t(i) * 4];  // R, G, B, A
    const uint8_t* o = p + i * 4;             // B, G, R, A
    worstAlpha = std::max(worstAlpha, std::abs(int(o[3]) - int(q[3])));
    // Colour is compared only where Pillow's alpha is at least 32. Below that, premultiplied
    // filtering leaves the colour of nearly transparent pixels poorly determined, and small
    // rounding differences grow when divided by a small alpha.
    if (q[3] >= 32)
      for (int c = 0; c < 3; ++c) worstColor = std::max(worstColor, std::abs(int(o[2 - c]) - int(q[c])));
  }
  EXPECT_LE(worstAlpha, 1);
  EXPECT_LE(worstColor, 3);
  ReleaseImage(image);
}

}  // namespace

namespace {

// PNG at level 6 with the adaptive filter is no larger than ImageMagick's
// file at the same level (-quality 65: level 6, adaptive) plus 2 %.
TEST_F(OutputSettingsTest, PngLevelSixIsAsSmallAsImageMagicks) {
  // A 400 x 300 noisy fractal from ImageMagick is written by us at level 6 with filter setting 6
  // and by convert at -quality 65. Our file may be at most 2 % larger than ImageMagick's.
  REQUIRE_PROGRAM("convert");
  TempDir dir;
  ASSERT_EQ(TestSupport::RunCommand("convert -seed 3 -size 400x300 plasma:fractal -attenuate 0.2 +noise Gaussian " +
                                    dir.File("in.ppm")),
            0);
  TImageData image;
  ResetImage(image);
  ASSERT_TRUE(ReadImageFile(dir.File("in.ppm"), image));
  SetImagingOption(OptPngCompressLevel, 6);
  SetImagingOption(OptPngPreFilter, 6);
  ASSERT_TRUE(WriteImageFile(dir.File("own.png"), image));
  ReleaseImage(image);
  ASSERT_EQ(TestSupport::RunCommand("convert " + dir.File("in.ppm") + " -quality 65 " + dir.File("peer.png")), 0);
  const double own = double(std::filesystem::file_size(dir.File("own.png")));
  const double peer = double(std::filesystem::file_size(dir.File("peer.png")));
  // The file sizes are converted to double so the 1.02 factor is applied without integer
  // truncation.
  EXPECT_LE(own, peer * 1.02) << own << " bytes against " << peer;
}

}  // namespace
