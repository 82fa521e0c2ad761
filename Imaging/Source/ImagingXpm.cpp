// X Pixmap reader and writer. The file is 8-bit text; only the parts of
// lines between their first and last double quote count. The values line
// gives width, height, colour count and characters per pixel; colour lines
// map keys to hexadecimal colours or colour names; pixel lines are rows of
// keys.
//
// Reading checks the declared sizes against the file before the image is
// allocated: the colour and pixel lines must be there, and the pixel keys
// must fit in the bytes of the file.
#include "ImagingXpm.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace Imaging {

namespace {

constexpr char Signature[] = "/* XPM */";
constexpr int32_t SignatureSize = 9;

// Characters of the keys written, base-92 digits, least significant first.
constexpr char KeyAlphabet[] =
    " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^/()_`'][{}|";
constexpr int32_t KeyBase = 92;
static_assert(sizeof(KeyAlphabet) == KeyBase + 1, "the key alphabet has 92 characters");

struct TNamedColor {
  const char* Name;
  uint32_t Color;
};
const TNamedColor NamedColors[] = {
    {"transparent", 0x00000000}, {"none", 0x00000000},   {"black", 0xFF000000},     {"blue", 0xFF0000FF},
    {"green", 0xFF008000},       {"cyan", 0xFF00FFFF},   {"red", 0xFFFF0000},       {"magenta", 0xFFFF00FF},
    {"yellow", 0xFFFFFF00},      {"white", 0xFFFFFFFF},  {"gray", 0xFFC0C0C0},      {"dkblue", 0xFF000080},
    {"dkgreen", 0xFF008000},     {"dkcyan", 0xFF008080}, {"dkred", 0xFF800000},     {"dkmagenta", 0xFF800080},
    {"dkyellow", 0xFF808000},    {"maroon", 0xFF800000}, {"olive", 0xFF808000},     {"navy", 0xFF000080},
    {"purple", 0xFF800080},      {"teal", 0xFF008080},   {"silver", 0xFFC0C0C0},    {"lime", 0xFF00FF00},
    {"fuchsia", 0xFFFF00FF},     {"aqua", 0xFF00FFFF},
};

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// Takes the next token off the front of Line (leading blanks skipped, the
// blanks after it left in place).
std::string NextToken(std::string& Line) {
  size_t start = 0;
  while (start < Line.size() && IsBlank(Line[start])) ++start;
  size_t end = start;
  while (end < Line.size() && !IsBlank(Line[end])) ++end;
  std::string token = Line.substr(start, end - start);
  Line.erase(0, end);
  return token;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Hexadecimal digits as a 32-bit number (at most eight digits).
bool ParseHex(const std::string& Digits, uint32_t& Value) {
  if (Digits.empty() || Digits.size() > 8) return false;
  Value = 0;
  for (char c : Digits) {
    int d = HexDigit(c);
    if (d < 0) return false;
    Value = Value << 4 | uint32_t(d);
  }
  return true;
}

// A colour after "#": up to eight hexadecimal digits taken as one number,
// or three channels of 12 or 16 bits (9 or 12 digits, as X11 tools write
// deep colours) scaled to 8 bits, truncating like every integer division
// of the core.
bool ParseColor(const std::string& Digits, uint32_t& Value) {
  if (Digits.size() != 9 && Digits.size() != 12) return ParseHex(Digits, Value);
  const size_t width = Digits.size() / 3;
  const uint32_t max = (1u << (4 * width)) - 1;
  Value = 0;
  for (size_t c = 0; c < 3; ++c) {
    uint32_t channel;
    if (!ParseHex(Digits.substr(c * width, width), channel)) return false;
    Value = Value << 8 | channel * 255 / max;
  }
  return true;
}

// An integer: optional sign, decimal digits, or hexadecimal digits after
// "$" or "0x".
bool ParseInteger(const std::string& Text, int64_t& Value) {
  size_t i = 0;
  bool negative = false;
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  std::string digits = Text.substr(i);
  if (!digits.empty() && digits[0] == '$') {
    uint32_t v;
    if (!ParseHex(digits.substr(1), v)) return false;
    Value = int32_t(v);
  } else if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    uint32_t v;
    if (!ParseHex(digits.substr(2), v)) return false;
    Value = int32_t(v);
  } else {
    if (digits.empty() || digits.size() > 10) return false;
    Value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      Value = Value * 10 + (c - '0');
    }
    if (Value > INT32_MAX) return false;
  }
  if (negative) Value = -Value;
  return true;
}

// Lines of the text split at CR, LF or CR LF.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < Text.size()) {
    if (Text[i] == '\r' || Text[i] == '\n') {
      lines.push_back(Text.substr(start, i - start));
      if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < Text.size()) lines.push_back(Text.substr(start));
  return lines;
}

std::string Trim(const std::string& S) {
  size_t a = 0, b = S.size();
  while (a < b && uint8_t(S[a]) <= ' ') ++a;
  while (b > a && uint8_t(S[b - 1]) <= ' ') --b;
  return S.substr(a, b - a);
}

uint32_t ColorByName(std::string Name) {
  for (char& c : Name) c = char(std::tolower(uint8_t(c)));
  for (const TNamedColor& n : NamedColors)
    if (Name == n.Name) return n.Color;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSimpleBucketList
// ---------------------------------------------------------------------------

TSimpleBucketList::TSimpleBucketList() : FBuckets(BucketCount) {}

int32_t TSimpleBucketList::BucketOf(uint32_t AKey) {
  const uint32_t b0 = AKey & 0xFF, b1 = (AKey >> 8) & 0xFF, b2 = (AKey >> 16) & 0xFF, b3 = AKey >> 24;
  return int32_t((b3 + 11 * b0 + 59 * b2 + 119 * b1) % BucketCount);
}

TSimpleBucketList::TBucketItem* TSimpleBucketList::Find(uint32_t AKey) {
  auto it = FIndex.find(AKey);
  return it == FIndex.end() ? nullptr : &FBuckets[size_t(BucketOf(AKey))].Items[size_t(it->second)];
}

const TSimpleBucketList::TBucketItem* TSimpleBucketList::Find(uint32_t AKey) const {
  auto it = FIndex.find(AKey);
  return it == FIndex.end() ? nullptr : &FBuckets[size_t(BucketOf(AKey))].Items[size_t(it->second)];
}

void TSimpleBucketList::Add(uint32_t AKey, const std::string& AData) {
  if (FIndex.count(AKey)) return;
  TBucket& bucket = FBuckets[size_t(BucketOf(AKey))];
  const size_t capacity = bucket.Items.size();
  if (size_t(bucket.Count) == capacity) bucket.Items.resize(capacity <= 64 ? capacity + 16 : capacity + capacity / 4);
  bucket.Items[size_t(bucket.Count)] = TBucketItem{AKey, AData.substr(0, MaxDataLength)};
  FIndex.emplace(AKey, bucket.Count);
  ++bucket.Count;
  ++FItemCount;
}

bool TSimpleBucketList::Exists(uint32_t AKey) const { return FIndex.count(AKey) != 0; }

std::string TSimpleBucketList::GetData(uint32_t AKey) const {
  const TBucketItem* item = Find(AKey);
  return item ? item->Data : std::string();
}

void TSimpleBucketList::SetData(uint32_t AKey, const std::string& AData) {
  if (TBucketItem* item = Find(AKey)) item->Data = AData.substr(0, MaxDataLength);
}

uint32_t TSimpleBucketList::EnumNext(std::string& AData) {
  IMAGING_ASSERT(FItemCount > 0);
  while (FAIndex >= FBuckets[size_t(FABucket)].Count) {
    FABucket = (FABucket + 1) % BucketCount;
    FAIndex = 0;
  }
  const TBucketItem& item = FBuckets[size_t(FABucket)].Items[size_t(FAIndex)];
  ++FAIndex;
  AData = item.Data;
  return item.Key;
}

// ---------------------------------------------------------------------------
// Handler
// ---------------------------------------------------------------------------

TXPMFileFormat::TXPMFileFormat() {
  FName = "X Window Pixmap";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = {fmtA8R8G8B8};
  SetMaskList("*.xpm");
}

bool TXPMFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions IO = CurrentIOTable();
  char b[SignatureSize];
  int32_t got = IO.Read(Handle, b, SignatureSize);
  if (got > 0) IO.Seek(Handle, -got, smFromCurrent);
  return got == SignatureSize && std::memcmp(b, Signature, SignatureSize) == 0;
}

bool TXPMFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions IO = CurrentIOTable();
  const int64_t size = std::max<int64_t>(0, int64_t(MeasureHandleSize(IO, Handle)) - IO.Tell(Handle));
  std::string text(size_t(size), '\0');
  if (size > 0 && IO.Read(Handle, text.data(), int32_t(size)) != size) RaiseImagingError("X Pixmap file is truncated.");

  // Only quoted text counts: lines without a double quote go, the others
  // keep what lies between their first and last one.
  std::vector<std::string> lines;
  for (std::string& line : SplitLines(text)) {
    const size_t first = line.find('"');
    if (first == std::string::npos) continue;
    const size_t last = line.rfind('"');
    lines.push_back(last > first ? line.substr(first + 1, last - first - 1) : std::string());
  }
  text.clear();
  text.shrink_to_fit();
  if (lines.empty()) RaiseImagingError("X Pixmap file has no values line.");

  std::string values = lines[0];
  int64_t numbers[4];
  for (int64_t& n : numbers)
    if (!ParseInteger(NextToken(values), n)) return false;
  const int64_t width = numbers[0], height = numbers[1], colors = numbers[2], cpp = numbers[3];
  if (width < 1 || height < 1) RaiseImagingError("Invalid X Pixmap dimensions %d x %d.", width, height);
  if (colors < 0) RaiseImagingError("Invalid X Pixmap colour count %d.", colors);
  if (cpp < 1) RaiseImagingError("Invalid X Pixmap characters per pixel %d.", cpp);
  if (cpp <= 4 && colors > (int64_t(1) << (8 * cpp)))
    RaiseImagingError("X Pixmap declares %d colours, more than keys of %d characters can tell apart.", colors, cpp);
  const int64_t available = int64_t(lines.size()) - 1;
  if (colors + height > available)
    RaiseImagingError("X Pixmap declares %d colour and %d pixel lines; the file has %d.", colors, height, available);
  if (width * cpp > size || width * cpp * height > size)
    RaiseImagingError("X Pixmap of %d x %d pixels with %d characters per pixel is larger than its file.", width,
                      height, cpp);

  Images.resize(1);
  TImageData& image = Images[0];
  if (!CreateImage(int32_t(width), int32_t(height), fmtA8R8G8B8, image))
    RaiseImagingError("Cannot create a %d x %d X Pixmap image.", width, height);

  // Colour table; the first line of a key defines it.
  std::map<std::string, uint32_t> table;
  const size_t keyLength = size_t(cpp);
  for (int64_t i = 1; i <= colors; ++i) {
    std::string line = lines[size_t(i)];
    if (line.size() < keyLength)
      RaiseImagingError("X Pixmap colour line %d is shorter than its key of %d characters.", i, cpp);
    std::string key = line.substr(0, keyLength);
    line.erase(0, keyLength);
    NextToken(line);  // context: c, m, g4, g or s
    const std::string value = NextToken(line);
    if (value.empty()) RaiseImagingError("X Pixmap colour line %d has no colour value.", i);
    uint32_t color;
    if (value[0] == '#') {
      if (!ParseColor(Trim(value.substr(1)), color))
        RaiseImagingError("X Pixmap colour line %d has an invalid colour \"%s\".", i, value);
      color |= 0xFF000000u;
    } else {
      color = ColorByName(value);
    }
    table.emplace(std::move(key), color);
  }

  // Pixel rows; unknown or cut keys give transparent black. Keys of one and
  // two characters are looked up in direct tables.
  auto* pixels = static_cast<uint32_t*>(image.Bits);
  std::vector<uint32_t> direct;
  std::vector<uint8_t> known;
  if (cpp <= 2) {
    direct.assign(size_t(1) << (8 * cpp), 0);
    for (const auto& [key, color] : table) {
      size_t index = uint8_t(key[0]);
      if (cpp == 2) index = index << 8 | uint8_t(key[1]);
      direct[index] = color;
    }
  }
  std::string key(keyLength, '\0');
  for (int64_t y = 0; y < height; ++y) {
    const std::string& line = lines[size_t(1 + colors + y)];
    uint32_t* row = pixels + y * width;
    const int64_t whole = std::min<int64_t>(width, int64_t(line.size()) / cpp);
    const auto* chars = reinterpret_cast<const uint8_t*>(line.data());
    if (cpp == 1) {
      for (int64_t x = 0; x < whole; ++x) row[x] = direct[chars[x]];
    } else if (cpp == 2) {
      for (int64_t x = 0; x < whole; ++x) row[x] = direct[size_t(chars[x * 2]) << 8 | chars[x * 2 + 1]];
    } else {
      for (int64_t x = 0; x < whole; ++x) {
        key.assign(line, size_t(x * cpp), keyLength);
        auto it = table.find(key);
        row[x] = it == table.end() ? 0 : it->second;
      }
    }
    // A key cut short by the end of the line matches no full key.
    for (int64_t x = whole; x < width; ++x) row[x] = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TImageFormat TXPMFileFormat::AcceptedFormatFor(const TImageFormatInfo&) const {
  return fmtA8R8G8B8;
}

namespace {

// The distinct colours of an image in the order the XPM writer gives them
// keys: by bucket of TSimpleBucketList (0 to 256), and within a bucket in
// the order they first appear, as that list enumerates them. An open
// addressing table maps every colour to its ordinal in that order.
class TColorOrdinals {
public:
  TColorOrdinals() { Resize(1024); }

  // Takes in the next Count pixels of the image.
  void Add(const uint32_t* Pixels, int64_t Count) {
    for (int64_t i = 0; i < Count; ++i) {
      if (FAny && Pixels[i] == FLast) continue;
      FAny = true;
      FLast = Pixels[i];
      size_t slot = SlotOf(FLast);
      if (FValue[slot] >= 0) continue;
      FKey[slot] = FLast;
      FValue[slot] = int32_t(FColors.size());
      FColors.push_back(FLast);
      // At most three quarters of the slots are taken.
      if (FColors.size() * 4 > FKey.size() * 3) Resize(FKey.size() * 2);
    }
  }

  // Orders the colours once every pixel is in.
  void Finish() {
    // Counting sort of the first-appearance order by bucket (stable).
    int64_t start[TSimpleBucketList::BucketCount + 1] = {};
    for (uint32_t c : FColors) ++start[TSimpleBucketList::BucketOf(c) + 1];
    for (int32_t b = 0; b < TSimpleBucketList::BucketCount; ++b) start[b + 1] += start[b];
    // Each colour, once placed, makes room for its ordinal.
    FOrdered.resize(FColors.size());
    for (size_t i = 0; i < FColors.size(); ++i) {
      const int64_t at = start[TSimpleBucketList::BucketOf(FColors[i])]++;
      FOrdered[size_t(at)] = FColors[i];
      FColors[i] = uint32_t(at);
    }
    for (int32_t& v : FValue)
      if (v >= 0) v = int32_t(FColors[size_t(v)]);
    std::vector<uint32_t>().swap(FColors);
  }

  // Replaces every ordinal in the table by Key(ordinal), four characters
  // packed in memory order (printable characters: never the free mark -1).
  template <typename TKey>
  void MapOrdinals(TKey Key) {
    for (int32_t& v : FValue)
      if (v >= 0) v = int32_t(Key(v));
  }

  int32_t Count() const { return int32_t(FOrdered.size()); }
  // The colours by ordinal.
  const std::vector<uint32_t>& Ordered() const { return FOrdered; }
  // The ordinal of a colour of the image (its key after MapOrdinals).
  int32_t Ordinal(uint32_t Color) const { return FValue[SlotOf(Color)]; }

private:
  size_t SlotOf(uint32_t Color) const {
    size_t slot = size_t((Color * 0x9E3779B1u) >> FShift) & FMask;
    while (FValue[slot] >= 0 && FKey[slot] != Color) slot = (slot + 1) & FMask;
    return slot;
  }
  void Resize(size_t Slots) {
    FKey.assign(Slots, 0);
    FValue.assign(Slots, -1);
    FMask = Slots - 1;
    FShift = 32 - __builtin_ctzll(Slots);
    if (FShift < 0) FShift = 0;
    for (size_t i = 0; i < FColors.size(); ++i) {
      size_t slot = SlotOf(FColors[i]);
      FKey[slot] = FColors[i];
      FValue[slot] = int32_t(i);
    }
  }

  std::vector<uint32_t> FKey;
  std::vector<int32_t> FValue;  // -1: free
  size_t FMask = 0;
  int FShift = 0;
  std::vector<uint32_t> FColors;   // in order of first appearance
  std::vector<uint32_t> FOrdered;  // by ordinal
  uint32_t FLast = 0;              // the pixel before, already counted
  bool FAny = false;
};

// The rows of the image to save as A8R8G8B8, a band at a time: the rows of
// the image itself when it has that format, else a band converted into a
// buffer of a megabyte.
class TArgbBands {
public:
  TArgbBands(const TImageData& Image, TImageFormat RowFormat) : FImage(Image), FConvert(RowFormat != fmtNone) {
    FBandRows = FConvert ? std::max<int32_t>(1, int32_t((int64_t(1) << 20) / (int64_t(Image.Width) * 4))) : Image.Height;
    FBandRows = std::min(FBandRows, Image.Height);
    if (FConvert) FBand.resize(size_t(FBandRows) * size_t(Image.Width));
  }
  int32_t BandRows() const { return FBandRows; }
  // Rows First .. First + Count - 1 (Count at most BandRows).
  const uint32_t* Rows(int32_t First, int32_t Count) {
    if (!FConvert) return static_cast<const uint32_t*>(FImage.Bits) + int64_t(First) * FImage.Width;
    ConvertImageRows(FImage, First, Count, fmtA8R8G8B8, FBand.data());
    return FBand.data();
  }

private:
  const TImageData& FImage;
  bool FConvert;
  int32_t FBandRows = 1;
  std::vector<uint32_t> FBand;
};

}  // namespace

bool TXPMFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  // An image of another format is converted a band of rows at a time, once
  // for the colour table and once for the pixel text.
  const TImageFormat rowFormat = RowConversionFor(Images[size_t(Index)]);
  TCompatibleImage compatible;
  if (rowFormat == fmtNone && !MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = rowFormat != fmtNone ? Images[size_t(Index)] : compatible.Image;
  TArgbBands bands(image, rowFormat);
  const int32_t bandRows = bands.BandRows();

  TColorOrdinals colors;
  for (int32_t y = 0; y < image.Height; y += bandRows) {
    const int32_t rows = std::min(bandRows, image.Height - y);
    PollCancel();
    colors.Add(bands.Rows(y, rows), int64_t(rows) * image.Width);
  }
  colors.Finish();
  const int32_t n = colors.Count();
  int32_t keyLength = 1;
  for (int64_t limit = KeyBase; limit < n; limit *= KeyBase) ++keyLength;

  // The key of an ordinal: its base-92 digits in a slot of four bytes (no
  // key is longer: 92^4 passes every colour count), blanks after them. The
  // colour table then maps each colour straight to its key.
  constexpr int32_t Slot = 4;
  IMAGING_ASSERT(keyLength <= Slot);
  auto keyOf = [keyLength](int32_t Ordinal) {
    char key[Slot] = {' ', ' ', ' ', ' '};
    int64_t rest = Ordinal;
    for (int32_t j = 0; j < keyLength; ++j, rest /= KeyBase) key[j] = KeyAlphabet[rest % KeyBase];
    uint32_t packed;
    std::memcpy(&packed, key, Slot);
    return packed;
  };
  colors.MapOrdinals(keyOf);

  // The text goes out in pieces of about a megabyte.
  TIOFunctions IO = CurrentIOTable();
  constexpr size_t Piece = size_t(1) << 20;
  const size_t rowText = size_t(image.Width) * size_t(keyLength) + 8;
  std::vector<char> out(Piece + std::max<size_t>(rowText, 256) + Slot);
  size_t used = 0;
  bool written = true;
  auto flush = [&] {
    if (written && used > 0) written = IO.Write(Handle, out.data(), int32_t(used)) == int32_t(used);
    used = 0;
    PollCancel();
  };
  auto text = [&](const char* Text, size_t Length) {
    std::memcpy(out.data() + used, Text, Length);
    used += Length;
  };
  auto line = [&](const std::string& Text) {
    text(Text.data(), Text.size());
    text("\r\n", 2);
  };
  line("/* XPM */");
  line("static char *graphic[] = {");
  line("/* width height num_colors chars_per_pixel */");
  line(FormatText("\"%d %d %d %d\", ", {image.Width, image.Height, n, keyLength}));
  line("/* colors */");
  static const char hex[] = "0123456789abcdef";
  for (int32_t i = 0; i < n; ++i) {
    const TColor32Rec c = Color32(colors.Ordered()[size_t(i)]);
    char* p = out.data() + used;
    *p++ = '"';
    const uint32_t key = keyOf(i);
    std::memcpy(p, &key, size_t(keyLength));
    p += keyLength;
    if (c.A >= 128) {
      std::memcpy(p, " c #", 4);
      p += 4;
      for (uint8_t v : {c.R, c.G, c.B}) {
        *p++ = hex[v >> 4];
        *p++ = hex[v & 15];
      }
      std::memcpy(p, "\",\r\n", 4);
      p += 4;
    } else {
      std::memcpy(p, " c None\",\r\n", 11);
      p += 11;
    }
    used = size_t(p - out.data());
    if (used >= Piece) flush();
  }
  line("/* pixels */");
  uint32_t lastKey = 0, last = 0;
  const uint32_t* band = nullptr;
  for (int32_t y = 0; y < image.Height; ++y) {
    if (y % bandRows == 0) band = bands.Rows(y, std::min(bandRows, image.Height - y));
    if (y % 256 == 0) PollCancel();
    char* p = out.data() + used;
    *p++ = '"';
    const uint32_t* row = band + int64_t(y % bandRows) * image.Width;
    for (int32_t x = 0; x < image.Width; ++x) {
      if ((x == 0 && y == 0) || row[x] != last) {
        last = row[x];
        lastKey = uint32_t(colors.Ordinal(last));
      }
      // Whole slots are copied; the next key overwrites what passes the key.
      std::memcpy(p, &lastKey, Slot);
      p += keyLength;
    }
    used = size_t(p - out.data());
    if (y + 1 < image.Height)
      text("\",\r\n", 4);
    else
      text("\"\r\n", 3);
    if (used >= Piece) flush();
  }
  line("};");
  flush();
  return written;
}

}  // namespace Imaging
