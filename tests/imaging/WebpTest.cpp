// WebP handler: registration and options, content test, files written at
// test time by cwebp, img2webp and webpmux against dwebp's and Pillow's
// decodes, our files in dwebp, Pillow and ImageMagick, animations with
// blending and disposal, the pixel limit, damaged files and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ImagingCodecWork.h"
#include "ImagingWebp.h"
#include "TestSupport.h"

using namespace Imaging;
namespace fs = std::filesystem;

namespace {

TImageFileFormat* WebPHandler() {
  TestSupport::InitCore();
  return FindHandlerByExtension("webp");
}

// Restores an option when the test ends.
struct TOptionGuard {
  int32_t Id, Old;
  TOptionGuard(int32_t AId, int32_t Value) : Id(AId), Old((TestSupport::InitCore(), GetImagingOption(AId))) {
    SetImagingOption(Id, Value);
  }
  ~TOptionGuard() { SetImagingOption(Id, Old); }
};

// RGBA rows, top-down.
struct TRgba {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Px;
  bool operator==(const TRgba& O) const { return Width == O.Width && Height == O.Height && Px == O.Px; }
};

TRgba ToRgba(const TImageData& Image) {
  TRgba r{Image.Width, Image.Height, {}};
  r.Px.resize(size_t(Image.Width) * Image.Height * 4);
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x) {
      TColor32Rec c = ReadPixel32(Image, x, y);
      uint8_t* p = &r.Px[(size_t(y) * Image.Width + x) * 4];
      p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
    }
  return r;
}

// Largest channel difference; -1 when the sizes differ.
int MaxDiff(const TRgba& A, const TRgba& B) {
  if (A.Width != B.Width || A.Height != B.Height) return -1;
  int worst = 0;
  for (size_t i = 0; i < A.Px.size(); ++i) worst = std::max(worst, std::abs(int(A.Px[i]) - int(B.Px[i])));
  return worst;
}

// PSNR over R, G and B.
double Psnr(const TRgba& A, const TRgba& B) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < A.Px.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = double(A.Px[i]) - B.Px[i];
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Reads a PAM (RGB_ALPHA or RGB) as dwebp -pam and ImageMagick write it.
bool ReadPam(const std::string& File, TRgba& Out) {
  std::vector<uint8_t> b = TestSupport::ReadFileBytes(File);
  std::string text(b.begin(), b.end());
  size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
  std::istringstream hs(text.substr(3, end - 3));
  std::string key;
  int depth = 0, maxval = 0;
  while (hs >> key) {
    if (key == "WIDTH") hs >> Out.Width;
    else if (key == "HEIGHT") hs >> Out.Height;
    else if (key == "DEPTH") hs >> depth;
    else if (key == "MAXVAL") hs >> maxval;
    else std::getline(hs, key);
  }
  if (maxval != 255 || (depth != 3 && depth != 4)) return false;
  const size_t count = size_t(Out.Width) * Out.Height;
  const uint8_t* p = b.data() + end + 7;
  if (b.size() < end + 7 + count * size_t(depth)) return false;
  Out.Px.resize(count * 4);
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) Out.Px[i * 4 + c] = p[i * depth + c];
    Out.Px[i * 4 + 3] = depth == 4 ? p[i * depth + 3] : 255;
  }
  return true;
}

bool Dwebp(const std::string& File, TRgba& Out) {
  std::string pam = File + ".dwebp.pam";
  return TestSupport::RunCommand("dwebp -quiet -pam '" + File + "' -o '" + pam + "' 2>/dev/null") == 0 &&
         ReadPam(pam, Out);
}

// Every frame of a file as Pillow composes it, as RGBA PAM files.
bool PillowFrames(const std::string& File, std::vector<TRgba>& Frames) {
  std::string script = "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                       "for i in range(getattr(im, 'n_frames', 1)):\n"
                       "    im.seek(i)\n    f = im.convert('RGBA')\n"
                       "    open(sys.argv[1] + '.%d.pam' % i, 'wb').write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\n"
                       "MAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n' % f.size + f.tobytes())\n"
                       "print(getattr(im, 'n_frames', 1))\n";
  std::string scriptFile = File + ".py", out;
  std::ofstream(scriptFile) << script;
  if (TestSupport::RunCommand(TestSupport::PillowPython() + " '" + scriptFile + "' '" + File + "' 2>/dev/null", &out) !=
      0)
    return false;
  int n = std::atoi(out.c_str());
  Frames.assign(size_t(n), {});
  for (int i = 0; i < n; ++i)
    if (!ReadPam(File + "." + std::to_string(i) + ".pam", Frames[size_t(i)])) return false;
  return n > 0;
}

// Every image of a file as we read it.
std::vector<TRgba> LoadAll(const std::string& File, bool OnlyFirst = false) {
  TDynImageDataArray images;
  EXPECT_TRUE(WebPHandler()->LoadFromFile(File, images, OnlyFirst)) << File;
  std::vector<TRgba> out;
  for (TImageData& img : images) out.push_back(ToRgba(img));
  ReleaseImageArray(images);
  return out;
}

TImageFormat LoadedFormat(const std::string& File) {
  TDynImageDataArray images;
  EXPECT_TRUE(WebPHandler()->LoadFromFile(File, images, true));
  TImageFormat f = images.empty() ? fmtNone : images[0].Format;
  ReleaseImageArray(images);
  return f;
}

// A photo-like picture: gradients, waves, a little noise; with alpha, an
// alpha ramp with fully transparent and fully opaque corners.
TImageData Picture(int32_t Width, int32_t Height, bool Alpha, uint32_t Seed = 1) {
  TestSupport::InitCore();
  TImageData img;
  EXPECT_TRUE(CreateImage(Width, Height, Alpha ? fmtA8R8G8B8 : fmtR8G8B8, img));
  uint32_t state = Seed;
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x) {
      state = state * 1664525u + 1013904223u;
      int noise = int(state >> 29) - 4;
      TColor32Rec c;
      c.R = uint8_t(std::clamp(int(128 + 100 * std::sin(x * 0.05 + y * 0.02)) + noise, 0, 255));
      c.G = uint8_t((x * 255) / std::max(Width - 1, 1));
      c.B = uint8_t(std::clamp((y * 255) / std::max(Height - 1, 1) + noise, 0, 255));
      c.A = Alpha ? uint8_t(std::clamp((x + y) * 300 / std::max(Width + Height - 2, 1) - 20, 0, 255)) : 255;
      WritePixel32(img, x, y, c);
    }
  return img;
}

std::string SavePng(const TImageData& Img, const std::string& File) {
  EXPECT_TRUE(WriteImageFile(File, Img)) << File;
  return File;
}

std::string LoadError(const std::vector<uint8_t>& Bytes) {
  TDynImageDataArray images;
  try {
    WebPHandler()->LoadFromMemory(Bytes.data(), int32_t(Bytes.size()), images);
  } catch (const EImagingError& e) {
    ReleaseImageArray(images);
    return e.what();
  }
  ReleaseImageArray(images);
  return "";
}

struct TSaveSettings {
  int32_t Quality, Lossless, Effort;
};

std::string SaveWebP(const TImageData& Img, const std::string& File, TSaveSettings S) {
  TOptionGuard q(OptWebPQuality, S.Quality), l(OptWebPLossless, S.Lossless), e(OptWebPEffort, S.Effort);
  EXPECT_TRUE(WebPHandler()->SaveToFile(File, {Img}, true)) << File;
  return File;
}

}  // namespace

TEST(WebP, RegisteredAfterTheTwentyThreeWithItsOptions) {
  TImageFileFormat* h = WebPHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HandlerAtIndex(23), h);
  EXPECT_EQ(h->Name(), "WebP Image");
  EXPECT_EQ(h->Masks(), std::vector<std::string>{"*.webp"});
  EXPECT_EQ(h->Extensions(), std::vector<std::string>{"webp"});
  EXPECT_TRUE(h->CanLoad() && h->CanSave() && h->IsMultiImageFormat());
  EXPECT_TRUE(IsSupportedFileName("/some/where/Photo.WEBP"));
  EXPECT_EQ(GetImagingOption(OptWebPQuality), 90);
  EXPECT_EQ(GetImagingOption(OptWebPLossless), 0);
  EXPECT_EQ(GetImagingOption(OptWebPEffort), 4);
  // Out-of-range values go back to the defaults before a save.
  const std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> table = {
      // quality, effort -> quality, effort
      {0, -1, 90, 4}, {101, 7, 90, 4}, {1, 0, 1, 0}, {100, 6, 100, 6}};
  TDynImageDataArray none;
  for (auto [q, e, wantQ, wantE] : table) {
    TOptionGuard gq(OptWebPQuality, q), ge(OptWebPEffort, e);
    h->CheckOptionsValidity();
    EXPECT_EQ(GetImagingOption(OptWebPQuality), wantQ) << q;
    EXPECT_EQ(GetImagingOption(OptWebPEffort), wantE) << e;
  }
}

TEST(WebP, ContentTestLooksForRiffWebp) {
  TestSupport::InitCore();
  TestSupport::TempDir dir;
  const std::vector<std::pair<std::string, bool>> table = {
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("RIFF\x10\0\0\0WEBP", 12), true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {std::string("RIFX\x10\0\0\0WEBPVP8 ", 16), false},
      {std::string("RIFF\x10\0\0\0WEB", 11), false},
      {std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01", 13), false},
  };
  for (const auto& [bytes, valid] : table) {
    std::string file = dir.File("t.bin");
    TestSupport::WriteFileBytes(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(DetectFileFormat(file) == "webp", valid) << bytes.size();
  }
}

// Files cwebp writes with each of its coding options decode as dwebp
// decodes them: exactly, as both use libwebp's decoder with its default
// (fancy) chroma upsampling. Lossless ones equal their source too.
TEST(WebP, CwebpFilesDecodeAsDwebpDecodesThem) {
  REQUIRE_PROGRAM("cwebp");
  REQUIRE_PROGRAM("dwebp");
  TestSupport::TempDir dir;
  struct TCase {
    int32_t W, H;
    bool Alpha;
    std::string Args;
    bool EqualsSource;
  };
  const std::vector<TCase> cases = {
      {1, 1, false, "-lossless", true},
      {1, 1, true, "-lossless -exact", true},
      {7, 5, false, "-lossless", true},
      {33, 17, true, "-lossless -exact", true},
      {129, 67, false, "-lossless -z 0", true},
      {129, 67, true, "-lossless -z 9 -exact", true},
      {64, 64, false, "-lossless -m 6 -q 100", true},
      {65, 63, true, "-lossless -exact -m 0 -q 0", true},
      {97, 31, false, "-near_lossless 60", false},
      {97, 31, true, "-lossless", false},  // colour under transparent pixels may change
      {1, 1, false, "-q 90", false},
      {7, 5, true, "-q 75", false},
      {333, 211, false, "-q 10 -m 0", false},
      {333, 211, false, "-q 100 -m 6", false},
      {255, 129, false, "-q 80 -sharp_yuv", false},
      {255, 129, true, "-q 50 -alpha_q 30 -alpha_filter best", false},
      {255, 129, true, "-q 70 -alpha_method 0 -exact", false},
      {200, 100, false, "-q 60 -sns 0 -f 0 -sharpness 7 -strong", false},
      {200, 100, false, "-q 60 -segments 1 -partition_limit 50 -pass 3", false},
      {200, 100, false, "-size 3000 -af", false},
      {200, 100, false, "-preset photo -q 85", false},
      {200, 100, true, "-preset drawing -noalpha", false},
      {150, 90, false, "-q 70 -low_memory", false},
  };
  int index = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args + " " + std::to_string(c.W) + "x" + std::to_string(c.H) + (c.Alpha ? " alpha" : ""));
    TImageData src = Picture(c.W, c.H, c.Alpha, uint32_t(index));
    std::string png = SavePng(src, dir.File("src" + std::to_string(index) + ".png"));
    std::string webp = dir.File("c" + std::to_string(index++) + ".webp");
    ASSERT_EQ(TestSupport::RunCommand("cwebp -quiet " + c.Args + " '" + png + "' -o '" + webp + "'"), 0);
    TRgba peer;
    ASSERT_TRUE(Dwebp(webp, peer));
    std::vector<TRgba> ours = LoadAll(webp);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(MaxDiff(ours[0], peer), 0);
    if (c.EqualsSource) {
      EXPECT_EQ(MaxDiff(ours[0], ToRgba(src)), 0);
    }
    // Alpha only when the file has it.
    bool fileHasAlpha = false;
    for (size_t i = 3; i < peer.Px.size(); i += 4) fileHasAlpha = fileHasAlpha || peer.Px[i] != 255;
    if (fileHasAlpha) {
      EXPECT_EQ(LoadedFormat(webp), fmtA8R8G8B8);
    }
    if (!c.Alpha) {
      EXPECT_EQ(LoadedFormat(webp), fmtR8G8B8);
    }
    ReleaseImage(src);
  }
}

// Our files: lossless ones decode to the source exactly in dwebp, Pillow and
// ImageMagick; lossy ones come within 0.3 dB of the PSNR cwebp reaches at
// the same quality and method.
TEST(WebP, OurFilesDecodeInThePeers) {
  REQUIRE_PROGRAM("cwebp");
  REQUIRE_PROGRAM("dwebp");
  TestSupport::TempDir dir;
  struct TCase {
    int32_t W, H;
    bool Alpha;
    TSaveSettings S;
  };
  const std::vector<TCase> cases = {
      {1, 1, false, {90, -1, 4}},   {1, 1, true, {90, -1, 4}},    {7, 5, true, {90, -1, 0}},
      {301, 157, false, {90, -1, 6}}, {301, 157, true, {100, -1, 4}}, {64, 1, false, {1, -1, 4}},
      {1, 1, false, {90, 0, 4}},    {7, 5, false, {90, 0, 4}},    {301, 157, false, {90, 0, 4}},
      {301, 157, false, {50, 0, 0}},  {301, 157, false, {100, 0, 6}}, {301, 157, true, {90, 0, 4}},
      {255, 255, true, {75, 0, 2}},
  };
  const bool pillow = TestSupport::HavePillow();
  const bool magick = TestSupport::HaveProgram("convert");
  int index = 0;
  for (const TCase& c : cases) {
    const bool lossless = c.S.Lossless != 0;
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + (c.Alpha ? " alpha" : "") +
                 (lossless ? " lossless" : " lossy q" + std::to_string(c.S.Quality)) + " effort " +
                 std::to_string(c.S.Effort));
    TImageData src = Picture(c.W, c.H, c.Alpha, uint32_t(100 + index));
    const TRgba source = ToRgba(src);
    std::string ours = SaveWebP(src, dir.File("o" + std::to_string(index) + ".webp"), c.S);
    TRgba peer;
    ASSERT_TRUE(Dwebp(ours, peer));
    if (lossless) {
      EXPECT_EQ(MaxDiff(peer, source), 0);
      if (pillow) {
        std::vector<TRgba> frames;
        ASSERT_TRUE(PillowFrames(ours, frames));
        EXPECT_EQ(MaxDiff(frames[0], source), 0) << "Pillow";
      }
      if (magick) {
        std::string pam = ours + ".magick.pam";
        ASSERT_EQ(TestSupport::RunCommand("convert '" + ours + "' -depth 8 '" + pam + "' 2>/dev/null"), 0);
        TRgba im;
        ASSERT_TRUE(ReadPam(pam, im));
        EXPECT_EQ(MaxDiff(im, source), 0) << "ImageMagick";
      }
    } else {
      std::string png = SavePng(src, dir.File("s" + std::to_string(index) + ".png"));
      std::string theirs = dir.File("t" + std::to_string(index) + ".webp");
      ASSERT_EQ(TestSupport::RunCommand("cwebp -quiet -q " + std::to_string(c.S.Quality) + " -m " +
                                        std::to_string(c.S.Effort) + " '" + png + "' -o '" + theirs + "'"),
                0);
      TRgba reference;
      ASSERT_TRUE(Dwebp(theirs, reference));
      EXPECT_GE(Psnr(peer, source), Psnr(reference, source) - 0.3);
      // Alpha is coded losslessly by default in both.
      if (c.Alpha) {
        for (size_t i = 3; i < peer.Px.size(); i += 4) ASSERT_EQ(peer.Px[i], source.Px[i]) << i;
      }
      if (pillow) {
        std::vector<TRgba> frames;
        ASSERT_TRUE(PillowFrames(ours, frames));
        EXPECT_EQ(MaxDiff(frames[0], peer), 0) << "Pillow";
      }
    }
    // And we read our own file as dwebp does.
    EXPECT_EQ(MaxDiff(LoadAll(ours)[0], peer), 0);
    ++index;
    ReleaseImage(src);
  }
}

// Animations made by webpmux from lossless frames with every combination of
// blending and disposal, and by img2webp and gif2webp: the first frame alone
// for single-image loads, every composed frame as Pillow composes them.
TEST(WebP, AnimationsComposeAsPillowComposesThem) {
  REQUIRE_PROGRAM("cwebp");
  REQUIRE_PROGRAM("webpmux");
  if (!TestSupport::HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  TestSupport::TempDir dir;
  // Frames with alpha 0 or 255 and translucent ones.
  std::vector<std::string> frames;
  for (int i = 0; i < 4; ++i) {
    TImageData f = Picture(20 + 4 * i, 16 + 2 * i, i != 1, uint32_t(7 + i));
    std::string png = SavePng(f, dir.File("f" + std::to_string(i) + ".png"));
    frames.push_back(dir.File("f" + std::to_string(i) + ".webp"));
    EXPECT_EQ(TestSupport::RunCommand("cwebp -quiet -lossless -exact '" + png + "' -o '" + frames.back() + "'"), 0);
    ReleaseImage(f);
  }
  // +duration+x+y+dispose then b (blend) or -b (no blend).
  const std::vector<std::vector<std::string>> layouts = {
      {"+100+0+0+0+b", "+100+4+2+0+b", "+100+10+6+0+b", "+100+2+2+0+b"},
      {"+100+0+0+1+b", "+100+4+2+1-b", "+100+10+6+1+b", "+100+2+2+1-b"},
      {"+50+0+0+0-b", "+50+6+4+1+b", "+50+0+0+0-b", "+50+8+8+1-b"},
      {"+80+2+2+1+b", "+80+0+0+0-b", "+80+12+12+0+b", "+80+0+0+1+b"},
  };
  int index = 0;
  for (const auto& layout : layouts) {
    SCOPED_TRACE("layout " + std::to_string(index));
    std::string anim = dir.File("a" + std::to_string(index++) + ".webp");
    std::string cmd = "webpmux";
    for (size_t i = 0; i < layout.size(); ++i) cmd += " -frame '" + frames[i] + "' " + layout[i];
    cmd += " -loop 0 -bgcolor 255,255,255,255 -canvas 48x40 -o '" + anim + "' >/dev/null 2>&1";
    if (TestSupport::RunCommand(cmd) != 0) {
      // Older webpmux has no -canvas: the canvas is then the frames' union.
      cmd.replace(cmd.find(" -canvas 48x40"), 14, "");
      ASSERT_EQ(TestSupport::RunCommand(cmd), 0) << cmd;
    }
    std::vector<TRgba> peer;
    ASSERT_TRUE(PillowFrames(anim, peer));
    ASSERT_EQ(peer.size(), 4u);
    std::vector<TRgba> ours = LoadAll(anim);
    ASSERT_EQ(ours.size(), peer.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(MaxDiff(ours[i], peer[i]), 0) << "frame " << i;
    std::vector<TRgba> first = LoadAll(anim, true);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], ours[0]);
    TImageData single;
    ASSERT_TRUE(ReadImageFile(anim, single));
    EXPECT_EQ(ToRgba(single), ours[0]);
    ReleaseImage(single);
  }
  // img2webp with lossy and lossless frames, and gif2webp.
  if (TestSupport::HaveProgram("img2webp")) {
    std::vector<std::string> pngs;
    for (int i = 0; i < 3; ++i) {
      TImageData f = Picture(31, 23, i == 1, uint32_t(40 + i));
      pngs.push_back(SavePng(f, dir.File("g" + std::to_string(i) + ".png")));
      ReleaseImage(f);
    }
    const std::vector<std::string> options = {"-mixed", "-lossy -q 40", "-lossless -kmin 1 -kmax 2", "-min_size"};
    for (const std::string& o : options) {
      std::string anim = dir.File("i" + std::to_string(index++) + ".webp");
      ASSERT_EQ(TestSupport::RunCommand("img2webp -loop 2 " + o + " '" + pngs[0] + "' -d 30 '" + pngs[1] + "' '" +
                                        pngs[2] + "' -o '" + anim + "' >/dev/null 2>&1"),
                0)
          << o;
      std::vector<TRgba> peer;
      ASSERT_TRUE(PillowFrames(anim, peer));
      std::vector<TRgba> ours = LoadAll(anim);
      ASSERT_EQ(ours.size(), peer.size()) << o;
      for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(MaxDiff(ours[i], peer[i]), 0) << o << " frame " << i;
    }
  }
  if (TestSupport::HaveProgram("gif2webp") && TestSupport::HaveProgram("convert")) {
    std::string gif = dir.File("m.gif");
    ASSERT_EQ(TestSupport::RunCommand("convert -delay 10 -dispose Background -size 30x20 xc:red -size 10x10 "
                                      "-page +5+5 xc:blue -page +12+3 xc:none -loop 0 '" +
                                      gif + "' 2>/dev/null"),
              0);
    for (const std::string o : {"", "-lossy -q 60", "-mixed", "-kmin 1 -kmax 3"}) {
      std::string anim = dir.File("g" + std::to_string(index++) + ".webp");
      ASSERT_EQ(TestSupport::RunCommand("gif2webp -quiet " + std::string(o) + " '" + gif + "' -o '" + anim + "'"), 0);
      std::vector<TRgba> peer;
      ASSERT_TRUE(PillowFrames(anim, peer));
      std::vector<TRgba> ours = LoadAll(anim);
      ASSERT_EQ(ours.size(), peer.size()) << o;
      for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(MaxDiff(ours[i], peer[i]), 0) << o << " frame " << i;
    }
  }
}

// Several images saved into one file make an animation of them, frame for
// frame, on a canvas as large as the largest.
TEST(WebP, SeveralImagesAreWrittenAsAnAnimation) {
  TestSupport::TempDir dir;
  TDynImageDataArray images = {Picture(40, 30, false, 1), Picture(40, 30, true, 2), Picture(17, 9, true, 3)};
  std::string file = dir.File("anim.webp");
  {
    TOptionGuard l(OptWebPLossless, -1);
    ASSERT_TRUE(WebPHandler()->SaveToFile(file, images, false));
  }
  std::vector<TRgba> back = LoadAll(file);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], ToRgba(images[0]));
  EXPECT_EQ(back[1], ToRgba(images[1]));
  // The small frame sits in the top left corner of a transparent canvas.
  TRgba small = ToRgba(images[2]);
  ASSERT_EQ(back[2].Width, 40);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      const uint8_t* got = &back[2].Px[(size_t(y) * 40 + x) * 4];
      if (x < 17 && y < 9) {
        const uint8_t* want = &small.Px[(size_t(y) * 17 + x) * 4];
        if (want[3] != 0) {
          ASSERT_EQ(std::memcmp(got, want, 4), 0) << x << "," << y;
        }
      } else {
        ASSERT_EQ(got[3], 0) << x << "," << y;
      }
    }
  ReleaseImageArray(images);
}

// Formats we are given are written from the nearest of the two we take.
TEST(WebP, OtherPixelFormatsAreConvertedToTheClosest) {
  TestSupport::TempDir dir;
  const std::vector<std::pair<TImageFormat, TImageFormat>> table = {
      {fmtGray8, fmtR8G8B8},        {fmtA8Gray8, fmtA8R8G8B8},    {fmtR16G16B16, fmtR8G8B8},
      {fmtA16R16G16B16, fmtA8R8G8B8}, {fmtX8R8G8B8, fmtR8G8B8},     {fmtA32R32G32B32F, fmtA8R8G8B8},
      {fmtR5G6B5, fmtR8G8B8},       {fmtA1R5G5B5, fmtA8R8G8B8},   {fmtIndex8, fmtR8G8B8},
  };
  TOptionGuard l(OptWebPLossless, -1);
  for (auto [from, to] : table) {
    SCOPED_TRACE(FormatDisplayName(from));
    TImageData img = Picture(23, 11, true, 5);
    if (from == fmtIndex8) {
      ASSERT_TRUE(ChangeImageFormat(img, fmtR8G8B8));
    }
    ASSERT_TRUE(ChangeImageFormat(img, from));
    if (from == fmtIndex8)
      for (int i = 0; i < 256; ++i) img.Palette[i].A = 255;
    std::string file = dir.File("c.webp");
    ASSERT_TRUE(WriteImageFile(file, img));
    EXPECT_EQ(LoadedFormat(file), to);
    TImageData expect;
    ASSERT_TRUE(DuplicateImage(img, expect));
    ASSERT_TRUE(ChangeImageFormat(expect, to));
    EXPECT_EQ(LoadAll(file)[0], ToRgba(expect));
    ReleaseImage(expect);
    ReleaseImage(img);
  }
}

// The pixel limit is applied from the header: a 100-byte file announcing a
// canvas of 16384 x 16384 is refused before any pixel memory exists, as is a
// real file above a lowered limit; an animation counts every frame.
TEST(WebP, PixelLimitFromTheHeader) {
  TestSupport::InitCore();
  // VP8X with the animation flag and a 16384 x 16384 canvas, an ANIM chunk,
  // then one tiny ANMF frame claim.
  std::vector<uint8_t> hostile = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                                  0x02, 0, 0, 0, 0xFF, 0x3F, 0, 0xFF, 0x3F, 0,
                                  'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  hostile.resize(hostile.size() + 60, 0);
  uint32_t riff = uint32_t(hostile.size() - 8);
  std::memcpy(&hostile[4], &riff, 4);
  std::string message = LoadError(hostile);
  EXPECT_NE(message.find("Error while loading images from memory"), std::string::npos) << message;
  EXPECT_NE(message.find("16384"), std::string::npos) << message;

  TestSupport::TempDir dir;
  TImageData img = Picture(100, 100, false);
  std::string file = SaveWebP(img, dir.File("p.webp"), {90, 0, 4});
  {
    TOptionGuard limit(OptMaxPixels, 9999);
    TDynImageDataArray images;
    EXPECT_THROW(WebPHandler()->LoadFromFile(file, images), EImagingError);
    EXPECT_TRUE(images.empty());
  }
  {
    TOptionGuard limit(OptMaxPixels, 10000);
    EXPECT_EQ(LoadAll(file).size(), 1u);
  }
  // Three frames of 40 x 30: 3600 pixels held in all.
  TDynImageDataArray frames = {Picture(40, 30, false, 1), Picture(40, 30, true, 2), Picture(40, 30, true, 3)};
  std::string anim = dir.File("a.webp");
  ASSERT_TRUE(WebPHandler()->SaveToFile(anim, frames, false));
  {
    TOptionGuard limit(OptMaxPixels, 3599);
    TDynImageDataArray images;
    try {
      WebPHandler()->LoadFromFile(anim, images);
      ADD_FAILURE() << "above the limit";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("pixel limit"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(images.empty());
    // The first frame alone is within it.
    EXPECT_EQ(LoadAll(anim, true).size(), 1u);
  }
  ReleaseImageArray(frames);
  ReleaseImage(img);
}

// Damaged files fail with the framework's message and libwebp's reason.
TEST(WebP, TruncatedAndDamagedFilesFailWithTheLibrarysReason) {
  TestSupport::TempDir dir;
  TImageData img = Picture(120, 80, true);
  std::vector<uint8_t> lossy = TestSupport::ReadFileBytes(SaveWebP(img, dir.File("l.webp"), {90, 0, 4}));
  std::vector<uint8_t> lossless = TestSupport::ReadFileBytes(SaveWebP(img, dir.File("x.webp"), {90, -1, 4}));
  TDynImageDataArray anim = {Picture(40, 30, false, 1), Picture(40, 30, true, 2)};
  ASSERT_TRUE(WebPHandler()->SaveToFile(dir.File("a.webp"), anim, false));
  std::vector<uint8_t> animated = TestSupport::ReadFileBytes(dir.File("a.webp"));
  for (const auto* file : {&lossy, &lossless, &animated}) {
    // (The last byte may be the padding of an odd-sized last chunk, which an
    // animation can do without: the cuts end inside the data.)
    for (size_t keep : {size_t(12), size_t(20), size_t(40), file->size() / 2, file->size() - 2}) {
      SCOPED_TRACE(std::to_string(keep) + " of " + std::to_string(file->size()));
      std::vector<uint8_t> cut(file->begin(), file->begin() + long(keep));
      std::string message = LoadError(cut);
      EXPECT_EQ(message.rfind("Error while loading images from memory", 0), 0u) << message;
      EXPECT_NE(message.find("Exception Message: WebP"), std::string::npos) << message;
    }
  }
  // A flipped bit in the middle of the coded data.
  std::vector<uint8_t> bad = lossless;
  for (size_t i = 40; i < bad.size(); i += 7) bad[i] ^= 0x5A;
  EXPECT_NE(LoadError(bad).find("WebP decoding failed"), std::string::npos) << LoadError(bad);
  ReleaseImageArray(anim);
  ReleaseImage(img);
}

// Saving an image too large for the format fails with the reason; the
// largest size is written.
TEST(WebP, DimensionsBeyondTheFormatAreRefused) {
  TestSupport::InitCore();
  TImageData wide;
  ASSERT_TRUE(CreateImage(WebPMaxDimension + 1, 2, fmtR8G8B8, wide));
  std::vector<uint8_t> buffer(1 << 20);
  int32_t size = int32_t(buffer.size());
  try {
    WebPHandler()->SaveToMemory(buffer.data(), size, {wide}, true);
    ADD_FAILURE() << "written";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("too large for a WebP file"), std::string::npos) << e.what();
  }
  ReleaseImage(wide);
  TImageData widest;
  ASSERT_TRUE(CreateImage(WebPMaxDimension, 2, fmtR8G8B8, widest));
  size = int32_t(buffer.size());
  EXPECT_TRUE(WebPHandler()->SaveToMemory(buffer.data(), size, {widest}, true));
  ReleaseImage(widest);
}

// A cancel set before or during a load or save ends it with "Operation
// cancelled" and nothing is kept, also in the middle of the lossless
// encoder's long stages; the time from the cancel to the end is recorded
// (bench/ measures it on a 12 MP photo).
TEST(WebP, CancelEndsLoadAndSave) {
  TestSupport::TempDir dir;
  TImageData img = Picture(2000, 1500, true);
  std::string lossy = SaveWebP(img, dir.File("l.webp"), {90, 0, 4});
  std::string losslessFile = SaveWebP(img, dir.File("x.webp"), {90, -1, 4});
  std::atomic<bool> cancel{true};
  auto expectCancelled = [&](const std::function<void()>& Work, const std::string& What, int DelayMs) {
    cancel = DelayMs == 0;
    SetCancelFlag(&cancel);
    std::chrono::steady_clock::time_point set;
    std::thread setter([&] {
      if (DelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
        set = std::chrono::steady_clock::now();
        cancel = true;
      }
    });
    try {
      Work();
      // (A save at effort 6 of 3 million pixels takes far longer than the
      // delay, so every case here must end cancelled.)
      ADD_FAILURE() << What << ": not cancelled";
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Operation cancelled"), std::string::npos) << What << ": " << e.what();
    }
    setter.join();
    if (DelayMs > 0 && set.time_since_epoch().count() != 0)
      RecordProperty(What, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - set)
                                              .count()));
    SetCancelFlag(nullptr);
  };
  for (const std::string& file : {lossy, losslessFile}) {
    TDynImageDataArray images;
    expectCancelled([&] { WebPHandler()->LoadFromFile(file, images); }, "load " + file, 0);
    EXPECT_TRUE(images.empty());
  }
  for (int32_t lossless : {0, -1}) {
    TOptionGuard l(OptWebPLossless, lossless), e(OptWebPEffort, 6);
    std::string out = dir.File("c.webp");
    expectCancelled([&] { WebPHandler()->SaveToFile(out, {img}, true); }, "save", 0);
    // During the work: the encoder's progress hook sees it.
    expectCancelled([&] { WebPHandler()->SaveToFile(out, {img}, true); },
                    lossless ? "lossless save" : "lossy save", 30);
    // The encoder left behind stops at its next progress report instead of
    // finishing the picture (seconds at effort 6) in the background.
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForAbandonedWork(20000));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled).count();
    RecordProperty(lossless ? "lossless encoder stopped after ms" : "lossy encoder stopped after ms", std::to_string(ms));
    std::printf("%s encoder stopped %lld ms after the cancel\n", lossless ? "lossless" : "lossy", (long long)ms);
  }
  ReleaseImage(img);
}
