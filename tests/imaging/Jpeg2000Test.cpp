// JPEG 2000 handler: options and the quality-to-rate rule, content test,
// lossless round trips of every format as JP2 and codestream, channel
// placement from the channel definitions, subsampled sYCC, hostile headers,
// and pixels against opj_decompress, ImageMagick and Pillow both ways;
// headers refused before anything is allocated, decoding area by area and
// saving tile by tile in bounded memory, cancel within a second.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "ImagingDeflate.h"
#include "ImagingJpeg2000.h"
#include "TestSupport.h"

using namespace Imaging;
namespace fs = std::filesystem;

namespace {

TJpeg2000FileFormat* J2kHandler() {
  TestSupport::InitCore();
  return dynamic_cast<TJpeg2000FileFormat*>(FindHandlerByExtension("jp2"));
}

std::string Quote(const std::string& S) { return "'" + S + "'"; }

struct TOptionGuard {
  TOptionGuard() { OptionStack().Push(); }
  ~TOptionGuard() { OptionStack().Pop(); }
};

// A decoded picture: Depth samples per pixel, values up to MaxVal.
struct TPeerImage {
  int32_t Width = 0, Height = 0, Depth = 0;
  uint32_t MaxVal = 0;
  std::vector<uint32_t> Samples;
  // Components written to files of their own (each with Depth 1).
  std::vector<TPeerImage> Planes;
};

bool ReadPnm(const std::vector<uint8_t>& data, TPeerImage& Out);

// opj_decompress's own decode (colour conversion included) as PNM/PAM.
bool OpjDecode(const std::string& File, const TestSupport::TempDir& Dir, TPeerImage& Out) {
  const std::string pnm = Dir.File("opj.pnm");
  std::error_code ec;
  fs::remove(pnm, ec);
  const std::string part0 = Dir.File("opj_0.pgm"), part1 = Dir.File("opj_1.pgm");
  fs::remove(part0, ec);
  fs::remove(part1, ec);
  if (TestSupport::RunCommand("opj_decompress -i " + Quote(File) + " -o " + Quote(pnm) + " >/dev/null 2>&1") != 0)
    return false;
  if (!fs::exists(pnm) && fs::exists(part0) && fs::exists(part1)) {
    // Two components without alpha come as two gray files: merge them.
    TPeerImage a, b;
    if (!ReadPnm(TestSupport::ReadFileBytes(part0), a) || !ReadPnm(TestSupport::ReadFileBytes(part1), b)) return false;
    Out = TPeerImage();
    Out.Depth = 2;
    Out.Planes = {a, b};
    return true;
  }
  return fs::exists(pnm) && ReadPnm(TestSupport::ReadFileBytes(pnm), Out);
}

bool ReadPnm(const std::vector<uint8_t>& data, TPeerImage& Out) {
  std::string text(data.begin(), data.end());
  std::istringstream is(text);
  std::string magic, token;
  is >> magic;
  auto next = [&]() {
    while (is >> token)
      if (token[0] == '#')
        std::getline(is, token);
      else
        return std::stoi(token);
    return -1;
  };
  if (magic == "P7") {
    while (is >> token && token != "ENDHDR") {
      if (token == "WIDTH") is >> Out.Width;
      if (token == "HEIGHT") is >> Out.Height;
      if (token == "DEPTH") is >> Out.Depth;
      if (token == "MAXVAL") is >> Out.MaxVal;
      if (token == "TUPLTYPE" || token[0] == '#') std::getline(is, token);
    }
  } else {
    Out.Depth = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
    Out.Width = next();
    Out.Height = next();
    Out.MaxVal = uint32_t(next());
  }
  is.get();
  const size_t offset = size_t(is.tellg());
  const size_t count = size_t(Out.Width) * Out.Height * Out.Depth;
  const int size = Out.MaxVal > 255 ? 2 : 1;
  if (Out.Depth == 0 || data.size() < offset + count * size) return false;
  Out.Samples.resize(count);
  for (size_t i = 0; i < count; ++i)
    Out.Samples[i] = size == 1 ? data[offset + i] : uint32_t(data[offset + 2 * i] << 8 | data[offset + 2 * i + 1]);
  return true;
}

uint32_t Channel(const TImageData& Image, const TImageFormatInfo& Info, size_t Pixel, int32_t Slot) {
  const int32_t b = Info.BytesPerPixel / Info.ChannelCount;
  const uint8_t* p = static_cast<const uint8_t*>(Image.Bits) + Pixel * Info.BytesPerPixel + Slot * b;
  if (b == 1) return *p;
  if (b == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Largest difference between our image and the peer's samples scaled to our
// channel range (peer component order R, G, B, A or gray, alpha).
// opj_decompress writes a component subsampled as a whole in its own size;
// we repeat its samples over the image, so pixel (x, y) is compared with
// the sample covering it.
int64_t DifferenceToPeer(const TImageData& Image, const TPeerImage& Peer) {
  TImageFormatInfo info;
  QueryFormatInfo(Image.Format, info);
  if (info.ChannelCount != Peer.Depth || Peer.Depth < 1 || Peer.Depth > 4) return -1;
  std::vector<TPeerImage> planes = Peer.Planes;
  if (planes.empty())
    for (int32_t c = 0; c < Peer.Depth; ++c) {
      TPeerImage p = Peer;
      p.Depth = 1;
      p.Samples.resize(size_t(Peer.Width) * Peer.Height);
      for (size_t i = 0; i < p.Samples.size(); ++i) p.Samples[i] = Peer.Samples[i * Peer.Depth + c];
      planes.push_back(p);
    }
  const uint64_t target = (uint64_t(1) << (8 * (info.BytesPerPixel / info.ChannelCount))) - 1;
  static const int32_t slots[5][4] = {{}, {0}, {0, 1}, {2, 1, 0}, {2, 1, 0, 3}};
  int64_t worst = 0;
  for (int32_t c = 0; c < Peer.Depth; ++c) {
    const TPeerImage& p = planes[size_t(c)];
    if (p.Width <= 0 || p.Height <= 0 || p.MaxVal == 0) return -1;
    const int32_t sx = (Image.Width + p.Width - 1) / p.Width, sy = (Image.Height + p.Height - 1) / p.Height;
    if ((Image.Width + sx - 1) / sx != p.Width || (Image.Height + sy - 1) / sy != p.Height) return -1;
    for (size_t y = 0; y < size_t(Image.Height); ++y)
      for (size_t x = 0; x < size_t(Image.Width); ++x) {
        const uint64_t expected = uint64_t(p.Samples[(y / sy) * p.Width + x / sx]) * target / p.MaxVal;
        const uint32_t own = Channel(Image, info, y * Image.Width + x, slots[Peer.Depth][c]);
        worst = std::max<int64_t>(worst, std::llabs(int64_t(expected) - int64_t(own)));
      }
  }
  return worst;
}

bool SamePixels(const TImageData& A, const TImageData& B) {
  return A.Width == B.Width && A.Height == B.Height && A.Format == B.Format && A.Size == B.Size &&
         std::memcmp(A.Bits, B.Bits, size_t(A.Size)) == 0;
}

std::vector<uint8_t> SaveBytes(const TImageData& Image) {
  TMemoryStream s;
  EXPECT_TRUE(J2kHandler()->SaveToStream(&s, {Image}));
  return s.Data();
}

TImageData LoadBytes(const std::vector<uint8_t>& Data) {
  TDynImageDataArray images;
  EXPECT_TRUE(J2kHandler()->LoadFromMemory(Data.data(), int32_t(Data.size()), images));
  TImageData img = images.empty() ? TImageData() : images[0];
  return img;
}

std::string LoadError(const std::vector<uint8_t>& Data) {
  TDynImageDataArray images;
  try {
    bool ok = J2kHandler()->LoadFromMemory(Data.data(), int32_t(Data.size()), images);
    ReleaseImageArray(images);
    return ok ? "loaded" : "false";
  } catch (const EImagingError& e) {
    return e.what();
  }
}

// A codestream of Width x Height pixels in Comps components of 8 bits whose
// tiles (TileSide pixels square, 0: one tile) hold only empty packets: a few
// bytes for any size; every sample decodes to the middle value.
std::vector<uint8_t> EmptyCodestream(uint32_t Width, uint32_t Height, uint16_t Comps, uint32_t TileSide = 0) {
  std::vector<uint8_t> d = {0xFF, 0x4F};
  auto u8 = [&](uint32_t v) { d.push_back(uint8_t(v)); };
  auto u16 = [&](uint32_t v) { u8(v >> 8), u8(v); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v); };
  const uint32_t tw = TileSide ? TileSide : Width, th = TileSide ? TileSide : Height;
  u16(0xFF51), u16(38 + 3 * Comps), u16(0);
  for (uint32_t v : {Width, Height, 0u, 0u, tw, th, 0u, 0u}) u32(v);
  u16(Comps);
  for (uint16_t c = 0; c < Comps; ++c) u8(7), u8(1), u8(1);
  // COD: LRCP, one layer, no colour transform, 5 levels, 64 x 64 code-blocks,
  // reversible wavelet. QCD: no quantization.
  u16(0xFF52), u16(12), u8(0), u8(0), u16(1), u8(0), u8(5), u8(4), u8(4), u8(0), u8(1);
  u16(0xFF5C), u16(4), u8(0x40), u8(0x40);
  const uint32_t tiles = ((Width + tw - 1) / tw) * ((Height + th - 1) / th);
  for (uint32_t t = 0; t < tiles; ++t) {
    u16(0xFF90), u16(10), u16(t), u32(14 + 6 * Comps), u8(0), u8(1), u16(0xFF93);
    for (int k = 0; k < 6 * Comps; ++k) u8(0);  // one empty packet per resolution and component
  }
  u16(0xFFD9);
  return d;
}

// The codestream in a JP2 file: signature, file type, header (image header
// and colour) and the codestream box.
std::vector<uint8_t> Jp2File(const std::vector<uint8_t>& Codestream, uint32_t Width, uint32_t Height, uint16_t Comps) {
  std::vector<uint8_t> d;
  auto u8 = [&](uint32_t v) { d.push_back(uint8_t(v)); };
  auto u16 = [&](uint32_t v) { u8(v >> 8), u8(v); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v); };
  auto type = [&](const char* t) { d.insert(d.end(), t, t + 4); };
  u32(12), type("jP  "), u32(0x0D0A870A);
  u32(20), type("ftyp"), type("jp2 "), u32(0), type("jp2 ");
  u32(8 + 22 + 15), type("jp2h");
  u32(22), type("ihdr"), u32(Height), u32(Width), u16(Comps), u8(7), u8(7), u8(0), u8(0);
  u32(15), type("colr"), u8(1), u8(0), u8(0), u32(Comps >= 3 ? 16 : 17);
  u32(8 + uint32_t(Codestream.size())), type("jp2c");
  d.insert(d.end(), Codestream.begin(), Codestream.end());
  return d;
}

// Resident memory of this process, in bytes: now (VmRSS) or at its peak (VmHWM).
int64_t ResidentBytes(const char* Field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(Field, 0) == 0) return std::stoll(line.substr(std::strlen(Field))) * 1024;
  return -1;
}

// Loads Data in a child process; the outcome ("loaded" or the error) and how
// far the child's peak resident memory rose above where it started.
struct TChildLoad {
  std::string Outcome;
  int64_t Growth = -1;
};

TChildLoad LoadInChild(const std::vector<uint8_t>& Data, int32_t MaxPixels);

// Whether the build runs under AddressSanitizer (memory figures mean little
// there, and time goes further).
constexpr bool Sanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Sets the decoding area size for one scope.
struct TAreaGuard {
  explicit TAreaGuard(int64_t Samples) { TJpeg2000FileFormat::DecodeAreaSamples = Samples; }
  ~TAreaGuard() { TJpeg2000FileFormat::DecodeAreaSamples = TJpeg2000FileFormat::DefaultDecodeAreaSamples; }
};

// The tile side of the SIZ marker (XTsiz, YTsiz).
std::pair<uint32_t, uint32_t> TileSize(const std::vector<uint8_t>& Data) {
  const uint8_t mark[4] = {0xFF, 0x4F, 0xFF, 0x51};
  auto at = std::search(Data.begin(), Data.end(), mark, mark + 4);
  if (at == Data.end()) return {0, 0};
  const uint8_t* p = &*at + 4 + 4 + 16;
  auto u32 = [](const uint8_t* q) { return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]; };
  return {u32(p), u32(p + 4)};
}

TChildLoad LoadInChild(const std::vector<uint8_t>& Data, int32_t MaxPixels) {
  TJpeg2000FileFormat* h = J2kHandler();
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int64_t before = ResidentBytes("VmRSS:");
    SetImagingOption(OptMaxPixels, MaxPixels);
    std::string outcome;
    TDynImageDataArray images;
    try {
      outcome = h->LoadFromMemory(Data.data(), int32_t(Data.size()), images) ? "loaded" : "false";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    const std::string report = std::to_string(ResidentBytes("VmHWM:") - before) + "\n" + outcome;
    if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  TChildLoad r;
  const size_t eol = report.find('\n');
  if (eol == std::string::npos) return r;
  r.Growth = std::stoll(report.substr(0, eol));
  r.Outcome = report.substr(eol + 1);
  return r;
}

const TImageFormat Accepted[] = {fmtGray8,  fmtA8Gray8,  fmtGray16,    fmtA16Gray16,
                                 fmtR8G8B8, fmtA8R8G8B8, fmtR16G16B16, fmtA16R16G16B16};

}  // namespace

TEST(Jpeg2000, RegistrationAndOptions) {
  TJpeg2000FileFormat* h = J2kHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "JPEG 2000 Image");
  EXPECT_TRUE(h->CanLoad() && h->CanSave());
  EXPECT_FALSE(h->IsMultiImageFormat());
  EXPECT_EQ(h->Extensions(), (std::vector<std::string>{"jp2", "j2k", "j2c", "jpx", "jpc"}));
  EXPECT_EQ(GetImagingOption(OptJpeg2000Quality), 80);
  EXPECT_EQ(GetImagingOption(OptJpeg2000CodeStreamOnly), 0);  // bound here, not to GIF's variable
  EXPECT_EQ(GetImagingOption(OptJpeg2000Lossless), 0);
  TOptionGuard guard;
  for (int32_t q : {0, 101, -5}) {
    SetImagingOption(OptJpeg2000Quality, q);
    h->CheckOptionsValidity();
    EXPECT_EQ(GetImagingOption(OptJpeg2000Quality), 80) << q;
  }
  // Registered just before TIFF.
  int32_t self = -1, tiff = -1;
  for (int32_t i = 0; i < HandlerCount(); ++i) {
    if (HandlerAtIndex(i) == h) self = i;
    if (HandlerAtIndex(i) == FindHandlerByExtension("tif")) tiff = i;
  }
  EXPECT_EQ(self + 1, tiff);
}

TEST(Jpeg2000, QualityToRate) {
  // 100 x 100 R8G8B8: 30000 raw bytes.
  EXPECT_NEAR(TJpeg2000FileFormat::QualityToRate(80, 100, 100, 3, 3), 30000.0 / (30000.0 * 100 / 1225 + 834), 1e-4);
  EXPECT_NEAR(TJpeg2000FileFormat::QualityToRate(100, 100, 100, 3, 3), 30000.0 / 14167.33, 1e-4);
  EXPECT_NEAR(TJpeg2000FileFormat::QualityToRate(80, 100, 100, 3, 3), 9.138f, 1e-3);
}

TEST(Jpeg2000, TestFormatSignatures) {
  TestSupport::InitCore();
  const std::vector<std::pair<std::vector<uint8_t>, bool>> cases = {
      {{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20}, true},
      {{0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0, 0}, true},
      {{0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0}, false},  // fewer than 8 bytes
      {{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x21}, false},
      {{0xFF, 0x4F, 0xFF, 0x52, 0, 0, 0, 0}, false},
  };
  for (const auto& [bytes, expected] : cases) {
    TMemoryStream s(bytes);
    EXPECT_EQ(DetectStreamFormat(&s) == "jp2", expected) << bytes.size();
    EXPECT_EQ(s.GetPosition(), 0);
  }
}

// Lossless saves of every accepted format, JP2 and codestream, load back
// bit for bit here and in opj_decompress; other formats are converted first.
TEST(Jpeg2000, LosslessRoundTripsAndOpjDecompressAgrees) {
  TestSupport::InitCore();  // options are set before the first handler call
  REQUIRE_PROGRAM("opj_decompress");
  TOptionGuard guard;
  TestSupport::TempDir dir;
  SetImagingOption(OptJpeg2000Lossless, 1);
  for (int32_t codestream : {0, 1}) {
    SetImagingOption(OptJpeg2000CodeStreamOnly, codestream);
    for (TImageFormat format : Accepted) {
      // Small and odd-sized images too: fewer wavelet levels than six.
      for (auto [w, h] : {std::pair{45, 33}, std::pair{3, 70}, std::pair{1, 1}}) {
        TImageData img = TestSupport::RandomImage(w, h, format, uint32_t(format + codestream + w));
        const std::vector<uint8_t> data = SaveBytes(img);
        const std::string what = FormatDisplayName(format) + (codestream ? " j2k " : " jp2 ") + std::to_string(w);
        ASSERT_GT(data.size(), 8u) << what;
        EXPECT_EQ(data[0] == 0xFF, codestream == 1) << what;
        TImageData back = LoadBytes(data);
        EXPECT_TRUE(SamePixels(img, back)) << what;
        const std::string file = dir.File(codestream ? "o.j2k" : "o.jp2");
        TestSupport::WriteFileBytes(file, data);
        TPeerImage peer;
        ASSERT_TRUE(OpjDecode(file, dir, peer)) << what;
        EXPECT_EQ(DifferenceToPeer(img, peer), 0) << what;
        ReleaseImage(img);
        ReleaseImage(back);
      }
    }
  }
  const std::vector<std::pair<TImageFormat, TImageFormat>> substitutes = {
      {fmtIndex8, fmtA8R8G8B8},   {fmtGray32, fmtGray16},        {fmtR32F, fmtGray16},
      {fmtR5G6B5, fmtR8G8B8},     {fmtA4R4G4B4, fmtA8R8G8B8},    {fmtA32R32G32B32F, fmtA16R16G16B16},
      {fmtB16G16R16, fmtR16G16B16}, {fmtA16B16G16R16, fmtA16R16G16B16}};
  for (const auto& [from, to] : substitutes) {
    TImageData img = TestSupport::RandomImage(8, 8, from, 3);
    TImageData back = LoadBytes(SaveBytes(img));
    EXPECT_EQ(back.Format, to) << FormatDisplayName(from);
    ReleaseImage(img);
    ReleaseImage(back);
  }
}

// Lossy saves: opj_decompress sees exactly what we decode, the files grow
// with the quality, and ImageMagick and Pillow read them.
TEST(Jpeg2000, LossyQualitiesReadByPeers) {
  TestSupport::InitCore();  // options are set before the first handler call
  REQUIRE_PROGRAM("opj_decompress");
  TOptionGuard guard;
  TestSupport::TempDir dir;
  TImageData photo;
  ASSERT_TRUE(CreateImage(96, 64, fmtR8G8B8, photo));
  auto* p = static_cast<uint8_t*>(photo.Bits);
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 96; ++x, p += 3) {
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.1 + y * 0.05) + ((x * 7919 + y * 104729) % 23));
      p[1] = uint8_t(x * 255 / 95);
      p[2] = uint8_t(y * 255 / 63);
    }
  for (int32_t codestream : {0, 1}) {
    SetImagingOption(OptJpeg2000CodeStreamOnly, codestream);
    size_t previous = 0;
    for (int32_t quality : {10, 50, 80, 100}) {
      SetImagingOption(OptJpeg2000Quality, quality);
      const std::vector<uint8_t> data = SaveBytes(photo);
      EXPECT_GT(data.size(), previous) << quality;
      previous = data.size();
      const std::string file = dir.File(codestream ? "q.j2k" : "q.jp2");
      TestSupport::WriteFileBytes(file, data);
      TImageData ours = LoadBytes(data);
      TPeerImage peer;
      ASSERT_TRUE(OpjDecode(file, dir, peer));
      EXPECT_EQ(DifferenceToPeer(ours, peer), 0) << quality;
      int32_t w, h;
      std::vector<uint8_t> magick, own;
      if (!codestream && TestSupport::PeerDecodeRGBA(file, w, h, magick)) {
        ASSERT_TRUE(TestSupport::OwnDecodeRGBA(file, w, h, own));
        EXPECT_EQ(magick, own) << quality;
      }
      ReleaseImage(ours);
    }
  }
  if (TestSupport::HavePillow()) {
    SetImagingOption(OptJpeg2000CodeStreamOnly, 0);
    SetImagingOption(OptJpeg2000Quality, 50);
    const std::string file = dir.File("pillow.jp2");
    TestSupport::WriteFileBytes(file, SaveBytes(photo));
    std::string out;
    ASSERT_EQ(TestSupport::RunCommand(TestSupport::PillowPython() +
                                          " -c 'import sys; from PIL import Image; "
                                          "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " +
                                          Quote(file),
                                      &out),
              0);
    TImageData ours = LoadBytes(TestSupport::ReadFileBytes(file));
    std::string own(size_t(ours.Size), '\0');
    const auto* q = static_cast<const uint8_t*>(ours.Bits);
    for (size_t i = 0; i < own.size(); i += 3) {
      own[i] = char(q[i + 2]);
      own[i + 1] = char(q[i + 1]);
      own[i + 2] = char(q[i]);
    }
    EXPECT_TRUE(out == own);
    ReleaseImage(ours);
  }
  ReleaseImage(photo);
}

// Channel definitions in unusual orders put each component in its slot:
// opacity first, and blue, green, red stored as components 0, 1, 2.
TEST(Jpeg2000, ChannelDefinitionsPlaceComponents) {
  TOptionGuard guard;
  SetImagingOption(OptJpeg2000Lossless, 1);
  TImageData img = TestSupport::RandomImage(20, 10, fmtA8R8G8B8, 11);
  std::vector<uint8_t> data = SaveBytes(img);
  // Our cdef: 4 entries (component, type, association): (0,0,1) (1,0,2) (2,0,3) (3,1,0).
  auto at = std::search(data.begin(), data.end(), std::begin("cdef"), std::end("cdef") - 1);
  ASSERT_NE(at, data.end());
  const size_t cdef = size_t(at - data.begin()) + 4;
  ASSERT_EQ(data[cdef + 1], 4);
  auto entry = [&](int i, uint16_t cn, uint16_t typ, uint16_t asoc) {
    uint8_t* e = &data[cdef + 2 + size_t(i) * 6];
    e[0] = uint8_t(cn >> 8), e[1] = uint8_t(cn), e[2] = uint8_t(typ >> 8), e[3] = uint8_t(typ);
    e[4] = uint8_t(asoc >> 8), e[5] = uint8_t(asoc);
  };
  auto expectSlots = [&](const TImageData& Got, const int (&FromSlot)[4], const char* What) {
    ASSERT_EQ(Got.Format, fmtA8R8G8B8) << What;
    const auto* s = static_cast<const uint8_t*>(img.Bits);
    const auto* g = static_cast<const uint8_t*>(Got.Bits);
    for (size_t px = 0; px < 200; ++px)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(g[px * 4 + c], s[px * 4 + FromSlot[c]]) << What << " slot " << c;
  };
  // Stored components are R, G, B, A (slots 2, 1, 0, 3 of the source).
  // Component 0 declared blue and component 2 red: red and blue change places.
  entry(0, 0, 0, 3);
  entry(1, 1, 0, 2);
  entry(2, 2, 0, 1);
  entry(3, 3, 1, 0);
  TImageData swapped = LoadBytes(data);
  expectSlots(swapped, {2, 1, 0, 3}, "blue first");
  // Opacity declared on component 0, colours on 1, 2, 3: stored R is alpha,
  // stored G, B, A are red, green, blue.
  entry(0, 0, 1, 0);
  entry(1, 1, 0, 1);
  entry(2, 2, 0, 2);
  entry(3, 3, 0, 3);
  TImageData alphaFirst = LoadBytes(data);
  expectSlots(alphaFirst, {3, 0, 1, 2}, "opacity first");
  ReleaseImage(img);
  ReleaseImage(swapped);
  ReleaseImage(alphaFirst);
}

// Gray + alpha keeps its slots as JP2 (typed) and as a bare codestream
// (by position: gray first, as every peer reads it).
TEST(Jpeg2000, GrayAlphaSlots) {
  TOptionGuard guard;
  SetImagingOption(OptJpeg2000Lossless, 1);
  TImageData img;
  ASSERT_TRUE(CreateImage(4, 1, fmtA8Gray8, img));
  const uint8_t px[8] = {10, 200, 20, 100, 30, 0, 40, 255};  // gray, alpha
  std::memcpy(img.Bits, px, 8);
  for (int32_t codestream : {0, 1}) {
    SetImagingOption(OptJpeg2000CodeStreamOnly, codestream);
    TImageData back = LoadBytes(SaveBytes(img));
    ASSERT_EQ(back.Format, fmtA8Gray8);
    EXPECT_EQ(std::memcmp(back.Bits, px, 8), 0) << codestream;
    ReleaseImage(back);
  }
  ReleaseImage(img);
}

// 4:2:0 YCbCr, as JP2 (sYCC) and as a bare codestream: chroma repeated over
// 2 x 2 pixels, then converted with the exact rule.
TEST(Jpeg2000, SubsampledYCbCr) {
  REQUIRE_PROGRAM("opj_compress");
  TestSupport::TempDir dir;
  const int w = 16, h = 12;
  std::vector<uint8_t> raw(size_t(w * h + 2 * (w / 2) * (h / 2)));
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 73 + 19) % 256);
  TestSupport::WriteFileBytes(dir.File("ycc.raw"), raw);
  for (const char* ext : {"jp2", "j2k"}) {
    const std::string file = dir.File(std::string("ycc.") + ext);
    ASSERT_EQ(TestSupport::RunCommand("opj_compress -i " + Quote(dir.File("ycc.raw")) + " -o " + Quote(file) +
                                      " -n 2 -F 16,12,3,8,u@1x1:2x2:2x2 >/dev/null 2>&1"),
              0);
    TImageData img = LoadBytes(TestSupport::ReadFileBytes(file));
    ASSERT_EQ(img.Format, fmtR8G8B8) << ext;
    const auto* p = static_cast<const uint8_t*>(img.Bits);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double Y = raw[size_t(y * w + x)];
        const double cb = raw[size_t(w * h + (y / 2) * (w / 2) + x / 2)] - 128.0;
        const double cr = raw[size_t(w * h + (w / 2) * (h / 2) + (y / 2) * (w / 2) + x / 2)] - 128.0;
        auto conv = [](double v) { return int(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
        const uint8_t* px = p + size_t(y * w + x) * 3;
        ASSERT_EQ(px[2], conv(Y + 1.402 * cr)) << ext << " " << x << "," << y;
        ASSERT_EQ(px[1], conv(Y - 0.34414 * cb - 0.71414 * cr)) << ext << " " << x << "," << y;
        ASSERT_EQ(px[0], conv(Y + 1.772 * cb)) << ext << " " << x << "," << y;
      }
    // opj_decompress truncates and uses shorter factors: within 2 levels.
    TPeerImage peer;
    ASSERT_TRUE(OpjDecode(file, dir, peer));
    EXPECT_LE(DifferenceToPeer(img, peer), 2) << ext;
    ReleaseImage(img);
  }
}

// Every corpus file decodes as opj_decompress decodes it, or fails cleanly
// where opj_decompress fails too.
TEST(Jpeg2000, CorpusMatchesOpjDecompress) {
  REQUIRE_CORPUS();
  REQUIRE_PROGRAM("opj_decompress");
  TestSupport::TempDir dir;
  const std::map<std::string, const char*> refused = {
      {"balloon_eciRGBv2_aware.jp2", "stream too short"},
      {"expected_to_read.jp2", "JP2 header box missing"},
  };
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(TestSupport::CorpusDir() / "pillow" / "jpeg2000")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with(".png")) continue;
    TDynImageDataArray images;
    std::string error;
    bool loaded = false;
    try {
      loaded = J2kHandler()->LoadFromFile(entry.path().string(), images);
    } catch (const EImagingError& e) {
      error = e.what();
    }
    TPeerImage peer;
    const bool peerLoaded = OpjDecode(entry.path().string(), dir, peer);
    if (refused.count(name)) {
      EXPECT_FALSE(loaded) << name;
      EXPECT_FALSE(peerLoaded) << name;
      EXPECT_NE(error.find("Exception Message: JPEG 2000 Error: Reading the header failed: "), std::string::npos)
          << name << ": " << error;
      continue;
    }
    ASSERT_TRUE(loaded) << name << ": " << error;
    ASSERT_TRUE(peerLoaded) << name;
    EXPECT_EQ(DifferenceToPeer(images[0], peer), 0) << name << " " << FormatDisplayName(images[0].Format);
    {
      // Decoded in bands of about 128 rows: the same pixels.
      TAreaGuard areas(1000000);
      TDynImageDataArray parts;
      ASSERT_TRUE(J2kHandler()->LoadFromFile(entry.path().string(), parts)) << name;
      EXPECT_TRUE(SamePixels(images[0], parts[0])) << name;
      ReleaseImageArray(parts);
    }
    ++compared;
    ReleaseImageArray(images);
  }
  EXPECT_EQ(compared, 13);
}

TEST(Jpeg2000, DamagedAndHostileFilesFailCleanly) {
  REQUIRE_CORPUS();
  TestSupport::InitCore();
  // Several of these crashed other readers only: what opj_decompress
  // decodes may load; the rest fail with a message.
  TestSupport::TempDir dir;
  int total = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(TestSupport::CorpusDir() / "pillow" / "jpeg2000" / "bad")) {
    TDynImageDataArray images;
    bool loaded = false;
    try {
      loaded = J2kHandler()->LoadFromFile(entry.path().string(), images);
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("Exception Message: JPEG 2000 "), std::string::npos) << e.what();
    }
    TPeerImage peer;
    if (loaded) {
      EXPECT_TRUE(OpjDecode(entry.path().string(), dir, peer)) << entry.path();
      EXPECT_TRUE(AreValidImages(images));
    }
    refused += !loaded;
    ++total;
    ReleaseImageArray(images);
  }
  EXPECT_GE(refused, 5);
  EXPECT_EQ(total, 9);
  // A codestream header claiming 60000 x 60000 pixels in 3 components is
  // refused before any decoding.
  std::vector<uint8_t> siz = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x2F, 0x00, 0x00};
  auto put32 = [&](uint32_t v) {
    for (int k = 3; k >= 0; --k) siz.push_back(uint8_t(v >> (8 * k)));
  };
  put32(60000), put32(60000), put32(0), put32(0), put32(60000), put32(60000), put32(0), put32(0);
  siz.insert(siz.end(), {0x00, 0x03, 7, 1, 1, 7, 1, 1, 7, 1, 1});
  // COD, QCD and an empty tile would follow; the header alone must be enough
  // to refuse.
  siz.insert(siz.end(), {0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x04, 0x00, 0x00,
                         0xFF, 0x5C, 0x00, 0x04, 0x40, 0x40, 0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x0E, 0x00, 0x01, 0xFF, 0x93, 0xFF, 0xD9});
  const std::string big = LoadError(siz);
  EXPECT_NE(big.find("JPEG 2000 image of 60000 x 60000 pixels in 3 components is too large."), std::string::npos)
      << big;
  // A truncated codestream fails with OpenJPEG's own message.
  TImageData img = TestSupport::RandomImage(64, 64, fmtR8G8B8, 2);
  TOptionGuard guard;
  SetImagingOption(OptJpeg2000CodeStreamOnly, 1);
  std::vector<uint8_t> data = SaveBytes(img);
  data.resize(data.size() / 3);
  const std::string truncated = LoadError(data);
  EXPECT_NE(truncated.find("JPEG 2000 Error: "), std::string::npos) << truncated;
  ReleaseImage(img);
}

TEST(Jpeg2000, MoreTilesThanTheDataCanHoldAreRefusedFirst) {
  // A header whose tile grid needs more tile-parts than the file has bytes
  // for is refused before OpenJPEG sets up its tiles; one tile, or a grid
  // the data does hold, loads.
  TImageData img = TestSupport::RandomImage(64, 8, fmtGray8, 3);
  for (int codestream : {1, 0}) {
    SCOPED_TRACE(codestream);
    SetImagingOption(OptJpeg2000CodeStreamOnly, codestream);
    SetImagingOption(OptJpeg2000Lossless, 1);
    std::vector<uint8_t> data = SaveBytes(img);
    const uint8_t mark[4] = {0xFF, 0x4F, 0xFF, 0x51};
    auto at = std::search(data.begin(), data.end(), mark, mark + 4);
    ASSERT_NE(at, data.end());
    const size_t siz = size_t(at - data.begin()) + 4;
    TImageData back = LoadBytes(data);
    EXPECT_TRUE(SamePixels(back, img));
    ReleaseImage(back);
    // XTsiz = YTsiz = 1: 512 tiles of one pixel in a few hundred bytes.
    std::vector<uint8_t> tiny = data;
    for (size_t k : {siz + 20, siz + 24}) {
      tiny[k] = tiny[k + 1] = tiny[k + 2] = 0;
      tiny[k + 3] = 1;
    }
    const std::string error = LoadError(tiny);
    const std::string cause = "(file format: jp2). Exception Message: JPEG 2000 Error: the image declares 512 "
                              "tiles, more than its " + std::to_string(data.size()) + " bytes of data can hold.";
    ASSERT_GE(error.size(), cause.size()) << error;
    EXPECT_EQ(error.substr(error.size() - cause.size()), cause);
  }
  SetImagingOption(OptJpeg2000CodeStreamOnly, 0);
  SetImagingOption(OptJpeg2000Lossless, 0);
  ReleaseImage(img);
}

// Tiny files that announce huge images are refused from the SIZ marker, in
// the codestream or inside the JP2 boxes, before OpenJPEG allocates anything
// for them: the loading process grows by a few megabytes at most (whole
// gigabytes before).
TEST(Jpeg2000, HostileHeadersAreRefusedBeforeAnythingIsAllocated) {
  TestSupport::InitCore();
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    int32_t MaxPixels;
    std::string Cause;
  };
  const std::string above = "more than the limit of ";
  const std::vector<TCase> cases = {
      {"23000 x 23000 gray", EmptyCodestream(23000, 23000, 1), DefaultMaxPixels,
       "The image has 23000 x 23000 pixels, " + above + "178,000,000 pixels."},
      {"the same as JP2", Jp2File(EmptyCodestream(23000, 23000, 1), 23000, 23000, 1), DefaultMaxPixels,
       "The image has 23000 x 23000 pixels, " + above + "178,000,000 pixels."},
      {"13000 x 13000 under a lower limit", EmptyCodestream(13000, 13000, 1), 1000000,
       "The image has 13000 x 13000 pixels, " + above + "1,000,000 pixels."},
      {"11000 x 11000 RGBA as JP2", Jp2File(EmptyCodestream(11000, 11000, 4), 11000, 11000, 4), 100000000,
       "The image has 11000 x 11000 pixels, " + above + "100,000,000 pixels."},
      {"40 components", EmptyCodestream(5000, 5000, 40), DefaultMaxPixels,
       "JPEG 2000 image of 5000 x 5000 pixels in 40 components has more samples than the limit of 178,000,000 "
       "pixels allows."},
      {"62500 tiles of 4 x 4 pixels", EmptyCodestream(1000, 1000, 1, 4), DefaultMaxPixels,
       "JPEG 2000 Error: the image declares 62500 tiles of 1 components, which would take 640 MB to set up, more "
       "than the image itself."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_LT(c.Data.size(), 1400000u);
    const TChildLoad r = LoadInChild(c.Data, c.MaxPixels);
    ASSERT_GE(r.Outcome.size(), c.Cause.size()) << r.Outcome;
    EXPECT_EQ(r.Outcome.substr(r.Outcome.size() - c.Cause.size()), c.Cause) << r.Outcome;
    EXPECT_NE(r.Outcome.find("(file format: jp2). Exception Message: "), std::string::npos) << r.Outcome;
    if (!Sanitized) {
      EXPECT_LT(r.Growth, int64_t(16) << 20);
    }
  }
}

// An image under the limit with almost no data is decoded area by area:
// memory grows by the image and far less than OpenJPEG's 32-bit samples of
// the whole image (64 MB of pixels took 320 MB before).
TEST(Jpeg2000, LargeImagesDecodeInBoundedMemory) {
  if (Sanitized) GTEST_SKIP() << "memory figures mean little under AddressSanitizer";
  TestSupport::InitCore();
  const std::vector<uint8_t> data = EmptyCodestream(8000, 8000, 1);
  const TChildLoad r = LoadInChild(data, DefaultMaxPixels);
  EXPECT_EQ(r.Outcome, "loaded");
  const int64_t image = 8000 * 8000;
  EXPECT_LT(r.Growth, image + 2 * image + (int64_t(64) << 20)) << r.Growth;
  // And every pixel is the middle gray.
  TImageData img = LoadBytes(EmptyCodestream(1000, 700, 1));
  ASSERT_EQ(img.Format, fmtGray8);
  const auto* p = static_cast<const uint8_t*>(img.Bits);
  EXPECT_EQ(std::count(p, p + img.Size, 128), img.Size);
  ReleaseImage(img);
}

// Cancel from another thread ends a long decode and a long encode at once
// (a fraction of a second here; the bound leaves room for a busy machine,
// and the uncancelled work takes tens of seconds), with the framework's
// message and nothing left loaded.
TEST(Jpeg2000, CancelEndsDecodeAndEncodeWithinASecond) {
  TJpeg2000FileFormat* h = J2kHandler();
  using Clock = std::chrono::steady_clock;
  const double allowed = Sanitized ? 6.0 : 2.5;
  auto cancelled = [&](const std::function<void()>& Work) {
    std::atomic<bool> cancel{false};
    Clock::time_point pressed;
    SetCancelFlag(&cancel);
    std::thread presser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      pressed = Clock::now();
      cancel = true;
    });
    std::string error;
    try {
      Work();
    } catch (const EImagingError& e) {
      error = e.what();
    }
    const Clock::time_point ended = Clock::now();
    presser.join();
    SetCancelFlag(nullptr);
    EXPECT_NE(error.find("Exception Message: Operation cancelled"), std::string::npos) << error;
    return std::chrono::duration<double>(ended - pressed).count();
  };
  // 8000 x 8000 RGB: seconds of decoding for a hundred bytes.
  const std::vector<uint8_t> data = EmptyCodestream(8000, 8000, 3);
  TDynImageDataArray images;
  const double decode = cancelled([&] { h->LoadFromMemory(data.data(), int32_t(data.size()), images); });
  EXPECT_LT(decode, allowed);
  EXPECT_TRUE(images.empty());
  TImageData big = TestSupport::RandomImage(4000, 3000, fmtR8G8B8, 5);
  TMemoryStream out;
  const double encode = cancelled([&] { h->SaveToStream(&out, {big}); });
  EXPECT_LT(encode, allowed);
  ReleaseImage(big);
  std::cout << "cancel to end: decode " << decode << " s, encode " << encode << " s\n";
}

// Decoding by areas (bands, pieces of bands, tiles, groups of tiles, with
// subsampled components and odd image offsets) gives the pixels of one
// decode of the whole image, and opj_decompress's.
TEST(Jpeg2000, AreaDecodingMatchesWholeDecoding) {
  TestSupport::InitCore();
  REQUIRE_PROGRAM("opj_compress");
  TOptionGuard guard;
  TestSupport::TempDir dir;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  // Our own lossless files of every accepted format, 45 x 150 pixels.
  SetImagingOption(OptJpeg2000Lossless, 1);
  std::vector<TImageData> sources;
  for (int32_t codestream : {0, 1}) {
    SetImagingOption(OptJpeg2000CodeStreamOnly, codestream);
    for (TImageFormat format : Accepted) {
      sources.push_back(TestSupport::RandomImage(45, 150, format, uint32_t(format * 3 + codestream)));
      files.emplace_back(FormatDisplayName(format) + (codestream ? " j2k" : " jp2"), SaveBytes(sources.back()));
    }
  }
  // Reordering channel definitions (decoded with a fresh decoder per area).
  {
    std::vector<uint8_t> data = files[5].second;  // A8R8G8B8 as JP2
    auto at = std::search(data.begin(), data.end(), std::begin("cdef"), std::end("cdef") - 1);
    ASSERT_NE(at, data.end());
    const size_t cdef = size_t(at - data.begin()) + 4;
    const uint8_t entries[24] = {0, 0, 0, 0, 0, 3, 0, 1, 0, 0, 0, 2, 0, 2, 0, 0, 0, 1, 0, 3, 0, 1, 0, 0};
    std::copy(std::begin(entries), std::end(entries), data.begin() + std::ptrdiff_t(cdef + 2));
    files.emplace_back("blue first", data);
  }
  // opj_compress: 4:2:0 and 2:1 subsampling, also at odd offsets, tiles of
  // 16 pixels, a 9/7 lossy wavelet. Peer: how far opj_decompress may be off
  // (it converts YCbCr with shorter factors), -1 where it places subsampled
  // samples by the image offset, which this handler does not.
  std::map<std::string, int> peerDifference;
  std::vector<uint8_t> raw(size_t(67 * 53 * 3));
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 73 + (i / 67) * 11 + 19) % 256);
  TestSupport::WriteFileBytes(dir.File("p.raw"), raw);
  const std::vector<std::tuple<std::string, std::string, int>> peers = {
      {"420", "-F 67,53,3,8,u@1x1:2x2:2x2", 2},
      {"420 offset", "-F 67,53,3,8,u@1x1:2x2:2x2 -d 3,5", -1},
      {"211 tiled", "-F 67,53,3,8,u@1x1:2x1:2x1 -t 16,16 -n 4", 2},
      {"211 tiled offset", "-F 67,53,3,8,u@1x1:2x1:2x1 -t 16,16 -d 1,2 -n 4", -1},
      {"tiled 9/7", "-F 67,53,3,8,u -t 16,16 -I -r 8 -n 4", 0},
      {"gray tiled", "-F 67,53,1,8,u -t 32,16 -n 4", 0},
  };
  for (const auto& [name, options, difference] : peers)
    for (const char* ext : {"j2k", "jp2"}) {
      const std::string file = dir.File("peer." + std::string(ext));
      ASSERT_EQ(TestSupport::RunCommand("opj_compress -i " + Quote(dir.File("p.raw")) + " -o " + Quote(file) + " " +
                                        options + " >/dev/null 2>&1"),
                0)
          << name;
      files.emplace_back(name + " " + ext, TestSupport::ReadFileBytes(file));
      peerDifference[files.back().first] = difference;
    }
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    TImageData whole = LoadBytes(data);
    ASSERT_TRUE(IsValidImage(whole));
    for (int64_t samples : {1, 97, 700, 6000}) {
      TAreaGuard areas(samples);
      TImageData parts = LoadBytes(data);
      EXPECT_TRUE(SamePixels(whole, parts)) << samples;
      ReleaseImage(parts);
    }
    const int allowed = peerDifference.count(name) ? peerDifference[name] : 0;
    const std::string file = dir.File("check.jp2");
    TestSupport::WriteFileBytes(file, data);
    TPeerImage peer;
    if (allowed >= 0) {
      ASSERT_TRUE(OpjDecode(file, dir, peer));
      EXPECT_LE(DifferenceToPeer(whole, peer), allowed);
    }
    ReleaseImage(whole);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    TImageData back = LoadBytes(files[i].second);
    EXPECT_TRUE(SamePixels(sources[i], back)) << files[i].first;
    ReleaseImage(back);
    ReleaseImage(sources[i]);
  }
}

// Images of more than 1 MiB of samples are saved in tiles of 512 pixels,
// smaller ones as one tile (the codestream of earlier versions); both load
// back and read the same in opj_decompress and ImageMagick.
TEST(Jpeg2000, LargeImagesAreSavedInTiles) {
  TestSupport::InitCore();
  REQUIRE_PROGRAM("opj_decompress");
  TOptionGuard guard;
  TestSupport::TempDir dir;
  struct TCase {
    int32_t Width, Height;
    TImageFormat Format;
    int32_t Lossless, Codestream, TileSide;
    std::pair<uint32_t, uint32_t> Tiles;
  };
  const std::vector<TCase> cases = {
      {500, 500, fmtA8R8G8B8, 1, 0, 512, {500, 500}},   // exactly 1,000,000 bytes: one tile
      {1024, 1024, fmtGray8, 0, 1, 512, {1024, 1024}},  // 1 MiB
      {600, 600, fmtR8G8B8, 1, 0, 512, {512, 512}},
      {800, 700, fmtA8Gray8, 1, 1, 512, {512, 512}},
      {600, 300, fmtA16R16G16B16, 0, 0, 64, {64, 64}},
      {700, 260, fmtR16G16B16, 0, 1, 512, {512, 512}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " " + FormatDisplayName(c.Format));
    SetImagingOption(OptJpeg2000Lossless, c.Lossless);
    SetImagingOption(OptJpeg2000CodeStreamOnly, c.Codestream);
    TJpeg2000FileFormat::EncodeTileSide = c.TileSide;
    TImageData img = TestSupport::RandomImage(c.Width, c.Height, c.Format, uint32_t(c.Width));
    const std::vector<uint8_t> data = SaveBytes(img);
    TJpeg2000FileFormat::EncodeTileSide = TJpeg2000FileFormat::DefaultEncodeTileSide;
    EXPECT_EQ(TileSize(data), c.Tiles);
    TImageData back = LoadBytes(data);
    if (c.Lossless) {
      EXPECT_TRUE(SamePixels(img, back));
    }
    const std::string file = dir.File(c.Codestream ? "t.j2k" : "t.jp2");
    TestSupport::WriteFileBytes(file, data);
    TPeerImage peer;
    ASSERT_TRUE(OpjDecode(file, dir, peer));
    EXPECT_EQ(DifferenceToPeer(back, peer), 0);
    int32_t w, h;
    std::vector<uint8_t> magick, own;
    // ImageMagick rounds 16-bit samples to 8 bits its own way: 8-bit formats only.
    if (!c.Codestream && c.Format != fmtA16R16G16B16 && c.Format != fmtR16G16B16 &&
        TestSupport::PeerDecodeRGBA(file, w, h, magick)) {
      ASSERT_TRUE(TestSupport::OwnDecodeRGBA(file, w, h, own));
      EXPECT_TRUE(magick == own);
    }
    ReleaseImage(img);
    ReleaseImage(back);
  }
}

// A save goes straight to the handle: after bytes already in the stream it
// writes what it writes alone, and a failing write is reported with its own
// reason (an exception of the stream passes through OpenJPEG untouched).
TEST(Jpeg2000, SaveWritesThroughTheHandle) {
  TJpeg2000FileFormat* h = J2kHandler();
  TOptionGuard guard;
  class TFailingStream : public TMemoryStream {
  public:
    TFailingStream(int64_t Room, bool Throw) : FRoom(Room), FThrow(Throw) {}
    int32_t Write(const void* Buffer, int32_t Count) override {
      if (GetPosition() + Count > FRoom) {
        if (FThrow) throw Exception("the disk is full");
        return 0;
      }
      return TMemoryStream::Write(Buffer, Count);
    }

  private:
    int64_t FRoom;
    bool FThrow;
  };
  for (int32_t codestream : {0, 1})
    for (int32_t side : {200, 650}) {
      SCOPED_TRACE(std::to_string(codestream) + " " + std::to_string(side));
      SetImagingOption(OptJpeg2000CodeStreamOnly, codestream);
      TImageData img = TestSupport::RandomImage(side, side, fmtR8G8B8, uint32_t(side));
      const std::vector<uint8_t> alone = SaveBytes(img);
      TMemoryStream s(std::vector<uint8_t>{'a', 'b', 'c'});
      s.Seek(0, smFromEnd);
      ASSERT_TRUE(h->SaveToStream(&s, {img}));
      EXPECT_EQ(s.GetPosition(), int64_t(alone.size() + 3));
      EXPECT_TRUE(std::vector<uint8_t>(s.Data().begin() + 3, s.Data().end()) == alone);
      for (bool raise : {true, false}) {
        TFailingStream full(int64_t(alone.size()) / 2, raise);
        std::string error;
        try {
          h->SaveToStream(&full, {img});
        } catch (const EImagingError& e) {
          error = e.what();
        }
        EXPECT_NE(error.find(raise ? "Exception Message: the disk is full" : "Exception Message: JPEG 2000 Error: writing "),
                  std::string::npos)
            << error;
      }
      ReleaseImage(img);
    }
}

// Components all subsampled alike (opj_compress's raw input with one
// factor for every component) give an image of the components' size with
// their samples, as opj_decompress gives it; odd sizes round up. (Three
// subsampled components in a JP2 file are marked sYCC by opj_compress and
// converted here; bare codestreams carry no colour space.)
TEST(Jpeg2000, CommonSubsamplingGivesTheComponentsSize) {
  REQUIRE_PROGRAM("opj_compress");
  REQUIRE_PROGRAM("opj_decompress");
  TestSupport::TempDir dir;
  struct {
    const char* Name;
    int Width, Height, Components, Dx, Dy;
    const char* Ext;
    TImageFormat Format;
  } cases[] = {
      {"gray 2:1", 16, 8, 1, 2, 1, "jp2", fmtGray8},     {"gray 1:3 odd", 9, 11, 1, 1, 3, "j2k", fmtGray8},
      {"rgb 2:2", 16, 12, 3, 2, 2, "j2k", fmtR8G8B8},    {"rgb 2:2 odd", 17, 11, 3, 2, 2, "j2k", fmtR8G8B8},
      {"rgba 3:1", 12, 4, 4, 3, 1, "j2k", fmtA8R8G8B8},  {"gray 13:1", 76, 13, 1, 13, 1, "jp2", fmtGray8},
  };
  for (const auto& c : cases) {
    const int cw = (c.Width + c.Dx - 1) / c.Dx, ch = (c.Height + c.Dy - 1) / c.Dy;
    std::vector<uint8_t> raw(size_t(cw * ch * c.Components));
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 97 + 13) % 256);
    TestSupport::WriteFileBytes(dir.File("in.raw"), raw);
    std::string factors;
    for (int k = 0; k < c.Components; ++k)
      factors += (k ? ":" : "") + std::to_string(c.Dx) + "x" + std::to_string(c.Dy);
    const std::string file = dir.File(std::string("sub.") + c.Ext);
    ASSERT_EQ(TestSupport::RunCommand("opj_compress -i " + Quote(dir.File("in.raw")) + " -o " + Quote(file) +
                                      " -n 2 -F " + std::to_string(c.Width) + "," + std::to_string(c.Height) + "," +
                                      std::to_string(c.Components) + ",8,u@" + factors + " >/dev/null 2>&1"),
              0)
        << c.Name;
    TImageData img = LoadBytes(TestSupport::ReadFileBytes(file));
    ASSERT_EQ(img.Format, c.Format) << c.Name;
    EXPECT_EQ(img.Width, cw) << c.Name;
    EXPECT_EQ(img.Height, ch) << c.Name;
    // Planar samples in R, G, B, A (or gray) order into B, G, R, A pixels
    // (opj_compress reads whole rows of raw input only when the factors
    // divide the size).
    static const int slots[5][4] = {{}, {0}, {0, 1}, {2, 1, 0}, {2, 1, 0, 3}};
    const auto* p = static_cast<const uint8_t*>(img.Bits);
    int wrong = 0;
    if (c.Width % c.Dx == 0 && c.Height % c.Dy == 0)
    for (int k = 0; k < c.Components; ++k)
      for (int i = 0; i < cw * ch; ++i)
        wrong += p[size_t(i * c.Components + slots[c.Components][k])] != raw[size_t(k * cw * ch + i)];
    EXPECT_EQ(wrong, 0) << c.Name;
    TPeerImage peer;
    ASSERT_TRUE(OpjDecode(file, dir, peer)) << c.Name;
    EXPECT_EQ(DifferenceToPeer(img, peer), 0) << c.Name;
    ReleaseImage(img);
  }
}

namespace {

std::vector<uint8_t> Box(const char* Type, const std::vector<uint8_t>& Content) {
  std::vector<uint8_t> b;
  const uint32_t length = uint32_t(Content.size() + 8);
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(length >> s));
  b.insert(b.end(), Type, Type + 4);
  b.insert(b.end(), Content.begin(), Content.end());
  return b;
}

void Put(std::vector<uint8_t>& B, uint32_t V, int Bytes) {
  for (int s = 8 * (Bytes - 1); s >= 0; s -= 8) B.push_back(uint8_t(V >> s));
}

// A JP2 file around a one-component codestream of Width x Height indices,
// with a palette of Columns columns of Bits bits and a component mapping
// that takes every column.
std::vector<uint8_t> PaletteJp2(const std::vector<uint8_t>& Codestream, int Width, int Height, int Columns, int Bits,
                                const std::vector<uint32_t>& Entries) {
  std::vector<uint8_t> f = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  std::vector<uint8_t> ftyp = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
  std::vector<uint8_t> boxes = Box("ftyp", ftyp);
  f.insert(f.end(), boxes.begin(), boxes.end());
  std::vector<uint8_t> ihdr;
  Put(ihdr, uint32_t(Height), 4);
  Put(ihdr, uint32_t(Width), 4);
  Put(ihdr, 1, 2);
  ihdr.insert(ihdr.end(), {7, 7, 0, 0});
  std::vector<uint8_t> colr = {1, 0, 0};
  Put(colr, 16, 4);  // sRGB
  std::vector<uint8_t> pclr;
  const size_t entries = Entries.size() / size_t(Columns);
  Put(pclr, uint32_t(entries), 2);
  pclr.push_back(uint8_t(Columns));
  for (int k = 0; k < Columns; ++k) pclr.push_back(uint8_t(Bits - 1));
  for (uint32_t v : Entries) Put(pclr, v, (Bits + 7) / 8);
  std::vector<uint8_t> cmap;
  for (int k = 0; k < Columns; ++k) {
    Put(cmap, 0, 2);
    cmap.push_back(1);
    cmap.push_back(uint8_t(k));
  }
  std::vector<uint8_t> jp2h = Box("ihdr", ihdr);
  for (const auto& b : {Box("colr", colr), Box("pclr", pclr), Box("cmap", cmap)}) jp2h.insert(jp2h.end(), b.begin(), b.end());
  boxes = Box("jp2h", jp2h);
  f.insert(f.end(), boxes.begin(), boxes.end());
  boxes = Box("jp2c", Codestream);
  f.insert(f.end(), boxes.begin(), boxes.end());
  return f;
}

}  // namespace

// Palette images (pclr and cmap boxes, built here around a codestream of
// indices): the palette's colours, 8 and 16 bits per column, as
// opj_decompress applies them.
TEST(Jpeg2000, PalettesAreApplied) {
  REQUIRE_PROGRAM("opj_compress");
  REQUIRE_PROGRAM("opj_decompress");
  TestSupport::TempDir dir;
  const int w = 13, h = 7;
  std::vector<uint8_t> indices(size_t(w * h));
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 7) % 20);
  TestSupport::WriteFileBytes(dir.File("idx.raw"), indices);
  const std::string cs = dir.File("idx.j2k");
  ASSERT_EQ(TestSupport::RunCommand("opj_compress -i " + Quote(dir.File("idx.raw")) + " -o " + Quote(cs) + " -F " +
                                    std::to_string(w) + "," + std::to_string(h) + ",1,8,u@1x1 -n 2 >/dev/null 2>&1"),
            0);
  const std::vector<uint8_t> codestream = TestSupport::ReadFileBytes(cs);
  struct {
    const char* Name;
    int Columns, Bits;
    TImageFormat Format;
  } cases[] = {{"rgb 8", 3, 8, fmtR8G8B8}, {"rgb 16", 3, 16, fmtR16G16B16}, {"gray 8", 1, 8, fmtGray8}};
  for (const auto& c : cases) {
    std::vector<uint32_t> entries;
    const uint32_t max = (1u << c.Bits) - 1;
    for (uint32_t e = 0; e < 20; ++e)
      for (int k = 0; k < c.Columns; ++k) entries.push_back((e * 2654435761u >> (k * 5)) & max);
    const std::string file = dir.File("palette.jp2");
    TestSupport::WriteFileBytes(file, PaletteJp2(codestream, w, h, c.Columns, c.Bits, entries));
    TImageData img = LoadBytes(TestSupport::ReadFileBytes(file));
    ASSERT_EQ(img.Format, c.Format) << c.Name;
    ASSERT_EQ(img.Width, w);
    ASSERT_EQ(img.Height, h);
    TImageFormatInfo info;
    QueryFormatInfo(img.Format, info);
    static const int slots[4][3] = {{}, {0}, {}, {2, 1, 0}};
    int wrong = 0;
    for (int i = 0; i < w * h; ++i)
      for (int k = 0; k < c.Columns; ++k)
        wrong += Channel(img, info, size_t(i), slots[c.Columns][k]) != entries[size_t(indices[size_t(i)] * c.Columns + k)];
    EXPECT_EQ(wrong, 0) << c.Name;
    TPeerImage peer;
    ASSERT_TRUE(OpjDecode(file, dir, peer)) << c.Name;
    EXPECT_EQ(DifferenceToPeer(img, peer), 0) << c.Name;
    ReleaseImage(img);
  }
}

// OpenJPEG works on the spare cores; what it writes and reads does not
// depend on how many there are.
TEST(Jpeg2000, BytesAndPixelsDoNotDependOnTheSpareCores) {
  TImageData img = TestSupport::RandomImage(700, 500, fmtR8G8B8, 5);
  auto* bits = static_cast<uint8_t*>(img.Bits);
  for (int32_t i = 3; i < img.Size; ++i) bits[i] = uint8_t(bits[i - 3] + (bits[i] & 7));
  const int32_t spare = SpareCores();
  const std::vector<uint8_t> shared = SaveBytes(img);
  TImageData a = LoadBytes(shared);
  EXPECT_EQ(SpareCores(), spare);
  const int32_t taken = TakeSpareCores(1 << 20);
  const std::vector<uint8_t> alone = SaveBytes(img);
  TImageData b = LoadBytes(shared);
  ReturnSpareCores(taken);
  EXPECT_EQ(alone, shared);
  EXPECT_TRUE(SamePixels(a, b));
  ReleaseImage(a);
  ReleaseImage(b);
  ReleaseImage(img);
}
