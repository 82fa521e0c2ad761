// Metadata beside the image: EXIF, XMP and ICC blocks read and written by
// the handlers, orientation, and colour conversion to sRGB, checked against
// exiftool, ImageMagick and Little CMS's tificc.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include <algorithm>
#include <functional>

#include "Imaging.h"
#include "TestSupport.h"

using namespace Imaging;
using TestSupport::RunCommand;
using TestSupport::TempDir;

namespace {

// A small EXIF block in either byte order: IFD0 with Make "Cam" and
// Orientation, an EXIF directory with the pixel size, and a thumbnail
// directory behind IFD0.
std::string MakeExif(bool Big, uint16_t Orientation) {
  std::string b;
  auto u16 = [&](uint16_t v) {
    if (Big) { b += char(v >> 8); b += char(v); } else { b += char(v); b += char(v >> 8); }
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += char(v >> (Big ? 24 - 8 * i : 8 * i));
  };
  b += Big ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  u32(8);
  // IFD0 at 8: 3 entries -> 2 + 36 + 4 = 42 bytes, ends at 50
  u16(3);
  u16(0x010F); u16(2); u32(4); b += std::string("Cam\0", 4);
  u16(0x0112); u16(3); u32(1); u16(Orientation); u16(0);
  u16(0x8769); u16(4); u32(1); u32(50);
  u32(80);  // IFD1 (the thumbnail)
  // EXIF IFD at 50: 2 entries -> 30 bytes, ends at 80
  u16(2);
  u16(0xA002); u16(4); u32(1); u32(640);
  u16(0xA003); u16(3); u32(1); u16(480); u16(0);
  u32(0);
  // IFD1 at 80: JPEGInterchangeFormat entries
  u16(2);
  u16(0x0201); u16(4); u32(1); u32(110);
  u16(0x0202); u16(4); u32(1); u32(4);
  u32(0);
  b += std::string("\xFF\xD8\xFF\xD9", 4);
  return b;
}

// A minimal valid ICC profile header of a colour space with no tags.
std::string MakeIcc(const char* Space) {
  std::string icc(132, '\0');
  icc[3] = char(132);
  std::memcpy(&icc[16], Space, 4);
  std::memcpy(&icc[36], "acsp", 4);
  return icc;
}

// A wide-gamut RGB profile written to Path; its bytes are returned.
std::string WriteWideGamutProfile(const std::string& Path) {
  std::string bytes = TestSupport::WideGamutProfile();
  std::ofstream(Path, std::ios::binary) << bytes;
  return bytes;
}

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pixel bytes of a W x H image whose pixels are numbered 0, 1, 2 ...
TImageData Numbered(int32_t W, int32_t H, TImageFormat Format) {
  TImageData image;
  ResetImage(image);
  EXPECT_TRUE(CreateImage(W, H, Format, image));
  TImageFormatInfo info;
  QueryFormatInfo(Format, info);
  auto* p = static_cast<uint8_t*>(image.Bits);
  for (int32_t i = 0; i < W * H; ++i)
    for (int32_t b = 0; b < info.BytesPerPixel; ++b) p[size_t(i) * size_t(info.BytesPerPixel) + size_t(b)] = uint8_t(i * 7 + b);
  return image;
}

}  // namespace

// Each orientation maps a 3 x 2 picture as the EXIF tag says: the expected
// upright picture is given as source pixel numbers, row by row.
TEST(Metadata, OrientImageMapsEveryOrientation) {
  TestSupport::InitCore();
  // Stored:  0 1 2
  //          3 4 5
  const struct {
    int32_t Orientation, Width, Height;
    std::vector<int> Pixels;
  } cases[] = {
      {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}}, {4, 3, 2, {3, 4, 5, 0, 1, 2}},
      {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}}, {7, 2, 3, {5, 2, 4, 1, 3, 0}},
      {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (TImageFormat format : {fmtGray8, fmtR8G8B8, fmtA8R8G8B8, fmtA16R16G16B16}) {
    TImageFormatInfo info;
    QueryFormatInfo(format, info);
    const size_t bpp = size_t(info.BytesPerPixel);
    for (const auto& c : cases) {
      TImageData source = Numbered(3, 2, format), image = Numbered(3, 2, format);
      ASSERT_TRUE(OrientImage(image, c.Orientation)) << c.Orientation;
      ASSERT_EQ(image.Width, c.Width);
      ASSERT_EQ(image.Height, c.Height);
      for (size_t i = 0; i < c.Pixels.size(); ++i)
        EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(image.Bits) + i * bpp,
                                 static_cast<uint8_t*>(source.Bits) + size_t(c.Pixels[i]) * bpp, bpp))
            << "orientation " << c.Orientation << " pixel " << i << " format " << int(format);
      ReleaseImage(image);
      ReleaseImage(source);
    }
  }
  TImageData image = Numbered(3, 2, fmtR8G8B8);
  EXPECT_FALSE(OrientImage(image, 1));
  EXPECT_FALSE(OrientImage(image, 9));
  EXPECT_EQ(image.Width, 3);
  ReleaseImage(image);
}

TEST(Metadata, ExifIsNormalizedAdjustedAndLosesItsThumbnail) {
  for (bool big : {false, true}) {
    const std::string exif = MakeExif(big, 6);
    EXPECT_EQ(ExifOrientation(exif), 6);
    EXPECT_EQ(ExifOrientation("Exif\0\0" + exif), 1) << "a string is not a block with its prefix";
    const std::string normal = NormalizeExif(exif.data(), exif.size());
    ASSERT_FALSE(normal.empty());
    EXPECT_EQ(ExifOrientation(normal), 6);
    // No thumbnail directory: IFD0's next offset is 0 and the JPEG bytes are gone.
    EXPECT_EQ(normal.find(std::string("\xFF\xD8\xFF\xD9", 4)), std::string::npos);
    EXPECT_LT(normal.size(), exif.size());

    const std::string turned = AdjustExif(exif, 1, 480, 640);
    EXPECT_EQ(ExifOrientation(turned), 1);
    std::string block;
    uint64_t exifAt = 0, gpsAt = 0;
    ASSERT_TRUE(ExifSubDirectoriesAt(turned, 100, block, exifAt, gpsAt));
    EXPECT_EQ(exifAt, 100u);
    EXPECT_EQ(gpsAt, 0u);
    // Two entries, both LONG now, with the new size.
    auto u32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const uint8_t*>(block.data() + at);
      return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                 : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    EXPECT_EQ(u32(2 + 8), 480u);
    EXPECT_EQ(u32(2 + 12 + 8), 640u);
    const std::vector<TExifText> texts = ExifIfd0Texts(turned);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].Tag, 0x010F);
    EXPECT_EQ(texts[0].Value, "Cam");
  }
}

TEST(Metadata, DamagedAndOversizedBlocksAreLeftOutWithANote) {
  const std::string exif = MakeExif(false, 3);
  const struct {
    const char* Name;
    std::function<void()> Feed;
    TMetadataNoteKind Kind;
    TMetadataKind Block;
  } cases[] = {
      {"exif without byte order", [] { AcceptExif("XX*\0\10\0\0\0", 8); }, TMetadataNoteKind::Damaged, mkExif},
      {"exif IFD0 past the end", [&] { AcceptExif(exif.data(), 12); }, TMetadataNoteKind::Damaged, mkExif},
      {"icc without signature", [] { std::string icc = MakeIcc("RGB "); icc[36] = 'x'; AcceptIcc(icc.data(), icc.size()); },
       TMetadataNoteKind::Damaged, mkIcc},
      {"icc tag table past the end", [] { std::string icc = MakeIcc("RGB "); icc[131] = 5; AcceptIcc(icc.data(), icc.size()); },
       TMetadataNoteKind::Damaged, mkIcc},
      {"xmp not xml", [] { AcceptXmp("hello", 5); }, TMetadataNoteKind::Damaged, mkXmp},
      {"icc too large", [] { EXPECT_FALSE(MetadataBlockFits(mkIcc, MaxMetadataBlockSize + 1)); },
       TMetadataNoteKind::TooLarge, mkIcc},
  };
  for (const auto& c : cases) {
    TMetadataScope scope;
    c.Feed();
    EXPECT_TRUE(scope.Loaded.Empty()) << c.Name;
    ASSERT_EQ(scope.Notes.size(), 1u) << c.Name;
    EXPECT_EQ(scope.Notes[0].Kind, c.Kind) << c.Name;
    EXPECT_EQ(scope.Notes[0].Block, c.Block) << c.Name;
  }
  EXPECT_STREQ(MetadataNotePattern({TMetadataNoteKind::TooLarge, mkIcc, 5}),
               "The colour profile of %s bytes is larger than %d MiB and was left out.");
  // Without a scope nothing is taken and nothing noted.
  AcceptExif(exif.data(), exif.size());
  EXPECT_FALSE(MetadataWanted(mkExif));
  // The first block of a kind counts.
  TMetadataScope scope;
  AcceptExif(exif.data(), exif.size());
  AcceptExif(MakeExif(true, 5).data(), MakeExif(true, 5).size());
  EXPECT_EQ(ExifOrientation(scope.Loaded.Exif), 3);
  EXPECT_TRUE(scope.Notes.empty());
}

TEST(Metadata, XmpOrientationAndSizeAreSet) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"<x:xmpmeta><rdf:Description tiff:Orientation=\"6\" exif:PixelXDimension='40'/></x:xmpmeta>",
       "<x:xmpmeta><rdf:Description tiff:Orientation=\"1\" exif:PixelXDimension='30'/></x:xmpmeta>"},
      {"<x:xmpmeta><tiff:Orientation>8</tiff:Orientation><exif:PixelYDimension>7</exif:PixelYDimension></x:xmpmeta>",
       "<x:xmpmeta><tiff:Orientation>1</tiff:Orientation><exif:PixelYDimension>40</exif:PixelYDimension></x:xmpmeta>"},
      {"<x:xmpmeta><a mytiff:Orientation=\"6\"/></x:xmpmeta>", "<x:xmpmeta><a mytiff:Orientation=\"6\"/></x:xmpmeta>"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdjustXmp(c.In, 1, 30, 40), c.Out);
}

// Every handler that holds metadata gives back the blocks it was given,
// byte for byte (the EXIF as normalized on the way in).
TEST(Metadata, HandlersCarryEveryBlock) {
  TestSupport::InitCore();
  TempDir dir;
  TImageMetadata given;
  given.Exif = NormalizeExif(MakeExif(false, 1).data(), MakeExif(false, 1).size());
  given.Xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  // A profile of real colorants: JPEG XL takes no other.
  given.Icc = WriteWideGamutProfile(dir.File("wide.icc"));
  const struct {
    const char* Ext;
    TMetadataKinds Kinds;
  } cases[] = {{"jpg", mkAll}, {"png", mkAll}, {"tif", mkAll}, {"webp", mkAll},
               {"avif", mkAll}, {"psd", mkAll}, {"mng", mkAll}, {"jxl", mkAll}, {"bmp", 0}};
  // Lossless JPEG XL keeps the profile's bytes (a lossy one its colours).
  SetImagingOption(OptJxlLossless, 1);
  for (const auto& c : cases) {
    const char* ext = c.Ext;
    EXPECT_EQ(FindHandlerByExtension(ext)->MetadataKinds(), c.Kinds) << ext;
    TImageData image = TestSupport::RandomImage(17, 9, fmtR8G8B8, 3);
    const std::string file = dir.File(std::string("carry.") + ext);
    {
      TMetadataScope save;
      save.Save = &given;
      ASSERT_TRUE(WriteImageFile(file, image)) << ext;
    }
    TImageData loaded;
    ResetImage(loaded);
    TMetadataScope scope;
    ASSERT_TRUE(ReadImageFile(file, loaded)) << ext;
    EXPECT_EQ(scope.Loaded.Exif, c.Kinds & mkExif ? given.Exif : "") << ext;
    EXPECT_EQ(scope.Loaded.Xmp, c.Kinds & mkXmp ? given.Xmp : "") << ext;
    EXPECT_EQ(scope.Loaded.Icc, c.Kinds & mkIcc ? given.Icc : "") << ext;
    EXPECT_TRUE(scope.Notes.empty()) << ext;
    ReleaseImage(loaded);
    ReleaseImage(image);
  }
  SetImagingOption(OptJxlLossless, 0);
}

// A gray output does not take an RGB profile (nor a colour one a gray
// profile): the profile must describe the pixels written.
TEST(Metadata, ProfileGoesOnlyWithPixelsItDescribes) {
  TImageMetadata given;
  given.Icc = MakeIcc("RGB ");
  TMetadataScope save;
  save.Save = &given;
  EXPECT_NE(IccForSave(false), nullptr);
  EXPECT_EQ(IccForSave(true), nullptr);
  given.Icc = MakeIcc("GRAY");
  EXPECT_EQ(IccForSave(false), nullptr);
  EXPECT_NE(IccForSave(true), nullptr);
  given.Icc = MakeIcc("CMYK");
  EXPECT_EQ(IccForSave(false), nullptr);
}

// Outputs of an image without metadata are the same bytes with a scope
// around the save as without one, for every handler that can save.
TEST(Metadata, NoMetadataWritesTheSameBytes) {
  TestSupport::InitCore();
  TempDir dir;
  TImageData image = TestSupport::RandomImage(23, 11, fmtA8R8G8B8, 7);
  const TImageMetadata none;
  for (int32_t i = 0; i < HandlerCount(); ++i) {
    TImageFileFormat* handler = HandlerAtIndex(i);
    if (!handler->CanSave() || handler->Extensions().empty()) continue;
    const std::string ext = handler->Extensions()[0];
    const std::string plain = dir.File("plain." + ext), scoped = dir.File("scoped." + ext);
    if (!WriteImageFile(plain, image)) continue;
    {
      TMetadataScope save;
      save.Save = &none;
      ASSERT_TRUE(WriteImageFile(scoped, image)) << ext;
    }
    EXPECT_EQ(TestSupport::ReadFileBytes(plain), TestSupport::ReadFileBytes(scoped)) << ext;
  }
  ReleaseImage(image);
}

// exiftool reads from our outputs the tags it reads from the input, and the
// same profile bytes.
TEST(Metadata, ExiftoolReadsTheSameTagsFromOurOutputs) {
  REQUIRE_PROGRAM("exiftool");
  REQUIRE_PROGRAM("convert");
  TestSupport::InitCore();
  TempDir dir;
  const std::string input = dir.File("in.jpg");
  WriteWideGamutProfile(dir.File("wide.icc"));
  ASSERT_EQ(RunCommand("convert -size 24x16 gradient:red-blue '" + input + "'"), 0);
  ASSERT_EQ(RunCommand("exiftool -q -overwrite_original -n '-ICC_Profile<=" + dir.File("wide.icc") + "' -Make=Maker -Model='Model 7' "
                       "-DateTimeOriginal='2023:01:02 03:04:05' -GPSLatitude=12.5 -GPSLatitudeRef=S "
                       "-GPSLongitude=100.25 -GPSLongitudeRef=W -Orientation=1 -XMP-dc:Title=Hi '" + input + "'"),
            0);
  const char* tags = "-Make -Model -DateTimeOriginal -GPSLatitude -GPSLongitude -Orientation -Title";
  std::string expected;
  ASSERT_EQ(RunCommand(std::string("exiftool -s -s -n ") + tags + " '" + input + "'", &expected), 0);
  ASSERT_NE(expected.find("Make: Maker"), std::string::npos) << expected;
  std::string profile;
  RunCommand("exiftool -b -icc_profile '" + input + "'", &profile);

  TImageData image;
  ResetImage(image);
  TMetadataScope scope;
  ASSERT_TRUE(ReadImageFile(input, image));
  const TImageMetadata carried = scope.Loaded;
  EXPECT_EQ(carried.Icc, profile);
  SetImagingOption(OptJxlLossless, 1);
  for (const char* ext : {"jpg", "png", "tif", "webp", "avif", "jxl"}) {
    const std::string out = dir.File(std::string("out.") + ext);
    {
      TMetadataScope save;
      save.Save = &carried;
      ASSERT_TRUE(WriteImageFile(out, image)) << ext;
    }
    std::string got;
    ASSERT_EQ(RunCommand(std::string("exiftool -s -s -n ") + tags + " '" + out + "'", &got), 0) << ext;
    EXPECT_EQ(got, expected) << ext;
    std::string outProfile;
    if (std::string(ext) == "jxl") {
      // exiftool does not read the profile inside the code stream: djxl
      // puts it into a PNG.
      REQUIRE_PROGRAM("djxl");
      ASSERT_EQ(RunCommand("djxl '" + out + "' '" + out + ".png' >/dev/null 2>&1"), 0);
      RunCommand("exiftool -b -icc_profile '" + out + ".png'", &outProfile);
    } else {
      RunCommand("exiftool -b -icc_profile '" + out + "'", &outProfile);
    }
    EXPECT_EQ(outProfile, profile) << ext;
  }
  SetImagingOption(OptJxlLossless, 0);
  ReleaseImage(image);
}

// Our upright picture equals ImageMagick's -auto-orient for every
// orientation, from a JPEG (EXIF) and a TIFF (its own tag).
TEST(Metadata, UprightPixelsEqualImageMagickAutoOrient) {
  REQUIRE_PROGRAM("exiftool");
  REQUIRE_PROGRAM("convert");
  TestSupport::InitCore();
  TempDir dir;
  const std::string base = dir.File("base.ppm");
  ASSERT_EQ(RunCommand("convert -size 13x7 plasma:fractal -seed 5 '" + base + "'"), 0);
  for (const char* ext : {"jpg", "tif"})
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const std::string file = dir.File("o" + std::to_string(orientation) + "." + ext);
      ASSERT_EQ(RunCommand("convert '" + base + "' -quality 100 '" + file + "' && exiftool -q -overwrite_original -n -Orientation=" +
                           std::to_string(orientation) + " '" + file + "'"),
                0);
      const std::string peer = dir.File("peer.ppm"), ours = dir.File("ours.ppm");
      ASSERT_EQ(RunCommand("convert '" + file + "' -auto-orient '" + peer + "'"), 0);
      TImageData image;
      ResetImage(image);
      TMetadataScope scope;
      ASSERT_TRUE(ReadImageFile(file, image));
      if (!scope.LoadedUpright) OrientImage(image, ExifOrientation(scope.Loaded.Exif));
      ASSERT_TRUE(WriteImageFile(ours, image));
      ReleaseImage(image);
      int32_t pw, ph, ow, oh;
      std::vector<uint8_t> prgba, orgba;
      ASSERT_TRUE(TestSupport::PeerDecodeRGBA(peer, pw, ph, prgba));
      ASSERT_TRUE(TestSupport::PeerDecodeRGBA(ours, ow, oh, orgba));
      EXPECT_EQ(ow, pw) << ext << " " << orientation;
      EXPECT_EQ(oh, ph) << ext << " " << orientation;
      EXPECT_EQ(orgba, prgba) << ext << " " << orientation;
    }
}

// Our sRGB conversion through a profile is within one level of tificc's
// (perceptual intent, black point compensation).
TEST(Metadata, SRGBConversionMatchesTificc) {
  REQUIRE_PROGRAM("tificc");
  REQUIRE_PROGRAM("convert");
  REQUIRE_PROGRAM("exiftool");
  TestSupport::InitCore();
  TempDir dir;
  const std::string profile = dir.File("wide.icc");
  WriteWideGamutProfile(profile);
  const std::string in = dir.File("in.tif"), peer = dir.File("peer.tif");
  ASSERT_EQ(RunCommand("convert -size 64x32 plasma:fractal -seed 3 -depth 8 -compress none '" + in +
                       "' && exiftool -q -overwrite_original '-ICC_Profile<=" + profile + "' '" + in + "'"),
            0);
  ASSERT_EQ(RunCommand("tificc -t0 -b '" + in + "' '" + peer + "'"), 0);
  TImageData image;
  ResetImage(image);
  TMetadataScope scope;
  ASSERT_TRUE(ReadImageFile(in, image));
  ASSERT_EQ(scope.Loaded.Icc, ReadText(profile));
  ASSERT_TRUE(ConvertImageToSRGB(image, scope.Loaded.Icc));
  TImageData expected;
  ResetImage(expected);
  ASSERT_TRUE(ReadImageFile(peer, expected));
  ASSERT_TRUE(ChangeImageFormat(image, fmtA8R8G8B8));
  ASSERT_TRUE(ChangeImageFormat(expected, fmtA8R8G8B8));
  ASSERT_EQ(image.Size, expected.Size);
  int worst = 0;
  for (int32_t i = 0; i < image.Size; ++i)
    worst = std::max(worst, std::abs(int(static_cast<uint8_t*>(image.Bits)[i]) - int(static_cast<uint8_t*>(expected.Bits)[i])));
  EXPECT_LE(worst, 1);
  ReleaseImage(image);
  ReleaseImage(expected);
}

// With the option set, CMYK JPEG, TIFF and Photoshop files with a CMYK
// profile convert through it: each within one level of tificc's
// conversion of the same CMYK samples; without the option the plain rule
// stays and the profile is not carried into RGB outputs.
TEST(Metadata, CmykWithAProfileConvertsThroughItLikeTificc) {
  REQUIRE_PROGRAM("tificc");
  REQUIRE_PROGRAM("convert");
  const std::string cmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  const std::string rgbProfile = "/usr/share/color/icc/ghostscript/srgb.icc";
  if (!std::filesystem::exists(cmykProfile) || !std::filesystem::exists(rgbProfile))
    GTEST_SKIP() << "no CMYK profile at " << cmykProfile;
  TestSupport::InitCore();
  TempDir dir;
  const std::string jpg = dir.File("cmyk.jpg"), tif = dir.File("cmyk.tif"), psd = dir.File("cmyk.psd"),
                    peer = dir.File("peer.tif");
  ASSERT_EQ(RunCommand("convert -size 48x32 plasma:fractal -seed 9 -profile '" + rgbProfile + "' -profile '" +
                       cmykProfile + "' -quality 95 '" + jpg + "' && convert '" + jpg + "' -compress none '" + tif +
                       "' && convert '" + jpg + "' '" + psd + "' && tificc -t0 -b '" + tif + "' '" + peer + "'"),
            0);
  TImageData expected;
  ResetImage(expected);
  ASSERT_TRUE(ReadImageFile(peer, expected));
  ASSERT_TRUE(ChangeImageFormat(expected, fmtA8R8G8B8));
  const int32_t saved = GetImagingOption(OptConvertToSRGB);
  for (const std::string& file : {jpg, tif, psd}) {
    for (bool convert : {true, false}) {
      SetImagingOption(OptConvertToSRGB, convert ? -1 : 0);
      TImageData image;
      ResetImage(image);
      TMetadataScope scope;
      ASSERT_TRUE(ReadImageFile(file, image)) << file;
      EXPECT_EQ(scope.LoadedToSRGB, convert) << file;
      EXPECT_EQ(IccColorSpace(scope.Loaded.Icc), "CMYK") << file;
      ASSERT_TRUE(ChangeImageFormat(image, fmtA8R8G8B8));
      ASSERT_EQ(image.Size, expected.Size);
      int worst = 0;
      for (int32_t i = 0; i < image.Size; ++i)
        worst = std::max(worst, std::abs(int(static_cast<uint8_t*>(image.Bits)[i]) -
                                         int(static_cast<uint8_t*>(expected.Bits)[i])));
      if (convert)
        EXPECT_LE(worst, 1) << file;
      else
        EXPECT_GT(worst, 8) << file << ": the plain rule differs from the profile";
      ReleaseImage(image);
    }
  }
  SetImagingOption(OptConvertToSRGB, saved);
  ReleaseImage(expected);
}

// A TIFF that carries a big-endian EXIF block is written in that byte
// order; its deep and float samples come back unchanged with every
// compression, and the EXIF whole.
TEST(Metadata, TiffTakesTheByteOrderOfItsExif) {
  TestSupport::InitCore();
  TempDir dir;
  TImageMetadata given;
  given.Exif = NormalizeExif(MakeExif(true, 1).data(), MakeExif(true, 1).size());
  const int32_t savedCompression = GetImagingOption(OptTiffCompression);
  for (int32_t compression : {0, 1, 2, 3}) {
    SetImagingOption(OptTiffCompression, compression);
    for (TImageFormat format : {fmtA16R16G16B16, fmtGray16, fmtR32F, fmtA32R32G32B32F}) {
      SCOPED_TRACE(testing::Message() << "compression " << compression << ", " << FormatDisplayName(format));
      TImageData image = TestSupport::RandomImage(19, 7, format, 11);
      const std::string file = dir.File("big.tif");
      {
        TMetadataScope save;
        save.Save = &given;
        ASSERT_TRUE(WriteImageFile(file, image));
      }
      EXPECT_EQ(TestSupport::ReadFileBytes(file)[0], 'M');
      TImageData loaded;
      ResetImage(loaded);
      TMetadataScope scope;
      ASSERT_TRUE(ReadImageFile(file, loaded));
      EXPECT_EQ(scope.Loaded.Exif, given.Exif);
      ASSERT_EQ(loaded.Format, image.Format);
      ASSERT_EQ(loaded.Size, image.Size);
      EXPECT_EQ(0, std::memcmp(loaded.Bits, image.Bits, size_t(image.Size)));
      ReleaseImage(loaded);
      ReleaseImage(image);
    }
  }
  SetImagingOption(OptTiffCompression, savedCompression);
}

namespace {

// Inserts a chunk (with its CRC) after the IHDR chunk of a PNG file.
void InsertPngChunk(std::vector<uint8_t>& Png, const char* Type, const std::string& Data) {
  std::vector<uint8_t> chunk(12 + Data.size());
  const uint32_t n = uint32_t(Data.size());
  for (int i = 0; i < 4; ++i) chunk[size_t(i)] = uint8_t(n >> (24 - 8 * i));
  std::memcpy(&chunk[4], Type, 4);
  std::memcpy(&chunk[8], Data.data(), Data.size());
  const uint32_t crc = uint32_t(crc32(0, &chunk[4], uInt(4 + Data.size())));
  for (int i = 0; i < 4; ++i) chunk[8 + Data.size() + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  Png.insert(Png.begin() + 33, chunk.begin(), chunk.end());
}

}  // namespace

// Damaged and oversized blocks inside real containers are left out with a
// note, and the picture loads all the same.
TEST(Metadata, ContainersWithBadBlocksLoadWithANote) {
  TestSupport::InitCore();
  TempDir dir;
  TImageData image = TestSupport::RandomImage(8, 8, fmtR8G8B8, 5);
  const std::string png = dir.File("plain.png"), jpg = dir.File("icc.jpg");
  ASSERT_TRUE(WriteImageFile(png, image));
  {
    TImageMetadata given;
    given.Icc = MakeIcc("RGB ");
    TMetadataScope save;
    save.Save = &given;
    ASSERT_TRUE(WriteImageFile(jpg, image));
  }
  const std::vector<uint8_t> plainPng = TestSupport::ReadFileBytes(png);
  std::vector<uint8_t> jpeg = TestSupport::ReadFileBytes(jpg);
  // A JPEG XL container around our bare codestream, with boxes before and
  // after it.
  const std::string jxlFile = dir.File("plain.jxl");
  ASSERT_TRUE(WriteImageFile(jxlFile, image));
  const std::vector<uint8_t> codestream = TestSupport::ReadFileBytes(jxlFile);
  auto box = [](const char* Type, const std::string& Content, uint32_t Length = 0) {
    const uint32_t n = Length ? Length : uint32_t(Content.size() + 8);
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + Type + Content;
  };
  auto container = [&](const std::string& Before, const std::string& After) {
    const std::string text = box("JXL ", "\r\n\x87\n") + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) + Before +
                             box("jxlc", std::string(codestream.begin(), codestream.end())) + After;
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  const struct {
    const char* Name;
    std::function<std::vector<uint8_t>()> Make;
    const char* Ext;
    TMetadataNoteKind Kind;
    TMetadataKind Block;
  } cases[] = {
      {"JPEG profile in 2 pieces, one there",
       [&] {
         std::vector<uint8_t> b = jpeg;
         const std::string sig("ICC_PROFILE\0", 12);
         auto at = std::search(b.begin(), b.end(), sig.begin(), sig.end());
         at[13] = 2;
         return b;
       },
       "jpg", TMetadataNoteKind::Damaged, mkIcc},
      {"PNG iCCP with broken deflate",
       [&] {
         std::vector<uint8_t> b = plainPng;
         InsertPngChunk(b, "iCCP", std::string("ICC\0\0", 5) + "not deflate data");
         return b;
       },
       "png", TMetadataNoteKind::Damaged, mkIcc},
      {"PNG eXIf above the limit",
       [&] {
         std::vector<uint8_t> b = plainPng;
         InsertPngChunk(b, "eXIf", std::string(MaxMetadataBlockSize + 2, 'I'));
         return b;
       },
       "png", TMetadataNoteKind::TooLarge, mkExif},
      {"PNG eXIf without byte order",
       [&] {
         std::vector<uint8_t> b = plainPng;
         InsertPngChunk(b, "eXIf", std::string("XX*\0\10\0\0\0\0\0", 10));
         return b;
       },
       "png", TMetadataNoteKind::Damaged, mkExif},
      {"PNG iTXt XMP cut inside its header",
       [&] {
         std::vector<uint8_t> b = plainPng;
         InsertPngChunk(b, "iTXt", std::string("XML:com.adobe.xmp\0\0", 19));
         return b;
       },
       "png", TMetadataNoteKind::Damaged, mkXmp},
      {"JPEG XL Exif box whose offset runs past it",
       [&] { return container(box("Exif", std::string("\0\0\x10\0MM\0*\0\0\0\x08", 12)), ""); }, "jxl",
       TMetadataNoteKind::Damaged, mkExif},
      {"JPEG XL Exif box above the limit",
       [&] { return container(box("Exif", std::string(4, '\0') + "II*" + std::string(MaxMetadataBlockSize - 5, '\0')), ""); },
       "jxl", TMetadataNoteKind::TooLarge, mkExif},
      {"JPEG XL xml box cut short at the end",
       [&] { return container("", box("xml ", "<x:xmpmeta", 200)); }, "jxl", TMetadataNoteKind::Damaged, mkXmp},
  };
  for (const auto& c : cases) {
    const std::string file = dir.File(std::string("bad.") + c.Ext);
    TestSupport::WriteFileBytes(file, c.Make());
    TImageData loaded;
    ResetImage(loaded);
    TMetadataScope scope;
    ASSERT_TRUE(ReadImageFile(file, loaded)) << c.Name;
    EXPECT_EQ(loaded.Width, 8) << c.Name;
    EXPECT_TRUE(scope.Loaded.Empty()) << c.Name;
    ASSERT_EQ(scope.Notes.size(), 1u) << c.Name;
    EXPECT_EQ(scope.Notes[0].Kind, c.Kind) << c.Name;
    EXPECT_EQ(scope.Notes[0].Block, c.Block) << c.Name;
    if (c.Kind == TMetadataNoteKind::TooLarge) {
      EXPECT_EQ(scope.Notes[0].Size, int64_t(MaxMetadataBlockSize + 2));
    }
    ReleaseImage(loaded);
  }
  ReleaseImage(image);
}

// HEIC: the EXIF block comes from its item (after the offset field), and
// the pixels count as upright (libheif applies the file's own rotation),
// so the EXIF orientation is not applied a second time.
TEST(Metadata, HeicExifIsReadAndItsPixelsCountAsUpright) {
  REQUIRE_PROGRAM("heif-enc");
  REQUIRE_PROGRAM("exiftool");
  REQUIRE_PROGRAM("convert");
  TestSupport::InitCore();
  TempDir dir;
  const std::string jpg = dir.File("in.jpg"), heic = dir.File("in.heic");
  ASSERT_EQ(RunCommand("convert -size 40x30 gradient:red-blue '" + jpg + "' && exiftool -q -overwrite_original -n "
                       "-Orientation=6 -Make=HeifMaker '" + jpg + "' && heif-enc -q 60 '" + jpg + "' -o '" + heic +
                       "' >/dev/null 2>&1"),
            0);
  std::string make;
  RunCommand("exiftool -s -s -s -Make '" + heic + "'", &make);
  if (make != "HeifMaker\n") GTEST_SKIP() << "heif-enc did not carry the EXIF block";
  TImageData image;
  ResetImage(image);
  TMetadataScope scope;
  ASSERT_TRUE(ReadImageFile(heic, image));
  EXPECT_TRUE(scope.LoadedUpright);
  EXPECT_EQ(ExifOrientation(scope.Loaded.Exif), 6);
  ASSERT_EQ(ExifIfd0Texts(scope.Loaded.Exif).size(), 1u);
  EXPECT_EQ(ExifIfd0Texts(scope.Loaded.Exif)[0].Value, "HeifMaker");
  EXPECT_EQ(image.Width, 40);
  ReleaseImage(image);
}

namespace {

uint32_t BigEndian32(const std::string& S, size_t At) {
  return uint32_t(uint8_t(S[At])) << 24 | uint32_t(uint8_t(S[At + 1])) << 16 | uint32_t(uint8_t(S[At + 2])) << 8 |
         uint8_t(S[At + 3]);
}

std::string Be32(uint32_t V) { return {char(V >> 24), char(V >> 16), char(V >> 8), char(V)}; }

// OpenJPEG's JP2 file with its enumerated colour box replaced by a method 2
// box holding Icc: what a save with the profile must give.
std::string WithProfileBox(const std::string& Plain, const std::string& Icc) {
  const size_t jp2h = Plain.find("jp2h") - 4;
  const size_t colr = Plain.find("colr") - 4;
  const uint32_t oldColr = BigEndian32(Plain, colr);
  const std::string box = Be32(uint32_t(Icc.size() + 11)) + "colr" + std::string("\x02\0\0", 3) + Icc;
  std::string out = Plain.substr(0, colr) + box + Plain.substr(colr + oldColr);
  const uint32_t header = BigEndian32(Plain, jp2h) - oldColr + uint32_t(box.size());
  out.replace(jp2h, 4, Be32(header));
  return out;
}

std::string FileText(const std::string& Path) {
  const std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(Path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// A JP2 file with a profile is OpenJPEG's file with the profile in its colour
// box, byte for byte; exiftool, ImageMagick and opj_decompress read it, and
// so do we, with the same pixels. A bare codestream holds no profile.
TEST(Metadata, Jp2OutputsCarryTheProfileOfTheirPixels) {
  TestSupport::InitCore();
  TempDir dir;
  const std::string rgb = WriteWideGamutProfile(dir.File("wide.icc")), gray = TestSupport::GrayProfile();
  const struct {
    TImageFormat Format;
    const std::string* Icc;
  } cases[] = {{fmtR8G8B8, &rgb}, {fmtA8R8G8B8, &rgb}, {fmtR16G16B16, &rgb}, {fmtGray8, &gray}, {fmtA8Gray8, &gray}};
  SetImagingOption(OptJpeg2000Lossless, 1);
  EXPECT_EQ(FindHandlerByExtension("jp2")->MetadataKinds(), mkIcc);
  for (const auto& c : cases) {
    const std::string name = std::to_string(int(c.Format));
    TImageData image = TestSupport::RandomImage(37, 21, c.Format, 5);
    const std::string plain = dir.File(name + "-plain.jp2"), file = dir.File(name + ".jp2");
    ASSERT_TRUE(WriteImageFile(plain, image)) << name;
    TImageMetadata given;
    given.Icc = *c.Icc;
    {
      TMetadataScope save;
      save.Save = &given;
      ASSERT_TRUE(WriteImageFile(file, image)) << name;
    }
    EXPECT_EQ(FileText(file), WithProfileBox(FileText(plain), *c.Icc)) << name;

    TImageData loaded;
    ResetImage(loaded);
    {
      TMetadataScope scope;
      ASSERT_TRUE(ReadImageFile(file, loaded)) << name;
      EXPECT_EQ(scope.Loaded.Icc, *c.Icc) << name;
    }
    TImageData expected;
    ResetImage(expected);
    ASSERT_TRUE(ReadImageFile(plain, expected)) << name;
    ASSERT_EQ(loaded.Size, expected.Size) << name;
    EXPECT_EQ(std::memcmp(loaded.Bits, expected.Bits, size_t(loaded.Size)), 0) << name;
    ReleaseImage(expected);
    ReleaseImage(loaded);
    ReleaseImage(image);

    if (TestSupport::HaveProgram("exiftool")) {
      std::string profile;
      RunCommand("exiftool -b -icc_profile '" + file + "'", &profile);
      EXPECT_EQ(profile, *c.Icc) << name;
    }
    if (TestSupport::HaveProgram("convert")) {
      ASSERT_EQ(RunCommand("convert '" + file + "' '" + file + ".icc'"), 0) << name;
      EXPECT_EQ(FileText(file + ".icc"), *c.Icc) << name;
    }
    if (TestSupport::HaveProgram("convert")) {
      // ImageMagick decodes the same samples as from the plain file (colour
      // and opacity apart: it labels gray with a profile as RGB).
      for (const char* take : {"-alpha off -depth 16 rgb:-", "-alpha extract -depth 16 gray:-"}) {
        std::string a, b;
        RunCommand("convert '" + file + "' " + take + " | md5sum", &a);
        RunCommand("convert '" + plain + "' " + take + " | md5sum", &b);
        EXPECT_EQ(a, b) << name << " " << take;
      }
    }
    if (TestSupport::HaveProgram("opj_decompress")) {
      // OpenJPEG's own tool reads it (and converts through the profile).
      EXPECT_EQ(RunCommand("opj_decompress -i '" + file + "' -o '" + file + ".png' >/dev/null 2>&1"), 0) << name;
      EXPECT_TRUE(std::filesystem::exists(file + ".png")) << name;
    }
  }

  // A bare codestream has nowhere to hold one: the same bytes as without.
  SetImagingOption(OptJpeg2000CodeStreamOnly, 1);
  EXPECT_EQ(FindHandlerByExtension("j2k")->MetadataKinds(), 0u);
  TImageData image = TestSupport::RandomImage(16, 8, fmtR8G8B8, 2);
  const std::string plain = dir.File("plain.j2k"), file = dir.File("with.j2k");
  ASSERT_TRUE(WriteImageFile(plain, image));
  TImageMetadata given;
  given.Icc = rgb;
  {
    TMetadataScope save;
    save.Save = &given;
    ASSERT_TRUE(WriteImageFile(file, image));
  }
  EXPECT_EQ(FileText(file), FileText(plain));
  SetImagingOption(OptJpeg2000CodeStreamOnly, 0);
  SetImagingOption(OptJpeg2000Lossless, 0);
  ReleaseImage(image);
}

// JPEG XL files made by cjxl give their profile (exactly when lossless, the
// same colours when lossy, none for plain sRGB) and, recompressed from a
// JPEG, the EXIF and XMP our JPEG reader finds in that JPEG, with the
// picture turned upright by the decoder.
TEST(Metadata, JxlFilesFromCjxlGiveTheirBlocks) {
  REQUIRE_PROGRAM("cjxl");
  REQUIRE_PROGRAM("exiftool");
  REQUIRE_PROGRAM("convert");
  TestSupport::InitCore();
  TempDir dir;
  const std::string wide = WriteWideGamutProfile(dir.File("wide.icc"));
  const std::string png = dir.File("plain.ppm"), widePng = dir.File("wide.png"), jpg = dir.File("tagged.jpg");
  ASSERT_EQ(RunCommand("convert -size 24x16 gradient:red-blue -depth 8 '" + png + "' && convert '" + png + "' 'PNG24:" + widePng +
                       "' && exiftool -q -overwrite_original '-ICC_Profile<=" + dir.File("wide.icc") + "' '" +
                       widePng + "' && convert '" + png + "' '" + jpg + "' && exiftool -q -overwrite_original -n '-ICC_Profile<=" +
                       dir.File("wide.icc") + "' -Make=Maker -Orientation=6 -XMP-dc:Title=Hi '" + jpg + "'"),
            0);
  TImageMetadata fromJpeg;
  {
    TImageData image;
    ResetImage(image);
    TMetadataScope scope;
    ASSERT_TRUE(ReadImageFile(jpg, image));
    fromJpeg = scope.Loaded;
    ReleaseImage(image);
  }
  ASSERT_FALSE(fromJpeg.Exif.empty());
  ASSERT_FALSE(fromJpeg.Xmp.empty());
  ASSERT_EQ(fromJpeg.Icc, wide);

  // The picture as the lossless file gives it, converted to sRGB: what a
  // lossy file whose profile libjxl cannot name decodes to.
  TImageData inSRGB;
  ResetImage(inSRGB);
  ASSERT_TRUE(ReadImageFile(widePng, inSRGB));
  ASSERT_TRUE(ConvertImageToSRGB(inSRGB, wide));

  enum TIcc { None, Exact, InSRGB };
  const struct {
    const char* Name;
    std::string Input;
    const char* Options;
    TIcc Icc;
    bool Blocks;  // the EXIF and XMP of the JPEG
    int32_t Width, Height;
  } cases[] = {{"plain lossless", png, "-d 0", None, false, 24, 16},
               {"plain lossy", png, "-d 1", None, false, 24, 16},
               {"profile lossless", widePng, "-d 0", Exact, false, 24, 16},
               {"profile lossy", widePng, "-d 0.3", InSRGB, false, 24, 16},
               {"recompressed JPEG", jpg, "", Exact, true, 16, 24}};
  for (const auto& c : cases) {
    const std::string file = dir.File(std::string(c.Name) + ".jxl");
    ASSERT_EQ(RunCommand("cjxl '" + c.Input + "' '" + file + "' " + c.Options + " >/dev/null 2>&1"), 0) << c.Name;
    TImageData image;
    ResetImage(image);
    TMetadataScope scope;
    ASSERT_TRUE(ReadImageFile(file, image)) << c.Name;
    EXPECT_EQ(image.Width, c.Width) << c.Name;
    EXPECT_EQ(image.Height, c.Height) << c.Name;
    EXPECT_TRUE(scope.LoadedUpright) << c.Name;
    EXPECT_TRUE(scope.Notes.empty()) << c.Name;
    switch (c.Icc) {
      case None:
        EXPECT_EQ(scope.Loaded.Icc, "") << c.Name;
        break;
      case Exact:
        EXPECT_EQ(scope.Loaded.Icc, wide) << c.Name;
        break;
      case InSRGB: {
        EXPECT_EQ(scope.Loaded.Icc, "") << c.Name;
        ASSERT_EQ(image.Format, inSRGB.Format) << c.Name;
        const auto* a = static_cast<const uint8_t*>(image.Bits);
        const auto* b = static_cast<const uint8_t*>(inSRGB.Bits);
        int worst = 0;
        for (int32_t i = 0; i < image.Size; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
        // Within what the lossy coding itself changes (9 levels at this
        // distance on the plain picture); linear light would be far off.
        EXPECT_LE(worst, 12) << c.Name;
        break;
      }
    }
    EXPECT_EQ(scope.Loaded.Exif, c.Blocks ? fromJpeg.Exif : "") << c.Name;
    EXPECT_EQ(scope.Loaded.Xmp, c.Blocks ? fromJpeg.Xmp : "") << c.Name;
    ReleaseImage(image);
  }
  ReleaseImage(inSRGB);
}

// A save gives the file the orientation of the EXIF it carries (the tag
// kept unchanged for a picture not turned); djxl and we turn it.
TEST(Metadata, JxlSavesFollowTheExifOrientation) {
  REQUIRE_PROGRAM("djxl");
  REQUIRE_PROGRAM("exiftool");
  TestSupport::InitCore();
  TempDir dir;
  TImageMetadata given;
  given.Exif = NormalizeExif(MakeExif(false, 6).data(), MakeExif(false, 6).size());
  TImageData image = TestSupport::RandomImage(20, 10, fmtR8G8B8, 4);
  const std::string file = dir.File("turned.jxl");
  {
    TMetadataScope save;
    save.Save = &given;
    ASSERT_TRUE(WriteImageFile(file, image));
  }
  std::string orientation, size;
  RunCommand("exiftool -s -s -s -n -Orientation '" + file + "'", &orientation);
  EXPECT_EQ(orientation, "6\n");
  ASSERT_EQ(RunCommand("djxl '" + file + "' '" + file + ".png' >/dev/null 2>&1"), 0);
  RunCommand("exiftool -s -s -s -ImageSize '" + file + ".png'", &size);
  EXPECT_EQ(size, "10x20\n");

  TImageData loaded;
  ResetImage(loaded);
  TMetadataScope scope;
  ASSERT_TRUE(ReadImageFile(file, loaded));
  EXPECT_EQ(loaded.Width, 10);
  EXPECT_EQ(loaded.Height, 20);
  EXPECT_TRUE(scope.LoadedUpright);
  EXPECT_EQ(scope.Loaded.Exif, given.Exif);
  ReleaseImage(loaded);
  ReleaseImage(image);
}
