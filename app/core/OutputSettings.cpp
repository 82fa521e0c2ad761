/*
 * Builds the table of output settings once, on first use, and answers lookups into it by value
 * name or by imaging option id. Each entry carries its kind, range, default and choice captions.
 * Clamp and ValueText read a raw stored value according to the entry's kind, and ParseColorText
 * turns user text into a 24-bit colour. Because OutputSettings returns a reference to a
 * function-local static, the pointers from the Find functions stay valid for the whole run, and
 * OutputSettingIndex can count positions in table order.
 */
#include "OutputSettings.h"

#include <algorithm>
#include <cstdio>

#include "Imaging.h"

namespace Vorelle {

namespace {

using K = TSettingKind;

// Lowers ASCII letters only; every other byte, including UTF-8 bytes, is left as it is, so lookups
// give the same result whatever the locale.
std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return S;
}

// Shared by the PNG, MNG and JNG row filter settings, so all three offer the same values 0 to 6
// with the same captions; their default 5 shows as "Paeth for colour".
const std::vector<TSettingChoice> RowFilters = {{0, "None"},    {1, "Sub"},   {2, "Up"},      {3, "Average"},
                                                {4, "Paeth"}, {5, "Paeth for colour"}, {6, "Adaptive"}};

// Each entry gives, in field order, the value name, group, caption, hint, kind, option id, Min,
// Max, Default and choices. On a number, Choices only names special values, such as 0 for
// Dds.MipMaps ("All levels") or for Jxl.Distance ("From the quality"); the number itself still
// lies within Min and Max. The position of an entry in this list is its index for
// OutputSettingIndex.
std::vector<TOutputSetting> MakeSettings() {
  using namespace Imaging;
  // The defaults are the values the program has always written with: JPEG
  // quality 100 and PNG level 0 (set at start-up), the handlers' own
  // defaults for everything else, no dithering, resize or flattening.
  return {
      {"Jpeg.Quality", "jpg", "Quality",
       "Set the JPEG quality: higher values keep more detail and make larger files",
       K::skNumber, OptJpegQuality, 1, 100, 100, {}},
      {"Jpeg.Progressive", "jpg", "Progressive",
       "Check this option to write progressive JPEG files, which show a rough picture first while loading",
       K::skBoolean, OptJpegProgressive, 0, 1, 0, {}},
      {"Jpeg.Subsampling", "jpg", "Chroma subsampling",
       "Choose how much colour detail JPEG keeps: 4:2:0 gives the smallest files, 4:4:4 keeps all of it",
       K::skChoice, OptJpegSubsampling, 0, 2, 0,
       {{0, "4:2:0"}, {1, "4:2:2"}, {2, "4:4:4"}}},
      {"Png.CompressLevel", "png", "Compression level",
       "Set the PNG compression level: 0 stores the pixels uncompressed, 9 makes the smallest files slowest",
       K::skNumber, OptPngCompressLevel, 0, 9, 0, {}},
      {"Png.Filter", "png", "Row filter",
       "Choose the filter applied to every row before compression; adaptive picks the best one per row",
       K::skChoice, OptPngPreFilter, 0, 6, 5, RowFilters},
      {"Mng.Quality", "mng", "Quality",
       "Set the quality of the frames stored as JPEG",
       K::skNumber, OptMngQuality, 1, 100, 90, {}},
      {"Mng.CompressLevel", "mng", "Compression level",
       "Set the compression level of the frames stored losslessly: 0 stores them uncompressed, 9 makes the smallest files",
       K::skNumber, OptMngCompressLevel, 0, 9, 5, {}},
      {"Mng.Filter", "mng", "Row filter",
       "Choose the filter applied to every row before compression; adaptive picks the best one per row",
       K::skChoice, OptMngPreFilter, 0, 6, 5, RowFilters},
      {"Mng.LossyFrames", "mng", "Store frames as JPEG",
       "Check this option to store the frames as JPEG, which makes smaller files but loses some detail",
       K::skBoolean, OptMngLossyCompression, 0, 1, 0, {}},
      {"Mng.LossyAlpha", "mng", "Lossy alpha channel",
       "Check this option to store the transparency as JPEG too, which makes smaller files but loses some detail",
       K::skBoolean, OptMngLossyAlpha, 0, 1, 0, {}},
      {"Jng.Quality", "jng", "Quality",
       "Set the JPEG quality of the colour pixels",
       K::skNumber, OptJngQuality, 1, 100, 90, {}},
      {"Jng.CompressLevel", "jng", "Compression level",
       "Set the compression level of the transparency: 0 stores it uncompressed, 9 makes the smallest files",
       K::skNumber, OptJngCompressLevel, 0, 9, 5, {}},
      {"Jng.Filter", "jng", "Row filter",
       "Choose the filter applied to every row before compression; adaptive picks the best one per row",
       K::skChoice, OptJngPreFilter, 0, 6, 5, RowFilters},
      {"Jng.LossyAlpha", "jng", "Lossy alpha channel",
       "Check this option to store the transparency as JPEG too, which makes smaller files but loses some detail",
       K::skBoolean, OptJngLossyAlpha, 0, 1, 0, {}},
      {"Tiff.Compression", "tif", "Compression",
       "Choose how TIFF files are compressed; JPEG makes the smallest files but loses some detail",
       K::skChoice, OptTiffCompression, 0, 4, 1,
       {{0, "None"}, {1, "LZW"}, {2, "PackBits"}, {3, "Deflate"}, {4, "JPEG"}}},
      {"Jp2.Quality", "jp2", "Quality",
       "Set the JPEG 2000 quality: higher values keep more detail and make larger files",
       K::skNumber, OptJpeg2000Quality, 1, 100, 80, {}},
      {"Jp2.Lossless", "jp2", "Lossless",
       "Check this option to keep every pixel exactly; the quality is then not used",
       K::skBoolean, OptJpeg2000Lossless, 0, 1, 0, {}},
      {"Jp2.CodestreamOnly", "jp2", "Code stream only",
       "Check this option to write the bare code stream (.j2k) without the JP2 file wrapper",
       K::skBoolean, OptJpeg2000CodeStreamOnly, 0, 1, 0, {}},
      {"Psd.SaveAsLayer", "psd", "Also save as a layer",
       "Check this option to store the picture also as a layer, which image editors open for editing",
       K::skBoolean, OptPsdSaveAsLayer, 0, 1, 1, {}},
      {"Pgm.Raw", "pgm", "Raw (binary) encoding",
       "Check this option to store the pixels as binary data; unchecked writes them as plain text numbers",
       K::skBoolean, OptPgmSaveBinary, 0, 1, 1, {}},
      {"Ppm.Raw", "ppm", "Raw (binary) encoding",
       "Check this option to store the pixels as binary data; unchecked writes them as plain text numbers",
       K::skBoolean, OptPpmSaveBinary, 0, 1, 1, {}},
      {"Tga.RLE", "tga", "Run-length encoding",
       "Check this option to compress Targa files with run-length encoding",
       K::skBoolean, OptTargaRLE, 0, 1, 0, {}},
      {"Dds.Compression", "dds", "Block compression",
       "Choose the block compression of DDS textures; DXT1 makes the smallest files",
       K::skChoice, OptDdsSaveCompression, 0, 5, 0,
       {{0, "None"}, {1, "DXT1"}, {2, "DXT3"}, {3, "DXT5"}, {4, "ATI1N"}, {5, "ATI2N"}}},
      {"Dds.MipMaps", "dds", "Mipmap levels",
       "Set how many mipmap levels DDS files hold; 1 stores only the picture itself",
       K::skNumber, OptDdsSaveMipMaps, 0, 16, 1, {{0, "All levels"}}},
      {"WebP.Quality", "webp", "Quality",
       "Set the WebP quality: higher values keep more detail and make larger files",
       K::skNumber, OptWebPQuality, 1, 100, 90, {}},
      {"WebP.Lossless", "webp", "Lossless",
       "Check this option to keep every pixel exactly; the quality then sets how hard the encoder tries",
       K::skBoolean, OptWebPLossless, 0, 1, 0, {}},
      {"WebP.Effort", "webp", "Effort",
       "Set how hard the encoder works: 0 is fastest, 6 makes the smallest files slowest",
       K::skNumber, OptWebPEffort, 0, 6, 4, {}},
      {"Avif.Quality", "avif", "Quality",
       "Set the AVIF quality: higher values keep more detail and make larger files",
       K::skNumber, OptAvifQuality, 0, 100, 80, {}},
      {"Avif.Speed", "avif", "Speed",
       "Set the encoder's speed: 0 makes the smallest files slowest, 10 is fastest",
       K::skNumber, OptAvifSpeed, 0, 10, 6, {}},
      {"Avif.BitDepth", "avif", "Bit depth",
       "Choose the bits per channel of AVIF files: automatic writes 10 bits from pictures with 16-bit channels, 8 bits otherwise",
       K::skChoice, OptAvifBitDepth, 0, 10, 0,
       {{0, "Automatic"}, {8, "8 bits"}, {10, "10 bits"}}},
      {"Jxl.Quality", "jxl", "Quality",
       "Set the JPEG XL quality: 90 looks like the original, higher values keep more detail and make larger files, 100 is lossless",
       K::skNumber, OptJxlQuality, 0, 100, 90, {}},
      {"Jxl.Distance", "jxl", "Distance (hundredths)",
       "Set the visual distance from the original in hundredths instead of the quality: 100 looks like the original, larger values make smaller files",
       K::skNumber, OptJxlDistance, 0, 2500, 0, {{0, "From the quality"}}},
      {"Jxl.Effort", "jxl", "Effort",
       "Set how hard the encoder works: 1 is fastest, 9 makes the smallest files slowest",
       K::skNumber, OptJxlEffort, 1, 9, 7, {}},
      {"Jxl.Lossless", "jxl", "Lossless",
       "Check this option to keep every pixel exactly",
       K::skBoolean, OptJxlLossless, 0, 1, 0, {}},
      {"Jxl.TranscodeJpeg", "jxl", "Recompress JPEG files losslessly",
       "Check this option to recompress JPEG pictures that are not resized from their own data, so that they can be turned back into the very same JPEG file",
       K::skBoolean, OptJxlTranscodeJpeg, 0, 1, 1, {}},
      {"Indexed.Dithering", "indexed", "Dithering",
       "Choose how colours missing from the palette are shown: Floyd-Steinberg mixes neighbouring colours for smoother gradients",
       K::skChoice, OptDithering, 0, 1, 0,
       {{0, "None"}, {1, "Floyd-Steinberg"}}},
      {"Resize.Mode", "resize", "Resize",
       "Choose whether and how each picture is resized once after loading, before every output is written",
       K::skChoice, OptResizeMode, 0, 2, 0,
       {{0, "No resize"}, {1, "Fit within"}, {2, "Scale by percentage"}}},
      {"Resize.Width", "resize", "Width",
       "Set the largest width in pixels a resized picture may have",
       K::skNumber, OptResizeWidth, 1, 65535, 1600, {}},
      {"Resize.Height", "resize", "Height",
       "Set the largest height in pixels a resized picture may have",
       K::skNumber, OptResizeHeight, 1, 65535, 1200, {}},
      {"Resize.Percent", "resize", "Percentage",
       "Set the size of the resized picture as a percentage of the original size",
       K::skNumber, OptResizePercent, 1, 1000, 50, {}},
      {"Resize.NoEnlarge", "resize", "Never enlarge",
       "Check this option to leave pictures that are smaller than the chosen size as they are",
       K::skBoolean, OptResizeNoEnlarge, 0, 1, 1, {}},
      {"Resize.Filter", "resize", "Filter",
       "Choose the filter that computes the resized pixels; Lanczos and bicubic give the sharpest results",
       K::skChoice, OptSamplingFilter, 0, 9, 1,
       {{0, "Nearest (box)"},
        {1, "Bilinear"},
        {2, "Cosine"},
        {3, "Hermite"},
        {4, "Quadratic"},
        {5, "Gaussian"},
        {6, "B-spline"},
        {7, "Lanczos"},
        {8, "Mitchell"},
        {9, "Bicubic"}}},
      {"Background.Flatten", "background", "Transparent pixels in formats without alpha",
       "Choose what happens to transparent pixels in output formats that cannot store transparency",
       K::skChoice,
       OptFlattenAlpha, 0, 1, 0, {{0, "Keep the format's own rule"}, {1, "Flatten onto a colour"}}},
      {"Background.Color", "background", "Colour...",
       "Press this button to choose the colour that transparent pixels are put onto",
       K::skColor, OptBackgroundColor, 0, 0xFFFFFF, 0xFFFFFF,
       {}},
      {"Metadata.AutoOrient", "metadata", "Turn pictures upright from the camera's orientation",
       "Check this option to turn photos upright as the camera recorded them; uncheck it to keep the stored pixels and the orientation tag",
       K::skBoolean, OptAutoOrient, 0, 1, 1, {}},
      {"Metadata.Keep", "metadata", "Keep metadata",
       "Check this option to copy the date, camera, location and other EXIF and XMP data into the outputs; the colour profile is always kept",
       K::skBoolean, OptKeepMetadata, 0, 1, 1, {}},
      {"Metadata.ToSRGB", "metadata", "Convert colours to sRGB for formats without a colour profile",
       "Check this option to convert pictures with a colour profile to sRGB for output formats that cannot store the profile, and CMYK pictures through their profile",
       K::skBoolean, OptConvertToSRGB, 0, 1, 0, {}},
  };
}

}  // namespace

// Colours keep their low 24 bits: 0x12ABCDEF becomes 0xABCDEF. Booleans turn any nonzero value
// into 1. Numbers and choices are held within [Min, Max]: a Jpeg.Quality of 150 becomes 100 and
// one of 0 becomes 1. std::clamp needs Min not above Max, which holds for every entry in the
// table.
int32_t TOutputSetting::Clamp(int32_t Value) const {
  if (Kind == K::skColor) return Value & 0xFFFFFF;
  if (Kind == K::skBoolean) return Value != 0 ? 1 : 0;
  return std::clamp(Value, Min, Max);
}

// Choice captions are checked first whatever the kind, so a named value of a number wins over the
// bare number: Dds.MipMaps 0 shows "All levels", while 3 shows "3". A choice value that has no
// caption falls through to the default branch and shows as its number.
std::string TOutputSetting::ValueText(int32_t Value) const {
  for (const TSettingChoice& c : Choices)
    if (c.Value == Value) return c.Caption;
  switch (Kind) {
    case K::skBoolean:
      return Value != 0 ? "on" : "off";
    case K::skColor: {
      // "#" plus six hex digits plus the terminator needs 8 bytes. The mask keeps negative values
      // to six digits as well.
      char text[16];
      std::snprintf(text, sizeof text, "#%06X", unsigned(Value) & 0xFFFFFFu);
      return text;
    }
    default:
      return std::to_string(Value);
  }
}

// Built on the first call; C++ makes this initialisation thread-safe. The vector never changes
// afterwards, so references and pointers into it never dangle and data() stays fixed.
const std::vector<TOutputSetting>& OutputSettings() {
  static const std::vector<TOutputSetting> settings = MakeSettings();
  return settings;
}

// A linear search that lowers both names on every comparison, so "jpeg.quality" finds
// "Jpeg.Quality". The first match is returned.
const TOutputSetting* FindOutputSetting(const std::string& Name) {
  for (const TOutputSetting& s : OutputSettings())
    if (Lower(s.Name) == Lower(Name)) return &s;
  return nullptr;
}

// A linear search over the table; the first entry with this imaging option id is returned.
const TOutputSetting* FindOutputSettingByOption(int32_t OptionId) {
  for (const TOutputSetting& s : OutputSettings())
    if (s.OptionId == OptionId) return &s;
  return nullptr;
}

// Pointer arithmetic, so Setting must be an element of OutputSettings() itself, not a copy of one.
// For example, &OutputSettings()[3] gives 3.
size_t OutputSettingIndex(const TOutputSetting& Setting) { return size_t(&Setting - OutputSettings().data()); }

// Names are checked before hex, so "Grey" and "GRAY" both give 0x808080. Otherwise an optional
// leading '#' is dropped and exactly six hex digits must remain: "#1a2B3c" gives 0x1A2B3C, while
// "fff" and an empty string fail. On failure Color is not touched.
bool ParseColorText(const std::string& Text, int32_t& Color) {
  static const std::pair<const char*, int32_t> Named[] = {{"white", 0xFFFFFF}, {"black", 0},
                                                          {"gray", 0x808080},  {"grey", 0x808080},
                                                          {"red", 0xFF0000},   {"green", 0x008000},
                                                          {"blue", 0x0000FF}};
  std::string t = Lower(Text);
  for (const auto& [name, value] : Named)
    if (t == name) {
      Color = value;
      return true;
    }
  // Only one '#' is removed, so "##123456" is left with seven characters and is rejected.
  if (!t.empty() && t[0] == '#') t.erase(0, 1);
  if (t.size() != 6) return false;
  int32_t v = 0;
  for (char c : t) {
    // The text was lowered before this point, so this check of 'a' to 'f' also accepts upper-case
    // digits.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    // Six digits make at most 0xFFFFFF, so v cannot overflow.
    v = v * 16 + d;
  }
  Color = v;
  return true;
}

}  // namespace Vorelle
