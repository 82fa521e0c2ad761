// HEIF/HEIC handler: registration, pixel equality with heif-convert on files
// heif-enc writes at test time (8- and 10-bit, alpha, gray, odd sizes), the
// rotation and mirroring properties applied, grids of AV1 and of HEVC tiles,
// AVIF files left to the AVIF handler, the pixel limit from a hostile
// header, damaged files and cancellation.
#include <gtest/gtest.h>

#include "AvifHeifSupport.h"
#include "ImagingCodecWork.h"
#include "ImagingHeif.h"

using namespace Imaging;
using namespace AvifHeif;

namespace {

THEIFFileFormat* HeifHandler() {
  TestSupport::InitCore();
  return dynamic_cast<THEIFFileFormat*>(FindHandlerByExtension("heic"));
}

std::string Q(const std::string& S) { return "'" + S + "'"; }

// heif-enc's file for a picture, written at test time.
std::string MakeHeic(const TestSupport::TempDir& Tmp, const TImageData& Src, const std::string& Args,
                     const std::string& Name = "in.heic") {
  SavePng(Src, Tmp.File("src.png"));
  const std::string file = Tmp.File(Name);
  std::string log;
  EXPECT_EQ(TestSupport::RunCommand("heif-enc " + Args + " " + Q(Tmp.File("src.png")) + " -o " + Q(file) + " 2>&1",
                                    &log),
            0)
      << log;
  return file;
}

// heif-convert's decode, read back through our PNG reader.
TImageData PeerDecode(const TestSupport::TempDir& Tmp, const std::string& File) {
  const std::string png = Tmp.File("peer.png");
  std::filesystem::remove(png);
  EXPECT_EQ(TestSupport::RunCommand("heif-convert " + Q(File) + " " + Q(png) + " >/dev/null 2>&1"), 0);
  return LoadFile(png);
}

// Turns the file's pixel information property into a rotation (irot, angle
// in quarter turns anticlockwise) or mirroring (imir, axis) property: the
// same size in the same place, so that no offset in the file moves. libheif
// reads the one byte it needs and skips the rest of the box.
bool MakeTransform(std::vector<uint8_t>& Bytes, const char* Type, uint8_t Value) {
  for (size_t i = 4; i + 9 <= Bytes.size(); ++i)
    if (std::memcmp(&Bytes[i], "pixi", 4) == 0) {
      std::memcpy(&Bytes[i], Type, 4);
      Bytes[i + 4] = Value;
      return true;
    }
  return false;
}

}  // namespace

TEST(Heif, Registration) {
  THEIFFileFormat* h = HeifHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "High Efficiency Image File Format");
  EXPECT_EQ(h->Extensions(), (std::vector<std::string>{"heic", "heif", "hif"}));
  EXPECT_TRUE(h->CanLoad());
  EXPECT_FALSE(h->CanSave());
  // Right after AVIF; the handlers added later follow it.
  int32_t at = -1;
  for (int32_t i = 0; i < HandlerCount(); ++i)
    if (HandlerAtIndex(i) == h) at = i;
  ASSERT_GT(at, 0);
  EXPECT_EQ(HandlerAtIndex(at - 1), FindHandlerByExtension("avif"));
  // QOI and the icons come last, in this order.
  EXPECT_EQ(HandlerAtIndex(HandlerCount() - 2), FindHandlerByExtension("qoi"));
  EXPECT_EQ(HandlerAtIndex(HandlerCount() - 1), FindHandlerByExtension("ico"));
  for (const char* name : {"IMG_0001.HEIC", "a.heif", "b.hif"}) EXPECT_TRUE(IsSupportedFileName(name)) << name;
  // Nothing is written under these names.
  TestSupport::TempDir tmp;
  TImageData img = Picture(4, 4, fmtR8G8B8);
  EXPECT_FALSE(WriteImageFile(tmp.File("x.heic"), img));
  EXPECT_FALSE(std::filesystem::exists(tmp.File("x.heic")));
  ReleaseImage(img);
}

// heif-enc's files decode to heif-convert's pixels exactly: both take the
// colours from libheif's own YUV to RGB conversion. Deeper files come out
// of heif-convert as 16-bit PNG with the coded bits repeated below
// themselves, as we widen them.
TEST(Heif, HeifEncFilesDecodeAsHeifConvert) {
  REQUIRE_PROGRAM("heif-enc");
  REQUIRE_PROGRAM("heif-convert");
  TestSupport::TempDir tmp;
  const struct {
    const char* Name;
    int32_t W, H;
    TImageFormat Source;
    const char* Args;
    TImageFormat Loads;
  } cases[] = {
      {"8-bit", 64, 48, fmtR8G8B8, "-q 60", fmtR8G8B8},
      {"odd size", 37, 23, fmtR8G8B8, "-q 80", fmtR8G8B8},
      {"1 x 1", 1, 1, fmtR8G8B8, "-q 80", fmtR8G8B8},
      {"alpha", 45, 31, fmtA8R8G8B8, "-q 70", fmtA8R8G8B8},
      {"gray", 40, 30, fmtGray8, "-q 70", fmtR8G8B8},
      {"4:4:4", 40, 30, fmtR8G8B8, "-q 90 -p chroma=444", fmtR8G8B8},
      {"lossless", 40, 30, fmtR8G8B8, "-L -p chroma=444", fmtR8G8B8},
      {"10-bit", 40, 30, fmtR16G16B16, "-q 70 -b 10", fmtR16G16B16},
      {"10-bit alpha", 41, 29, fmtA16R16G16B16, "-q 70 -b 10", fmtA16R16G16B16},
      {"large", 1000, 700, fmtR8G8B8, "-q 50", fmtR8G8B8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData src = Picture(c.W, c.H, c.Source);
    const std::string file = MakeHeic(tmp, src, c.Args);
    TImageData ours = LoadFile(file);
    TImageData peer = PeerDecode(tmp, file);
    EXPECT_EQ(FormatDisplayName(ours.Format), FormatDisplayName(c.Loads));
    if (ours.Format == fmtR16G16B16 || ours.Format == fmtA16R16G16B16) {
      // heif-convert shifts the 10 coded bits to the top of the word (white
      // becomes 65472); we repeat them below themselves (white stays 65535).
      // The top 10 bits agree exactly.
      for (TImageData* img : {&ours, &peer})
        for (int32_t i = 0; i < img->Size / 2; ++i) static_cast<uint16_t*>(img->Bits)[i] &= 0xFFC0;
    }
    EXPECT_EQ(MaxDifference(ours, peer), 0);
    EXPECT_GT(Psnr(ours, src), 30.0);
    ReleaseImage(ours);
    ReleaseImage(peer);
    ReleaseImage(src);
  }
}

// Rotation and mirroring properties are applied as heif-convert applies
// them, and move the pixels as the standard says.
TEST(Heif, RotationAndMirroring) {
  REQUIRE_PROGRAM("heif-enc");
  REQUIRE_PROGRAM("heif-convert");
  TestSupport::TempDir tmp;
  TImageData src = Picture(36, 20, fmtR8G8B8);
  const std::string plain = MakeHeic(tmp, src, "-q 90 -p chroma=444");
  TImageData upright = LoadFile(plain);
  const std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(plain);
  const struct {
    const char* Type;
    uint8_t Value;
    int32_t W, H;
    // Where pixel (x, y) of the result comes from in the upright image.
    std::function<std::pair<int32_t, int32_t>(int32_t, int32_t)> From;
  } cases[] = {
      {"irot", 1, 20, 36, [](int32_t x, int32_t y) { return std::make_pair(35 - y, x); }},
      {"irot", 2, 36, 20, [](int32_t x, int32_t y) { return std::make_pair(35 - x, 19 - y); }},
      {"irot", 3, 20, 36, [](int32_t x, int32_t y) { return std::make_pair(y, 19 - x); }},
      {"imir", 0, 36, 20, [](int32_t x, int32_t y) { return std::make_pair(x, 19 - y); }},
      {"imir", 1, 36, 20, [](int32_t x, int32_t y) { return std::make_pair(35 - x, y); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + std::to_string(c.Value));
    std::vector<uint8_t> changed = bytes;
    ASSERT_TRUE(MakeTransform(changed, c.Type, c.Value));
    const std::string file = tmp.File("t.heic");
    TestSupport::WriteFileBytes(file, changed);
    TImageData ours = LoadFile(file);
    ASSERT_EQ(ours.Width, c.W);
    ASSERT_EQ(ours.Height, c.H);
    TImageData peer = PeerDecode(tmp, file);
    EXPECT_EQ(MaxDifference(ours, peer), 0);
    int wrong = 0;
    for (int32_t y = 0; y < c.H; ++y)
      for (int32_t x = 0; x < c.W; ++x) {
        auto [fx, fy] = c.From(x, y);
        if (ReadPixel32(ours, x, y).Color != ReadPixel32(upright, fx, fy).Color) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    ReleaseImage(ours);
    ReleaseImage(peer);
  }
  ReleaseImage(upright);
  ReleaseImage(src);
}

// An AVIF file (a HEIF file of its own brand) named .heic goes to the AVIF
// handler.
TEST(Heif, AvifFilesGoToTheAvifHandler) {
  REQUIRE_PROGRAM("heif-enc");
  TestSupport::TempDir tmp;
  TImageData src = Picture(32, 24, fmtR8G8B8);
  const std::string file = MakeHeic(tmp, src, "-A -q 80", "avif-inside.heic");
  EXPECT_EQ(DetectFileFormat(file), "avif");
  TImageData img = LoadFile(file);
  EXPECT_EQ(img.Width, 32);
  ReleaseImage(img);
  ReleaseImage(src);
}

TEST(Heif, PixelLimitTruncationAndCancel) {
  REQUIRE_PROGRAM("heif-enc");
  TestSupport::TempDir tmp;
  TImageData src = Picture(64, 64, fmtR8G8B8);
  const std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(MakeHeic(tmp, src, "-q 60"));
  ReleaseImage(src);

  std::vector<uint8_t> hostile = bytes;
  SetDeclaredSize(hostile, 40000, 40000);
  std::string msg = LoadError(HeifHandler(), hostile);
  EXPECT_NE(msg.find("Exception Message: The image has 40000 x 40000 pixels, more than the limit of 178,000,000 "
                     "pixels."),
            std::string::npos)
      << msg;
  SetImagingOption(OptMaxPixels, 1000);
  msg = LoadError(HeifHandler(), bytes);
  SetImagingOption(OptMaxPixels, DefaultMaxPixels);
  EXPECT_NE(msg.find("The image has 64 x 64 pixels, more than the limit of 1,000 pixels."), std::string::npos)
      << msg;

  int failed = 0;
  for (size_t cut = 16; cut < bytes.size(); cut += 5) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
    bool loaded = false;
    msg = LoadError(HeifHandler(), part, &loaded);
    if (loaded) continue;
    ++failed;
    EXPECT_NE(msg.find("(file format: heic). Exception Message: HEIF Error while "), std::string::npos)
        << cut << ": " << msg;
  }
  EXPECT_GT(failed, 0);

  // A cancel ends a load at once, also inside the decode.
  TImageData big = Picture(1280, 960, fmtR8G8B8);
  const std::string file = MakeHeic(tmp, big, "-q 50", "big.heic");
  ReleaseImage(big);
  for (int delay : {0, 30}) {
    msg.clear();
    const double ms = CancelLatency(delay, [&] {
      TImageData img;
      ReadImageFile(file, img);
      ReleaseImage(img);
    }, msg);
    if (msg.empty()) continue;  // finished before the cancel came
    EXPECT_NE(msg.find("Operation cancelled"), std::string::npos) << msg;
    EXPECT_LT(ms, 1000.0);
  }
  EXPECT_TRUE(WaitForAbandonedWork(60000));
}

// A grid of tiles: avifenc's grid file with its brands renamed to plain
// HEIF ones (same length, so no offset moves) is a HEIF file with AV1 tiles,
// composed by libheif as for HEVC tiles. It decodes as heif-convert decodes
// it, and as avifdec decodes the original.
TEST(Heif, GridOfTiles) {
  REQUIRE_PROGRAM("avifenc");
  REQUIRE_PROGRAM("avifdec");
  REQUIRE_PROGRAM("heif-convert");
  TestSupport::TempDir tmp;
  TImageData src = Picture(256, 192, fmtR8G8B8);
  SavePng(src, tmp.File("src.png"));
  ReleaseImage(src);
  ASSERT_EQ(TestSupport::RunCommand("avifenc -s 9 -g 4x3 " + Q(tmp.File("src.png")) + " " + Q(tmp.File("g.avif")) +
                                    " >/dev/null 2>&1"),
            0);
  std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(tmp.File("g.avif"));
  const uint32_t ftypSize = uint32_t(bytes[3]) | uint32_t(bytes[2]) << 8;
  ASSERT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp");
  for (size_t at = 8; at + 4 <= ftypSize; at += 4)
    if (std::memcmp(&bytes[at], "avif", 4) == 0 || std::memcmp(&bytes[at], "avis", 4) == 0)
      std::memcpy(&bytes[at], "mif1", 4);
  const std::string file = tmp.File("grid.heif");
  TestSupport::WriteFileBytes(file, bytes);
  EXPECT_EQ(DetectFileFormat(file), "heic");
  TImageData ours = LoadFile(file);
  ASSERT_EQ(ours.Width, 256);
  ASSERT_EQ(ours.Height, 192);
  TImageData peer = PeerDecode(tmp, file);
  EXPECT_EQ(MaxDifference(ours, peer), 0);
  ASSERT_EQ(TestSupport::RunCommand("avifdec " + Q(tmp.File("g.avif")) + " " + Q(tmp.File("a.png")) + " >/dev/null"),
            0);
  TImageData viaAvif = LoadFile(tmp.File("a.png"));
  // libheif and libavif turn YUV into RGB each their own way (rounding of
  // their fixed-point and floating-point matrices).
  EXPECT_LE(MaxDifference(ours, viaAvif), 1);
  ReleaseImage(viaAvif);
  ReleaseImage(peer);
  ReleaseImage(ours);
}

namespace {

using TBytes = std::vector<uint8_t>;

void PutBE(TBytes& B, uint64_t V, int Bytes) {
  for (int i = Bytes - 1; i >= 0; --i) B.push_back(uint8_t(V >> (8 * i)));
}
uint64_t GetBE(const TBytes& B, size_t At, int Bytes) {
  uint64_t v = 0;
  for (int i = 0; i < Bytes; ++i) v = v << 8 | B.at(At + size_t(i));
  return v;
}
// A box around Payload (a full box when Version is given).
TBytes Box(const char* Type, const TBytes& Payload, int Version = -1, uint32_t Flags = 0) {
  TBytes b;
  PutBE(b, Payload.size() + 8 + (Version >= 0 ? 4 : 0), 4);
  b.insert(b.end(), Type, Type + 4);
  if (Version >= 0) PutBE(b, uint32_t(Version) << 24 | Flags, 4);
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}
void Append(TBytes& To, const TBytes& What) { To.insert(To.end(), What.begin(), What.end()); }

// What a grid needs of a one-image file of heif-enc: the hvcC box of its
// image and the image's coded bytes (the one extent of its iloc entry).
struct TTile {
  TBytes HvcC, Data;
};
TTile TakeTile(const TBytes& File) {
  TTile tile;
  auto find = [&](const char* Type) {
    for (size_t i = 4; i + 4 <= File.size(); ++i)
      if (std::memcmp(&File[i], Type, 4) == 0) return i - 4;
    return size_t(0);
  };
  const size_t hvcc = find("hvcC"), iloc = find("iloc");
  EXPECT_NE(hvcc, 0u);
  EXPECT_NE(iloc, 0u);
  tile.HvcC.assign(File.begin() + long(hvcc), File.begin() + long(hvcc + GetBE(File, hvcc, 4)));
  EXPECT_EQ(File.at(iloc + 8), 0) << "iloc version";
  const int offsetSize = File.at(iloc + 12) >> 4, lengthSize = File.at(iloc + 12) & 15, baseSize = File.at(iloc + 13) >> 4;
  EXPECT_EQ(GetBE(File, iloc + 14, 2), 1u) << "one item";
  size_t at = iloc + 16 + 4;  // item ID, data reference index
  const uint64_t base = GetBE(File, at, baseSize);
  at += size_t(baseSize);
  EXPECT_EQ(GetBE(File, at, 2), 1u) << "one extent";
  at += 2;
  const uint64_t offset = base + GetBE(File, at, offsetSize), length = GetBE(File, at + size_t(offsetSize), lengthSize);
  tile.Data.assign(File.begin() + long(offset), File.begin() + long(offset + length));
  return tile;
}

// A HEIC file whose primary item is a grid of Columns x Rows HEVC tiles of
// TileWidth x TileHeight, given in rows.
TBytes GridFile(const std::vector<TTile>& Tiles, int Columns, int Rows, uint32_t TileWidth, uint32_t TileHeight) {
  const size_t n = Tiles.size();
  auto ispe = [](uint32_t W, uint32_t H) {
    TBytes p;
    PutBE(p, W, 4);
    PutBE(p, H, 4);
    return Box("ispe", p, 0);
  };
  TBytes hdlr(4, 0);
  hdlr.insert(hdlr.end(), {'p', 'i', 'c', 't'});
  hdlr.resize(hdlr.size() + 13, 0);
  TBytes pitm;
  PutBE(pitm, 1, 2);
  TBytes iinf;
  PutBE(iinf, 1 + n, 2);
  for (size_t i = 0; i <= n; ++i) {
    TBytes infe;
    PutBE(infe, 1 + i, 2);
    PutBE(infe, 0, 2);
    infe.insert(infe.end(), i == 0 ? "grid" : "hvc1", (i == 0 ? "grid" : "hvc1") + 4);
    infe.push_back(0);
    Append(iinf, Box("infe", infe, 2, i == 0 ? 0 : 1));
  }
  TBytes dimg;
  PutBE(dimg, 1, 2);
  PutBE(dimg, n, 2);
  for (size_t i = 0; i < n; ++i) PutBE(dimg, 2 + i, 2);
  TBytes ipco = ispe(TileWidth * uint32_t(Columns), TileHeight * uint32_t(Rows));
  TBytes ipma;
  PutBE(ipma, 1 + n, 4);
  ipma.insert(ipma.end(), {0, 1, 1, 0x01});
  for (size_t i = 0; i < n; ++i) {
    Append(ipco, Tiles[i].HvcC);
    Append(ipco, ispe(TileWidth, TileHeight));
    PutBE(ipma, 2 + i, 2);
    ipma.insert(ipma.end(), {2, uint8_t(0x80 | (2 + 2 * i)), uint8_t(3 + 2 * i)});
  }
  TBytes gridData = {0, 0, uint8_t(Rows - 1), uint8_t(Columns - 1)};
  PutBE(gridData, TileWidth * uint32_t(Columns), 2);
  PutBE(gridData, TileHeight * uint32_t(Rows), 2);

  TBytes ftyp = {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  ftyp = Box("ftyp", ftyp);
  // The iloc entries point into the mdat that follows the meta box, whose
  // size does not depend on the offsets' values.
  auto meta = [&](uint64_t MdatPayload) {
    TBytes iloc = {0x44, 0x00};
    PutBE(iloc, 1 + n, 2);
    uint64_t at = MdatPayload;
    for (size_t i = 0; i <= n; ++i) {
      const size_t length = i == 0 ? gridData.size() : Tiles[i - 1].Data.size();
      PutBE(iloc, 1 + i, 2);
      PutBE(iloc, 0, 2);
      PutBE(iloc, 1, 2);
      PutBE(iloc, at, 4);
      PutBE(iloc, length, 4);
      at += length;
    }
    TBytes m = Box("hdlr", hdlr, 0);
    Append(m, Box("pitm", pitm, 0));
    Append(m, Box("iinf", iinf, 0));
    Append(m, Box("iref", Box("dimg", dimg), 0));
    TBytes iprp = Box("ipco", ipco);
    Append(iprp, Box("ipma", ipma, 0));
    Append(m, Box("iprp", iprp));
    Append(m, Box("iloc", iloc, 0));
    return Box("meta", m, 0);
  };
  const size_t metaSize = meta(0).size();
  TBytes mdat = gridData;
  for (const TTile& t : Tiles) Append(mdat, t.Data);
  TBytes file = ftyp;
  Append(file, meta(ftyp.size() + metaSize + 8));
  Append(file, Box("mdat", mdat));
  return file;
}

}  // namespace

// A HEIC grid of HEVC tiles: heif-enc writes no grids, so the tiles are
// heif-enc's files of the picture's four quarters, put together here into
// one grid item. The grid decodes as heif-convert decodes it, and as the
// four tiles decoded one by one and laid side by side.
TEST(Heif, GridOfHevcTiles) {
  REQUIRE_PROGRAM("heif-enc");
  REQUIRE_PROGRAM("heif-convert");
  TestSupport::TempDir tmp;
  // Tiles of whole coding blocks: heif-enc writes smaller pictures as a grid
  // of one padded tile.
  constexpr int32_t TileWidth = 64, TileHeight = 64, Columns = 3, Rows = 2;
  TImageData src = Picture(TileWidth * Columns, TileHeight * Rows, fmtR8G8B8);
  TImageData assembled;
  ASSERT_TRUE(CreateImage(src.Width, src.Height, fmtR8G8B8, assembled));
  std::vector<TTile> tiles;
  for (int32_t r = 0; r < Rows; ++r)
    for (int32_t c = 0; c < Columns; ++c) {
      TImageData part;
      ASSERT_TRUE(CreateImage(TileWidth, TileHeight, fmtR8G8B8, part));
      CopyImageRect(src, c * TileWidth, r * TileHeight, TileWidth, TileHeight, part, 0, 0);
      const std::string file = MakeHeic(tmp, part, "-q 90", "tile.heic");
      tiles.push_back(TakeTile(TestSupport::ReadFileBytes(file)));
      TImageData decoded = PeerDecode(tmp, file);
      ChangeImageFormat(decoded, fmtR8G8B8);
      CopyImageRect(decoded, 0, 0, TileWidth, TileHeight, assembled, c * TileWidth, r * TileHeight);
      ReleaseImage(decoded);
      ReleaseImage(part);
    }
  const std::string grid = tmp.File("grid.heic");
  TestSupport::WriteFileBytes(grid, GridFile(tiles, Columns, Rows, TileWidth, TileHeight));
  EXPECT_EQ(DetectFileFormat(grid), "heic");
  TImageData ours = LoadFile(grid);
  ASSERT_EQ(ours.Width, TileWidth * Columns);
  ASSERT_EQ(ours.Height, TileHeight * Rows);
  TImageData peer = PeerDecode(tmp, grid);
  EXPECT_EQ(MaxDifference(ours, peer), 0);
  EXPECT_EQ(MaxDifference(ours, assembled), 0);
  // Lossy, but the picture: each quarter in its place.
  EXPECT_GT(Psnr(ours, src), 30.0);
  ReleaseImage(peer);
  ReleaseImage(ours);
  ReleaseImage(assembled);
  ReleaseImage(src);
}
