// EXIF, XMP and ICC blocks beside the image; orientation and colour
// conversion to sRGB.
#include "ImagingMetadata.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Imaging.h"

namespace Imaging {

namespace {

// The innermost metadata scope on this thread, or null. Each TMetadataScope constructor makes
// itself current and remembers the one before it, and its destructor restores that one, so scopes
// nest and must end in the reverse order of their creation on the same thread.
thread_local TMetadataScope* CurrentMetadata = nullptr;

// The Enabled functions test for nonzero, so -1 counts as on. Auto-orient and keep-metadata start
// on and sRGB conversion starts off; ResetMetadataOptions restores these same three values.
int32_t AutoOrientValue = -1;
int32_t ConvertToSRGBValue = 0;
int32_t KeepMetadataValue = -1;

// Any kind other than mkExif and mkXmp falls through to the ICC string, so this never returns
// null.
std::string* LoadedBlock(TMetadataScope& Scope, TMetadataKind Kind) {
  switch (Kind) {
    case mkExif:
      return &Scope.Loaded.Exif;
    case mkXmp:
      return &Scope.Loaded.Xmp;
    default:
      return &Scope.Loaded.Icc;
  }
}

// Without a current scope the note is dropped. If several blocks of one kind are too large, only
// the size of the first one is kept, because a later note with the same kind and block returns
// early.
void AddNote(TMetadataNoteKind Kind, TMetadataKind Block, int64_t Size) {
  TMetadataScope* scope = CurrentMetadata;
  if (!scope) return;
  // One note per block kind and reason: a file with many damaged pieces
  // gets one line.
  for (const TMetadataNote& n : scope->Notes)
    if (n.Kind == Kind && n.Block == Block) return;
  scope->Notes.push_back({Kind, Block, Size});
}

// ---------------------------------------------------------------------------
// TIFF structures (EXIF blocks)
// ---------------------------------------------------------------------------

constexpr uint16_t TagOrientation = 0x0112;
// The pointer tags are never stored as entries. ReadIfd only records their offsets, and Serialize
// writes them again with fresh positions.
constexpr uint16_t TagExifIfd = 0x8769;
constexpr uint16_t TagGpsIfd = 0x8825;
constexpr uint16_t TagInteropIfd = 0xA005;
constexpr uint16_t TagPixelXDimension = 0xA002;
constexpr uint16_t TagPixelYDimension = 0xA003;
// TIFF field type codes. TypeIfd (13) marks a value that is itself a directory offset.
constexpr uint16_t TypeAscii = 2, TypeShort = 3, TypeLong = 4, TypeIfd = 13;
// Caps the entry table at 1024 * 12 = 12288 bytes before anything is allocated from a count taken
// from the file.
constexpr size_t MaxEntriesPerIfd = 1024;

// The descriptive tags of the first directory that travel with a picture;
// everything about the image's structure stays behind.
constexpr uint16_t Ifd0Kept[] = {0x010D, 0x010E, 0x010F, 0x0110, 0x0112, 0x011A, 0x011B, 0x0128, 0x0131,
                                 0x0132, 0x013B, 0x013E, 0x013F, 0x0213, 0x4746, 0x4749, 0x8298, 0x9C9B,
                                 0x9C9C, 0x9C9D, 0x9C9E, 0x9C9F};

// Byte size of one value of a TIFF field type. Unknown types give 0, and ReadIfd passes over
// entries with that size.
uint32_t TypeSize(uint16_t Type) {
  switch (Type) {
    case 1: case 2: case 6: case 7:
      return 1;
    case 3: case 8:
      return 2;
    case 4: case 9: case 11: case 13:
      return 4;
    case 5: case 10: case 12:
      return 8;
    default:
      return 0;
  }
}

// Data holds TypeSize(Type) * Count raw bytes, never byte-swapped, so it stays valid only under
// the byte order of the model it came from.
struct TIfdEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  std::string Data;  // Count values in the structure's byte order
};

// One parsed structure: the kept entries of the first directory plus its EXIF and GPS
// sub-directories. Interop and thumbnail directories are never kept.
struct TExifModel {
  bool BigEndian = false;
  std::vector<TIfdEntry> Ifd0, Exif, Gps;
};

// Bounds-checked reading of a structure of Size bytes through the caller's callback. Budget is
// shared by every directory this reader reads: it shrinks by each stored value, so all values
// together stay within MaxMetadataBlockSize.
struct TReader {
  TExifReadAt ReadAt;
  void* Context;
  uint64_t Size;
  bool BigEndian = false;
  uint64_t Budget = MaxMetadataBlockSize;

  bool Read(uint64_t Offset, size_t Count, void* Target) {
    // Offset is tested first so that Size - Offset cannot wrap, and Offset + Count is never
    // formed. For example, Size 100, Offset 96 and Count 8 fails because 8 > 4.
    if (Offset > Size || Count > Size - Offset) return false;
    return ReadAt(Context, Offset, Count, Target);
  }
  // Values are decoded in the byte order named by the structure's header, which ReadExifModel sets
  // before any directory is read.
  uint16_t U16(const uint8_t* P) const { return BigEndian ? uint16_t(P[0] << 8 | P[1]) : uint16_t(P[1] << 8 | P[0]); }
  uint32_t U32(const uint8_t* P) const {
    return BigEndian ? uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]
                     : uint32_t(P[3]) << 24 | uint32_t(P[2]) << 16 | uint32_t(P[1]) << 8 | P[0];
  }

  // Reads the directory at Offset; entries whose values cannot be read are
  // passed over. False when the directory itself cannot be read.
  bool ReadIfd(uint64_t Offset, std::vector<TIfdEntry>& Entries, uint32_t* ExifPtr, uint32_t* GpsPtr) {
    uint8_t countBytes[2];
    if (!Read(Offset, 2, countBytes)) return false;
    const uint32_t count = U16(countBytes);
    // A count above the cap makes the whole directory unreadable; it is not clipped.
    if (count > MaxEntriesPerIfd) return false;
    std::vector<uint8_t> table(size_t(count) * 12);
    // A directory with zero entries reads as an empty, successful one.
    if (count > 0 && !Read(Offset + 2, table.size(), table.data())) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = table.data() + size_t(i) * 12;
      TIfdEntry entry;
      entry.Tag = U16(e);
      entry.Type = U16(e + 2);
      entry.Count = U32(e + 4);
      const uint32_t size = TypeSize(entry.Type);
      // An entry with an unknown type or a zero count is dropped without failing the directory.
      if (size == 0 || entry.Count == 0) continue;
      const uint64_t bytes = uint64_t(size) * entry.Count;
      // One oversized value rejects the whole directory, not just that entry. Budget counts only
      // the entries stored before it.
      if (bytes > Budget) return false;
      // The EXIF and GPS pointers are only captured when the caller passes targets. Inside the
      // sub-directories both are null, so nested pointers are simply dropped.
      if ((entry.Tag == TagExifIfd || entry.Tag == TagGpsIfd) && (entry.Type == TypeLong || entry.Type == TypeIfd)) {
        uint32_t* target = entry.Tag == TagExifIfd ? ExifPtr : GpsPtr;
        if (target) *target = U32(e + 8);
        continue;
      }
      // Interop and any other directory-valued entry are dropped, since their offsets would be
      // meaningless in the rewritten structure.
      if (entry.Tag == TagInteropIfd || entry.Type == TypeIfd) continue;
      entry.Data.resize(size_t(bytes));
      // Values of up to 4 bytes sit in the entry's own value field; longer ones live at the offset
      // that field holds.
      if (bytes <= 4) {
        std::memcpy(entry.Data.data(), e + 8, size_t(bytes));
      } else if (!Read(U32(e + 8), size_t(bytes), entry.Data.data())) {
        // An unreadable out-of-line value loses only this entry and uses none of the Budget.
        continue;
      }
      Budget -= bytes;
      Entries.push_back(std::move(entry));
    }
    return true;
  }
};

// The 8-byte header is a byte order mark, 42 in that order, and the offset of the first directory.
// Both callers shown pass WholeIfd0 false, so only the tags in Ifd0Kept survive from the first
// directory.
bool ReadExifModel(TExifReadAt ReadAt, void* Context, uint64_t Size, bool WholeIfd0, TExifModel& Model) {
  TReader r{ReadAt, Context, Size};
  uint8_t header[8];
  if (!r.Read(0, 8, header)) return false;
  if (header[0] == 'M' && header[1] == 'M')
    r.BigEndian = true;
  else if (!(header[0] == 'I' && header[1] == 'I'))
    return false;
  if (r.U16(header + 2) != 42) return false;
  Model.BigEndian = r.BigEndian;
  uint32_t exifPtr = 0, gpsPtr = 0;
  std::vector<TIfdEntry> ifd0;
  // Failure of the first directory fails the whole structure, unlike a failed sub-directory.
  if (!r.ReadIfd(r.U32(header + 4), ifd0, &exifPtr, &gpsPtr)) return false;
  for (TIfdEntry& e : ifd0)
    if (WholeIfd0 || std::find(std::begin(Ifd0Kept), std::end(Ifd0Kept), e.Tag) != std::end(Ifd0Kept))
      Model.Ifd0.push_back(std::move(e));
  // A sub-directory that cannot be read is left out; the rest stays.
  if (exifPtr != 0 && !r.ReadIfd(exifPtr, Model.Exif, nullptr, nullptr)) Model.Exif.clear();
  if (gpsPtr != 0 && !r.ReadIfd(gpsPtr, Model.Gps, nullptr, nullptr)) Model.Gps.clear();
  return true;
}

// Performs no bounds check of its own. It relies on TReader::Read having checked Offset and Size
// against the structure size first.
bool MemoryReadAt(void* Context, uint64_t Offset, size_t Size, void* Target) {
  std::memcpy(Target, static_cast<const uint8_t*>(Context) + Offset, Size);
  return true;
}

// Three starts are accepted: an "Exif\0\0" prefix, a bare TIFF header, or a big-endian 4-byte
// offset before the header. For example, 00 00 00 06, then "Exif\0\0", then "II*\0" skips 4 + 6 =
// 10 bytes and lands on "II".
bool ParseExif(const void* Data, size_t Size, TExifModel& Model) {
  auto* p = static_cast<const uint8_t*>(Data);
  if (Size >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
    p += 6;
    Size -= 6;
  } else if (Size >= 8 && !(p[0] == 'I' && p[1] == 'I') && !(p[0] == 'M' && p[1] == 'M')) {
    // HEIF and AVIF items start with the offset of the TIFF header after a
    // 4-byte field (often followed by "Exif\0\0").
    const uint64_t offset = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    // Size >= 8 keeps Size - 4 from wrapping. An offset past the end leaves p unchanged, and
    // ReadExifModel then rejects the missing byte order mark.
    if (offset <= Size - 4) {
      p += 4 + offset;
      Size -= size_t(4 + offset);
    }
  }
  // The cast only satisfies the void* context; MemoryReadAt reads through it and never writes.
  return ReadExifModel(MemoryReadAt, const_cast<uint8_t*>(p), Size, false, Model);
}

// Builds a TIFF structure in Out, writing every number in the byte order fixed at construction.
class TWriter {
public:
  explicit TWriter(bool BigEndian) : FBig(BigEndian) {}
  std::string Out;
  void U16(uint16_t V) {
    char b[2];
    if (FBig) { b[0] = char(V >> 8); b[1] = char(V); } else { b[0] = char(V); b[1] = char(V >> 8); }
    Out.append(b, 2);
  }
  void U32(uint32_t V) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = char(V >> (FBig ? 24 - 8 * i : 8 * i));
    Out.append(b, 4);
  }
  // Overwrites 4 bytes already in Out. It patches a pointer value once the position of its
  // sub-directory is known, so At + 4 must not exceed Out.size().
  void PutU32At(size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) Out[At + size_t(i)] = char(V >> (FBig ? 24 - 8 * i : 8 * i));
  }
  // A directory at the current end (offsets in the structure are Base plus
  // the position in Out); Pointers are extra entries whose 4-byte value is
  // filled later (their positions are returned).
  std::vector<size_t> Ifd(std::vector<TIfdEntry> Entries, uint64_t Base,
                          const std::vector<uint16_t>& Pointers = {}) {
    // Each pointer tag becomes a LONG entry with a zeroed value. Its position is reported so that
    // the caller can patch it.
    for (uint16_t tag : Pointers) {
      TIfdEntry p;
      p.Tag = tag;
      p.Type = TypeLong;
      p.Count = 1;
      p.Data.assign(4, '\0');
      Entries.push_back(std::move(p));
    }
    // Directory entries are written in ascending tag order. Because the sort is stable, duplicate
    // tags keep their relative order.
    std::stable_sort(Entries.begin(), Entries.end(), [](const TIfdEntry& A, const TIfdEntry& B) { return A.Tag < B.Tag; });
    std::vector<size_t> pointerAt;
    const size_t start = Out.size();
    // Out-of-line values start after the count (2 bytes), 12 bytes per entry and the
    // next-directory link (4 bytes). For example, 3 entries starting at 8 put the values at 8 + 2
    // + 36 + 4 = 50.
    size_t values = start + 2 + Entries.size() * 12 + 4;
    U16(uint16_t(Entries.size()));
    std::string data;
    for (const TIfdEntry& e : Entries) {
      U16(e.Tag);
      U16(e.Type);
      U32(e.Count);
      // Positions are recorded in sorted tag order. Because 0x8769 < 0x8825, the EXIF pointer
      // always comes before the GPS pointer, which is the order Serialize consumes them in.
      if (std::find(Pointers.begin(), Pointers.end(), e.Tag) != Pointers.end() && e.Type == TypeLong &&
          e.Data == std::string(4, '\0'))
        pointerAt.push_back(Out.size());
      // Short values are left-aligned in the 4-byte field and zero-padded.
      if (e.Data.size() <= 4) {
        std::string v = e.Data;
        v.resize(4, '\0');
        Out += v;
      } else {
        // The value's offset is Base plus its final position in Out. Base is 0 when Out starts at
        // the TIFF header.
        U32(uint32_t(Base + values + data.size()));
        data += e.Data;
        // Each out-of-line value is padded to an even length, so the next one starts on a word
        // boundary.
        if (data.size() & 1) data += '\0';
      }
    }
    U32(0);  // no next directory: the thumbnail stays behind
    Out += data;
    return pointerAt;
  }

private:
  bool FBig;
};

std::string Serialize(const TExifModel& M) {
  TWriter w(M.BigEndian);
  // Both headers encode 42 in their own byte order. The U32(8) after them points the first
  // directory right past the 8-byte header.
  w.Out = M.BigEndian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  w.U32(8);
  std::vector<uint16_t> pointers;
  if (!M.Exif.empty()) pointers.push_back(TagExifIfd);
  if (!M.Gps.empty()) pointers.push_back(TagGpsIfd);
  // Pointer tags are added only for non-empty sub-directories, so at holds exactly one position
  // for each directory written below.
  std::vector<size_t> at = w.Ifd(M.Ifd0, 0, pointers);
  size_t next = 0;
  if (!M.Exif.empty()) {
    // Each sub-directory starts at the current end of Out, and that offset is patched into its
    // pointer before the directory is written.
    w.PutU32At(at[next++], uint32_t(w.Out.size()));
    w.Ifd(M.Exif, 0);
  }
  if (!M.Gps.empty()) {
    w.PutU32At(at[next++], uint32_t(w.Out.size()));
    w.Ifd(M.Gps, 0);
  }
  return w.Out;
}

// Returns the first entry with Tag, or null. The pointer is only valid until Entries is next
// resized.
TIfdEntry* FindEntry(std::vector<TIfdEntry>& Entries, uint16_t Tag) {
  for (TIfdEntry& e : Entries)
    if (e.Tag == Tag) return &e;
  return nullptr;
}

// Replaces the entry's value with a single LONG. A SHORT pixel dimension therefore becomes a LONG.
void SetLong(TIfdEntry& E, uint32_t Value, bool Big) {
  TWriter w(Big);
  w.U32(Value);
  E.Type = TypeLong;
  E.Count = 1;
  E.Data = w.Out;
}

// ---------------------------------------------------------------------------
// XMP
// ---------------------------------------------------------------------------

// Sets every value of Name (attribute Name="v" or element <Name>v</Name>).
void SetXmpValue(std::string& Xmp, const std::string& Name, const std::string& Value) {
  // A plain text search with no XML parsing. Each match is checked for the attribute form and the
  // element form in turn.
  size_t at = 0;
  while ((at = Xmp.find(Name, at)) != std::string::npos) {
    size_t p = at + Name.size();
    // The name must end here and be a property name, not a prefix of one.
    if (at > 0 && Xmp[at - 1] != '<' && Xmp[at - 1] != ' ' && Xmp[at - 1] != '\t' && Xmp[at - 1] != '\n' &&
        Xmp[at - 1] != '\r') {
      // Rejects matches whose preceding character is not '<' or whitespace. This also skips
      // closing tags such as "</tiff:Orientation>", where '/' comes before the name.
      at = p;
      continue;
    }
    while (p < Xmp.size() && (Xmp[p] == ' ' || Xmp[p] == '\t' || Xmp[p] == '\n' || Xmp[p] == '\r')) ++p;
    // A name followed by something other than '=' or '>' (for example "tiff:OrientationX") is left
    // untouched, which is how a longer name is told apart.
    if (p < Xmp.size() && Xmp[p] == '=') {
      ++p;
      while (p < Xmp.size() && (Xmp[p] == ' ' || Xmp[p] == '\t' || Xmp[p] == '\n' || Xmp[p] == '\r')) ++p;
      if (p < Xmp.size() && (Xmp[p] == '"' || Xmp[p] == '\'')) {
        const size_t end = Xmp.find(Xmp[p], p + 1);
        // An unterminated quote ends the whole search, and any later occurrences are left as they
        // were.
        if (end == std::string::npos) return;
        Xmp.replace(p + 1, end - p - 1, Value);
        // The scan resumes after the new value, so that value is never searched again. For
        // example, tiff:Orientation="6" becomes "1" and the scan continues past the closing quote.
        p = p + 1 + Value.size();
      }
    } else if (p < Xmp.size() && Xmp[p] == '>' && at > 0 && Xmp[at - 1] == '<') {
      // The text up to the next '<' is replaced, which is the element's text when it holds no
      // child elements.
      const size_t end = Xmp.find('<', p + 1);
      if (end == std::string::npos) return;
      Xmp.replace(p + 1, end - p - 1, Value);
      p = p + 1 + Value.size();
    }
    at = p;
  }
}

// ---------------------------------------------------------------------------
// Colour management
// ---------------------------------------------------------------------------

struct TProfileCloser {
  // The lcms handles are void pointers, so these deleters let unique_ptr own profiles and
  // transforms and release them on every return path.
  void operator()(void* P) const {
    if (P) cmsCloseProfile(P);
  }
};
using TProfilePtr = std::unique_ptr<void, TProfileCloser>;
struct TTransformCloser {
  void operator()(void* T) const {
    if (T) cmsDeleteTransform(T);
  }
};
using TTransformPtr = std::unique_ptr<void, TTransformCloser>;

// The header and tag table are checked before lcms sees the bytes. An invalid profile gives null
// without calling lcms.
TProfilePtr OpenProfile(const std::string& Icc) {
  if (!IsValidIcc(Icc.data(), Icc.size())) return nullptr;
  return TProfilePtr(cmsOpenProfileFromMem(Icc.data(), cmsUInt32Number(Icc.size())));
}

}  // namespace

// ---------------------------------------------------------------------------
// Notes and the scope
// ---------------------------------------------------------------------------

const char* MetadataNotePattern(const TMetadataNote& Note) {
  // TooLarge patterns take a %s (the block's size) and a %d (the limit in MiB).
  const bool large = Note.Kind == TMetadataNoteKind::TooLarge;
  switch (Note.Block) {
    case mkExif:
      return large ? "The EXIF block of %s bytes is larger than %d MiB and was left out."
                   : "The EXIF block is damaged and was left out.";
    case mkXmp:
      return large ? "The XMP packet of %s bytes is larger than %d MiB and was left out."
                   : "The XMP packet is damaged and was left out.";
    default:
      return large ? "The colour profile of %s bytes is larger than %d MiB and was left out."
                   : "The colour profile is damaged and was left out.";
  }
}

// Six patterns in a fixed order: EXIF, XMP, ICC, each as TooLarge and then Damaged.
std::vector<const char*> MetadataNotePatterns() {
  std::vector<const char*> texts;
  for (TMetadataKind kind : {mkExif, mkXmp, mkIcc})
    for (TMetadataNoteKind reason : {TMetadataNoteKind::TooLarge, TMetadataNoteKind::Damaged})
      texts.push_back(MetadataNotePattern({reason, kind, 0}));
  return texts;
}

// Makes this scope current and remembers the outer one.
TMetadataScope::TMetadataScope() : FOuter(CurrentMetadata) { CurrentMetadata = this; }
TMetadataScope::~TMetadataScope() { CurrentMetadata = FOuter; }
TMetadataScope* TMetadataScope::Current() { return CurrentMetadata; }

bool MetadataWanted(TMetadataKind Kind) {
  TMetadataScope* scope = CurrentMetadata;
  // The first accepted block of each kind wins. Later blocks of that kind are ignored without a
  // note.
  return scope && LoadedBlock(*scope, Kind)->empty();
}

// Exactly 4 MiB (4194304 bytes) still fits. The size is clamped only so that it fits the note's
// int64_t field.
bool MetadataBlockFits(TMetadataKind Kind, uint64_t Size) {
  if (Size <= MaxMetadataBlockSize) return true;
  AddNote(TMetadataNoteKind::TooLarge, Kind, int64_t(std::min<uint64_t>(Size, uint64_t(INT64_MAX))));
  return false;
}

void NoteDamagedMetadata(TMetadataKind Kind) {
  // Damage is noted only while the kind is still wanted. Damage in a later duplicate, after a
  // block was taken, stays silent.
  if (MetadataWanted(Kind)) AddNote(TMetadataNoteKind::Damaged, Kind, 0);
}

void AcceptExif(const void* Data, size_t Size) {
  // The wanted check comes first, so no size note is made when no scope collects or a block is
  // already taken. Null Data returns silently.
  if (!MetadataWanted(mkExif) || !Data || !MetadataBlockFits(mkExif, Size)) return;
  std::string exif = NormalizeExif(Data, Size);
  // NormalizeExif rewrites even a well-formed block. A readable block with no kept tags is still
  // stored, as a header plus an empty first directory.
  if (exif.empty())
    AddNote(TMetadataNoteKind::Damaged, mkExif, 0);
  else
    CurrentMetadata->Loaded.Exif = std::move(exif);
}

void AcceptXmp(const void* Data, size_t Size) {
  if (!MetadataWanted(mkXmp) || !Data || !MetadataBlockFits(mkXmp, Size)) return;
  std::string xmp(static_cast<const char*>(Data), Size);
  // Padding NULs of fixed-size containers go.
  while (!xmp.empty() && xmp.back() == '\0') xmp.pop_back();
  // An inner NUL, or neither "xmpmeta" nor "rdf:RDF" anywhere, marks the packet as damaged.
  if (xmp.find('\0') != std::string::npos ||
      (xmp.find("xmpmeta") == std::string::npos && xmp.find("rdf:RDF") == std::string::npos)) {
    AddNote(TMetadataNoteKind::Damaged, mkXmp, 0);
    return;
  }
  CurrentMetadata->Loaded.Xmp = std::move(xmp);
}

void AcceptIcc(const void* Data, size_t Size) {
  if (!MetadataWanted(mkIcc) || !Data || !MetadataBlockFits(mkIcc, Size)) return;
  if (!IsValidIcc(Data, Size)) {
    AddNote(TMetadataNoteKind::Damaged, mkIcc, 0);
    return;
  }
  auto* p = static_cast<const uint8_t*>(Data);
  // A profile padded by its container keeps the size its header gives.
  const size_t size = size_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  CurrentMetadata->Loaded.Icc.assign(static_cast<const char*>(Data), size);
}

// Null when there is no scope or no profile has been taken yet.
const std::string* LoadedIcc() {
  TMetadataScope* scope = CurrentMetadata;
  return scope && !scope->Loaded.Icc.empty() ? &scope->Loaded.Icc : nullptr;
}

void MarkLoadedUpright() {
  // Without a scope the mark is dropped.
  if (CurrentMetadata) CurrentMetadata->LoadedUpright = true;
}

void MarkLoadedToSRGB() {
  if (CurrentMetadata) CurrentMetadata->LoadedToSRGB = true;
}

const std::string* ExifForSave() {
  TMetadataScope* scope = CurrentMetadata;
  // Null without a scope, without Save, or for an empty block.
  return scope && scope->Save && !scope->Save->Exif.empty() ? &scope->Save->Exif : nullptr;
}

const std::string* XmpForSave() {
  TMetadataScope* scope = CurrentMetadata;
  return scope && scope->Save && !scope->Save->Xmp.empty() ? &scope->Save->Xmp : nullptr;
}

const std::string* IccForSave(bool GrayPixels) {
  TMetadataScope* scope = CurrentMetadata;
  if (!scope || !scope->Save || scope->Save->Icc.empty()) return nullptr;
  const std::string space = IccColorSpace(scope->Save->Icc);
  // Signatures are four characters, so "RGB " carries its trailing space. CMYK, Lab and other
  // profiles are never returned.
  if (GrayPixels ? space != "GRAY" : space != "RGB ") return nullptr;
  return &scope->Save->Icc;
}

// ---------------------------------------------------------------------------
// EXIF
// ---------------------------------------------------------------------------

std::string NormalizeExif(const void* Data, size_t Size) {
  // Always re-serialises, so the result drops image-structure tags, interop and the thumbnail, and
  // is in the byte order of the input.
  TExifModel model;
  if (!Data || !ParseExif(Data, Size, model)) return {};
  return Serialize(model);
}

std::string ExifFromTiffStructure(TExifReadAt ReadAt, void* Context, uint64_t StructureSize) {
  TExifModel model;
  if (!ReadExifModel(ReadAt, Context, StructureSize, false, model)) return {};
  // Unlike NormalizeExif, a structure that keeps nothing gives an empty string.
  if (model.Ifd0.empty() && model.Exif.empty() && model.Gps.empty()) return {};
  return Serialize(model);
}

// Only the first byte is examined, so this relies on the block starting with its byte order mark,
// as Serialize's output does.
bool ExifIsBigEndian(const std::string& Exif) { return Exif.size() >= 2 && Exif[0] == 'M'; }

int32_t ExifOrientation(const std::string& Exif) {
  TExifModel model;
  if (Exif.empty() || !ParseExif(Exif.data(), Exif.size(), model)) return 1;
  TIfdEntry* e = FindEntry(model.Ifd0, TagOrientation);
  // Only a SHORT value is read, and only its first value counts.
  if (!e || e->Type != TypeShort || e->Data.size() < 2) return 1;
  const auto* p = reinterpret_cast<const uint8_t*>(e->Data.data());
  const int32_t value = model.BigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0];
  // A value outside 1..8 counts as 1, which is upright.
  return value >= 1 && value <= 8 ? value : 1;
}

std::string AdjustExif(const std::string& Exif, int32_t Orientation, int32_t Width, int32_t Height) {
  TExifModel model;
  if (Exif.empty() || !ParseExif(Exif.data(), Exif.size(), model)) return {};
  TIfdEntry* o = FindEntry(model.Ifd0, TagOrientation);
  // A missing tag is added only for a non-upright value. With Orientation 1, a block without the
  // tag stays without it.
  if (!o && Orientation != 1) {
    // Appended at the end; TWriter::Ifd sorts it into place when the block is written.
    model.Ifd0.push_back(TIfdEntry{TagOrientation, TypeShort, 1, {}});
    o = &model.Ifd0.back();
  }
  if (o) {
    TWriter w(model.BigEndian);
    w.U16(uint16_t(Orientation));
    o->Type = TypeShort;
    o->Count = 1;
    o->Data = w.Out;
  }
  // The pixel dimensions are only updated where the EXIF directory already has them; they are
  // never added.
  if (Width > 0 && Height > 0) {
    if (TIfdEntry* x = FindEntry(model.Exif, TagPixelXDimension)) SetLong(*x, uint32_t(Width), model.BigEndian);
    if (TIfdEntry* y = FindEntry(model.Exif, TagPixelYDimension)) SetLong(*y, uint32_t(Height), model.BigEndian);
  }
  return Serialize(model);
}

std::vector<TExifText> ExifIfd0Texts(const std::string& Exif) {
  std::vector<TExifText> texts;
  TExifModel model;
  if (Exif.empty() || !ParseExif(Exif.data(), Exif.size(), model)) return texts;
  // Only ASCII entries count. Trailing terminators are stripped, and values that are empty or hold
  // several NUL-separated strings are skipped.
  for (const TIfdEntry& e : model.Ifd0)
    if (e.Type == TypeAscii) {
      std::string v = e.Data;
      while (!v.empty() && v.back() == '\0') v.pop_back();
      if (!v.empty() && v.find('\0') == std::string::npos) texts.push_back({e.Tag, v});
    }
  return texts;
}

bool ExifSubDirectoriesAt(const std::string& Exif, uint64_t Base, std::string& Block, uint64_t& ExifOffset,
                          uint64_t& GpsOffset) {
  // The outputs are reset first, so a failed call leaves Block empty and both offsets 0.
  Block.clear();
  ExifOffset = GpsOffset = 0;
  TExifModel model;
  if (Exif.empty() || !ParseExif(Exif.data(), Exif.size(), model)) return false;
  // Returns false when neither sub-directory has anything kept.
  if (model.Exif.empty() && model.Gps.empty()) return false;
  // Out starts empty, so every position in Block is Base plus its index. For example, Base 1000
  // and an EXIF directory of 2 inline entries (2 + 24 + 4 = 30 bytes) give ExifOffset 1000 and
  // GpsOffset 1030.
  TWriter w(model.BigEndian);
  if (!model.Exif.empty()) {
    ExifOffset = Base + w.Out.size();
    w.Ifd(model.Exif, Base);
  }
  if (!model.Gps.empty()) {
    GpsOffset = Base + w.Out.size();
    w.Ifd(model.Gps, Base);
  }
  Block = std::move(w.Out);
  return true;
}

// ---------------------------------------------------------------------------
// XMP and ICC
// ---------------------------------------------------------------------------

std::string AdjustXmp(const std::string& Xmp, int32_t Orientation, int32_t Width, int32_t Height) {
  // Values are only replaced where the property already exists; SetXmpValue never adds one.
  std::string xmp = Xmp;
  SetXmpValue(xmp, "tiff:Orientation", std::to_string(Orientation));
  if (Width > 0 && Height > 0) {
    SetXmpValue(xmp, "exif:PixelXDimension", std::to_string(Width));
    SetXmpValue(xmp, "exif:PixelYDimension", std::to_string(Height));
  }
  return xmp;
}

bool IsValidIcc(const void* Data, size_t Size) {
  // 132 bytes is the 128-byte header plus the 4-byte tag count.
  if (!Data || Size < 132) return false;
  auto* p = static_cast<const uint8_t*>(Data);
  auto be32 = [p](size_t At) { return uint32_t(p[At]) << 24 | uint32_t(p[At + 1]) << 16 | uint32_t(p[At + 2]) << 8 | p[At + 3]; };
  const uint64_t size = be32(0);
  // The declared size must fit the buffer, and "acsp" at byte 36 is the profile file signature.
  if (size < 132 || size > Size || std::memcmp(p + 36, "acsp", 4) != 0) return false;
  const uint64_t tags = be32(128);
  // The product is formed in 64 bits, so a huge tag count cannot wrap past the check.
  if (132 + tags * 12 > size) return false;
  for (uint64_t i = 0; i < tags; ++i) {
    // Each 12-byte tag record is signature, offset and length. Offset and length must both lie
    // within the declared size.
    const uint64_t offset = be32(size_t(132 + i * 12 + 4)), length = be32(size_t(132 + i * 12 + 8));
    if (offset > size || length > size - offset) return false;
  }
  return true;
}

// Bytes 16..19 of the header hold the data colour space. A string shorter than 20 bytes gives an
// empty result.
std::string IccColorSpace(const std::string& Icc) { return Icc.size() >= 20 ? Icc.substr(16, 4) : std::string(); }

// ---------------------------------------------------------------------------
// Orientation
// ---------------------------------------------------------------------------

namespace {

// Lets one assignment move a whole pixel of N bytes, whatever its channels are.
template <size_t N>
struct TPixelBytes {
  uint8_t B[N];
};

// Target pixel (x, y) of a W x H target is source pixel SrcOf(x, y); the
// target is walked in tiles so that the source columns stay in the cache.
template <typename TPixel, typename TMap>
void TransposeWalk(const uint8_t* Src, int32_t SrcWidth, uint8_t* Dst, int32_t Width, int32_t Height, TMap SrcOf) {
  // Walking 32 x 32 target tiles keeps the source rows that a tile touches in the cache.
  constexpr int32_t Tile = 32;
  const auto* s = reinterpret_cast<const TPixel*>(Src);
  auto* d = reinterpret_cast<TPixel*>(Dst);
  for (int32_t ty = 0; ty < Height; ty += Tile)
    for (int32_t tx = 0; tx < Width; tx += Tile) {
      const int32_t ey = std::min(ty + Tile, Height), ex = std::min(tx + Tile, Width);
      for (int32_t y = ty; y < ey; ++y)
        for (int32_t x = tx; x < ex; ++x) {
          int32_t sx, sy;
          SrcOf(x, y, sx, sy);
          // Both images are indexed as tightly packed rows of Width and SrcWidth pixels, with no
          // padding between rows.
          d[size_t(y) * size_t(Width) + size_t(x)] = s[size_t(sy) * size_t(SrcWidth) + size_t(sx)];
        }
    }
}

// The target has the source's width and height swapped, which OrientImage gives it when it creates
// the target.
template <typename TPixel>
void Transpose(const TImageData& Src, TImageData& Dst, int32_t Orientation) {
  const int32_t sw = Src.Width, sh = Src.Height;
  const auto* s = static_cast<const uint8_t*>(Src.Bits);
  auto* d = static_cast<uint8_t*>(Dst.Bits);
  switch (Orientation) {
    case 5:
      TransposeWalk<TPixel>(s, sw, d, Dst.Width, Dst.Height, [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
        sx = y;
        sy = x;
      });
      break;
    case 6:
      // A quarter turn clockwise. With sw 4 and sh 3, target (0,0) takes source (0,2), so the
      // bottom-left corner moves to the top-left.
      TransposeWalk<TPixel>(s, sw, d, Dst.Width, Dst.Height, [sh](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
        sx = y;
        sy = sh - 1 - x;
      });
      break;
    case 7:
      // Target (0,0) takes source (sw-1, sh-1), which is both diagonals mirrored.
      TransposeWalk<TPixel>(s, sw, d, Dst.Width, Dst.Height, [sw, sh](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
        sx = sw - 1 - y;
        sy = sh - 1 - x;
      });
      break;
    default:
      // Reached only for 8, since OrientImage handles 2 to 4 itself. Target (0,0) takes source
      // (sw-1, 0), a quarter turn counter-clockwise.
      TransposeWalk<TPixel>(s, sw, d, Dst.Width, Dst.Height, [sw](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
        sx = sw - 1 - y;
        sy = x;
      });
      break;
  }
}

template <typename TPixel>
void ReverseAll(TImageData& Image) {
  auto* p = static_cast<TPixel*>(Image.Bits);
  // Reversing every pixel of a tightly packed image turns it half round. For example, a b / c d
  // becomes d c / b a.
  std::reverse(p, p + size_t(Image.Width) * size_t(Image.Height));
}

}  // namespace

bool OrientImage(TImageData& Image, int32_t Orientation) {
  // Orientation 1 also returns false, because nothing needs to be done.
  if (Orientation < 2 || Orientation > 8 || !IsValidImage(Image)) return false;
  TImageFormatInfo info;
  // Special formats are refused, since their pixels are not fixed-size units.
  if (!QueryFormatInfo(Image.Format, info) || info.IsSpecial) return false;
  const int32_t bpp = info.BytesPerPixel;
  switch (Orientation) {
    case 2:
      return FlipHorizontal(Image);
    case 4:
      return FlipVertical(Image);
    case 3:
      // Half a turn is the pixel order reversed.
      switch (bpp) {
        case 1: ReverseAll<TPixelBytes<1>>(Image); return true;
        case 2: ReverseAll<TPixelBytes<2>>(Image); return true;
        case 3: ReverseAll<TPixelBytes<3>>(Image); return true;
        case 4: ReverseAll<TPixelBytes<4>>(Image); return true;
        case 6: ReverseAll<TPixelBytes<6>>(Image); return true;
        case 8: ReverseAll<TPixelBytes<8>>(Image); return true;
        case 12: ReverseAll<TPixelBytes<12>>(Image); return true;
        case 16: ReverseAll<TPixelBytes<16>>(Image); return true;
        default:
          // Pixel sizes without a specialised reversal fall back to the two flips, which together
          // give the same half turn.
          return FlipHorizontal(Image) && FlipVertical(Image);
      }
    default:
      break;
  }
  TImageData turned;
  // Swapped dimensions; the pixels are left uncleared because every target pixel is written.
  if (!CreateImageUncleared(Image.Height, Image.Width, Image.Format, turned)) return false;
  switch (bpp) {
    case 1: Transpose<TPixelBytes<1>>(Image, turned, Orientation); break;
    case 2: Transpose<TPixelBytes<2>>(Image, turned, Orientation); break;
    case 3: Transpose<TPixelBytes<3>>(Image, turned, Orientation); break;
    case 4: Transpose<TPixelBytes<4>>(Image, turned, Orientation); break;
    case 6: Transpose<TPixelBytes<6>>(Image, turned, Orientation); break;
    case 8: Transpose<TPixelBytes<8>>(Image, turned, Orientation); break;
    case 12: Transpose<TPixelBytes<12>>(Image, turned, Orientation); break;
    case 16: Transpose<TPixelBytes<16>>(Image, turned, Orientation); break;
    default:
      // An unsupported pixel size releases the new image and leaves Image untouched.
      ReleaseImage(turned);
      return false;
  }
  if (Image.Palette && turned.Palette)
    std::memcpy(turned.Palette, Image.Palette, sizeof(TColor32Rec) * size_t(info.PaletteEntries));
  ReleaseImage(Image);
  // Image now owns turned's buffers; the old ones were released just before.
  Image = turned;
  return true;
}

// ---------------------------------------------------------------------------
// Colour conversion
// ---------------------------------------------------------------------------

bool ConvertImageToSRGB(TImageData& Image, const std::string& Icc) {
  if (!IsValidImage(Image)) return false;
  cmsUInt32Number type;
  bool alpha = false;
  switch (Image.Format) {
    // The lcms BGR layouts take the bytes in memory as B, G, R (and then A for the alpha formats).
    case fmtR8G8B8: type = TYPE_BGR_8; break;
    case fmtA8R8G8B8: type = TYPE_BGRA_8; alpha = true; break;
    case fmtR16G16B16: type = TYPE_BGR_16; break;
    case fmtA16R16G16B16: type = TYPE_BGRA_16; alpha = true; break;
    default:
      return false;
  }
  TProfilePtr in = OpenProfile(Icc);
  // Only RGB profiles are accepted here; CMYK goes through ConvertCmykToSRGB.
  if (!in || cmsGetColorSpace(in.get()) != cmsSigRgbData) return false;
  TProfilePtr out(cmsCreate_sRGBProfile());
  if (!out) return false;
  // Input and output share one layout, so the conversion writes over the same bytes. Alpha is
  // carried through only for the alpha formats.
  TTransformPtr transform(cmsCreateTransform(in.get(), type, out.get(), type, INTENT_PERCEPTUAL,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION | (alpha ? cmsFLAGS_COPY_ALPHA : 0)));
  if (!transform) return false;
  TImageFormatInfo info;
  // The result is not checked, because the format was already matched to one of four known formats
  // above.
  QueryFormatInfo(Image.Format, info);
  // Rows are assumed tightly packed, width * bytes per pixel.
  const size_t stride = size_t(Image.Width) * size_t(info.BytesPerPixel);
  std::vector<uint8_t> row(stride);
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  for (int32_t y = 0; y < Image.Height; ++y) {
    uint8_t* line = bits + size_t(y) * stride;
    // Each row is copied to scratch first, so the transform reads from the copy and writes the
    // original row, with no overlap between input and output.
    std::memcpy(row.data(), line, stride);
    cmsDoTransform(transform.get(), row.data(), line, cmsUInt32Number(Image.Width));
  }
  return true;
}

bool ConvertCmykToSRGB(uint8_t* Pixels, size_t Count, const std::string& Icc, bool Inverted, bool KFirst) {
  TProfilePtr in = OpenProfile(Icc);
  if (!in || cmsGetColorSpace(in.get()) != cmsSigCmykData) return false;
  TProfilePtr out(cmsCreate_sRGBProfile());
  if (!out) return false;
  // DOSWAP reads the channels reversed, as K Y M C. FLAVOR marks inverted values where 0 means
  // full ink.
  const cmsUInt32Number type = COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | DOSWAP_SH(KFirst ? 1 : 0) |
                               FLAVOR_SH(Inverted ? 1 : 0);
  // Output is 4 bytes per pixel, the same as the input, which lets each run be written back in
  // place.
  TTransformPtr transform(cmsCreateTransform(in.get(), type, out.get(),
                                             TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION));
  if (!transform) return false;
  // Runs of 4096 pixels keep the scratch buffer at 16384 bytes. A Count of 0 converts nothing and
  // still returns true.
  constexpr size_t Run = 4096;
  std::vector<uint8_t> cmyk(Run * 4);
  for (size_t done = 0; done < Count; done += Run) {
    const size_t n = std::min(Run, Count - done);
    uint8_t* p = Pixels + done * 4;
    std::memcpy(cmyk.data(), p, n * 4);
    cmsDoTransform(transform.get(), cmyk.data(), p, cmsUInt32Number(n));
    // The alpha byte of each converted pixel is set to 255 after the run is converted.
    for (size_t i = 0; i < n; ++i) p[i * 4 + 3] = 255;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

bool AutoOrientEnabled() { return AutoOrientValue != 0; }
// Nonzero means on, so the -1 defaults read as on.
bool ConvertToSRGBEnabled() { return ConvertToSRGBValue != 0; }
bool KeepMetadataEnabled() { return KeepMetadataValue != 0; }

// Registers the addresses of the three values, so they must stay at static storage.
void RegisterMetadataOptions() {
  RegisterOptionVariable(OptAutoOrient, &AutoOrientValue);
  RegisterOptionVariable(OptConvertToSRGB, &ConvertToSRGBValue);
  RegisterOptionVariable(OptKeepMetadata, &KeepMetadataValue);
}

// Restores the same defaults the variables start with.
void ResetMetadataOptions() {
  AutoOrientValue = -1;
  ConvertToSRGBValue = 0;
  KeepMetadataValue = -1;
}

}  // namespace Imaging
