// Metadata beside the image: the EXIF block, the XMP packet and the ICC
// profile of the first image of a file, read by the handlers whose formats
// carry them and written again by the handlers whose formats can hold them.
// The image record itself knows nothing of them.
//
// A load or save finds the metadata through a scope on its thread:
//
//   Imaging::TMetadataScope scope;           // loads on this thread collect
//   Imaging::ReadImageFile(name, image);     // scope.Loaded now holds what the file had
//   ...
//   Imaging::TMetadataScope save;
//   save.Save = &metadata;                   // saves on this thread embed it
//   Imaging::WriteImageFile(out, image);
//
// Without a scope nothing is collected and nothing is written, so a file
// without metadata converts byte for byte as before.
//
// A handler plugs in with a few lines: MetadataKinds() says what its format
// holds; its loader hands blocks to AcceptExif / AcceptXmp / AcceptIcc (after
// asking MetadataBlockFits before it reads a block whose size a header
// gives); its writer embeds ExifForSave / XmpForSave / IccForSave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ImagingTypes.h"

namespace Imaging {

// Turn pictures upright from the EXIF orientation (Boolean, default on).
constexpr int32_t OptAutoOrient = 190;
// Convert pictures with a colour profile to sRGB for outputs that cannot
// hold one, and CMYK pictures with a profile through it (default off).
constexpr int32_t OptConvertToSRGB = 191;
// Carry EXIF and XMP into the outputs (default on; the profile always goes).
constexpr int32_t OptKeepMetadata = 192;

// The largest block kept; larger ones are left out with a note.
constexpr size_t MaxMetadataBlockSize = size_t(4) << 20;

enum TMetadataKind : uint32_t { mkExif = 1, mkXmp = 2, mkIcc = 4 };
using TMetadataKinds = uint32_t;
constexpr TMetadataKinds mkAll = mkExif | mkXmp | mkIcc;

struct TImageMetadata {
  std::string Exif;  // TIFF-structured block from its byte order mark on
  std::string Xmp;   // the XMP packet (XML text)
  std::string Icc;   // the ICC profile
  bool Empty() const { return Exif.empty() && Xmp.empty() && Icc.empty(); }
};

// Why a block was left out; the conversion log shows one line for each.
enum class TMetadataNoteKind { TooLarge, Damaged };
struct TMetadataNote {
  TMetadataNoteKind Kind;
  TMetadataKind Block;
  int64_t Size;  // the block's size (TooLarge)
};

// The log texts of the notes, as the conversion job shows them (patterns
// for FormatText; a TooLarge note gets the size and the limit in MiB).
const char* MetadataNotePattern(const TMetadataNote& Note);
std::vector<const char*> MetadataNotePatterns();

class TMetadataScope {
public:
  TMetadataScope();
  ~TMetadataScope();
  TMetadataScope(const TMetadataScope&) = delete;
  TMetadataScope& operator=(const TMetadataScope&) = delete;
  static TMetadataScope* Current();

  // Filled by a load on this thread (the first block of each kind counts).
  TImageMetadata Loaded;
  std::vector<TMetadataNote> Notes;
  // The loader turned the pixels upright itself from the file's own
  // orientation (TIFF, HEIF): the EXIF orientation must not apply again.
  bool LoadedUpright = false;
  // The loader converted the pixels through the file's profile to sRGB
  // (CMYK pictures with OptConvertToSRGB).
  bool LoadedToSRGB = false;
  // What saves on this thread write; null writes nothing.
  const TImageMetadata* Save = nullptr;

private:
  TMetadataScope* FOuter;
};

// --- for loaders -----------------------------------------------------------

// Whether a load on this thread collects metadata of kind Kind (a scope is
// current and no block of that kind was taken yet).
bool MetadataWanted(TMetadataKind Kind);
// Whether a block of Size bytes may be read; false (with a note) above the
// limit. Call before allocating for a block whose size a header gives.
bool MetadataBlockFits(TMetadataKind Kind, uint64_t Size);
// Takes a block the file holds; a block that is damaged or too large is
// left out with a note. EXIF is taken from its byte order mark on (a
// leading "Exif\0\0" is skipped).
void AcceptExif(const void* Data, size_t Size);
void AcceptXmp(const void* Data, size_t Size);
void AcceptIcc(const void* Data, size_t Size);
// Notes a block that is damaged (for example an ICC profile in pieces with
// one missing).
void NoteDamagedMetadata(TMetadataKind Kind);
// The profile collected so far on this thread (a loader that converts CMYK
// through it), or null.
const std::string* LoadedIcc();
// Marks the pixels as turned upright / converted to sRGB by the loader.
void MarkLoadedUpright();
void MarkLoadedToSRGB();

// --- for writers -------------------------------------------------------------

// The blocks a save on this thread writes, or null when there is none.
const std::string* ExifForSave();
const std::string* XmpForSave();
// The profile, when it fits the pixels written (a gray profile for gray
// pixels, an RGB one for colour).
const std::string* IccForSave(bool GrayPixels);

// --- EXIF --------------------------------------------------------------------

// The orientation (1..8) an EXIF block gives; 1 without one or for a value
// out of range.
int32_t ExifOrientation(const std::string& Exif);
// The block with Orientation set to Orientation (when the block has the tag
// or Orientation is not 1), the pixel dimensions of the EXIF directory set
// to Width x Height and no thumbnail; empty for a damaged block.
std::string AdjustExif(const std::string& Exif, int32_t Orientation, int32_t Width, int32_t Height);
// Reads a TIFF structure through ReadAt (offset from the byte order mark,
// bytes, target; false past the end) into an EXIF block that keeps the
// descriptive tags of the first directory, its EXIF and GPS directories,
// and nothing of the image structure; empty when the structure is damaged.
using TExifReadAt = bool (*)(void* Context, uint64_t Offset, size_t Size, void* Target);
std::string ExifFromTiffStructure(TExifReadAt ReadAt, void* Context, uint64_t StructureSize);
// The same over a block in memory.
std::string NormalizeExif(const void* Data, size_t Size);
// The tag/value entries of the first directory of an EXIF block that hold
// text (ASCII), for writers that set them as fields of their own.
struct TExifText {
  uint16_t Tag;
  std::string Value;
};
std::vector<TExifText> ExifIfd0Texts(const std::string& Exif);
// Serialises the EXIF and GPS directories of Exif for a TIFF file at byte
// Base of it: Block gets the directories, ExifOffset and GpsOffset their
// positions in the file (0 when absent). Same byte order as Exif, which
// must be the file's.
bool ExifSubDirectoriesAt(const std::string& Exif, uint64_t Base, std::string& Block, uint64_t& ExifOffset,
                          uint64_t& GpsOffset);
bool ExifIsBigEndian(const std::string& Exif);

// --- XMP ---------------------------------------------------------------------

// The packet with a tiff:Orientation (attribute or element) set to
// Orientation and exif:PixelXDimension / PixelYDimension to the size.
std::string AdjustXmp(const std::string& Xmp, int32_t Orientation, int32_t Width, int32_t Height);

// --- ICC ---------------------------------------------------------------------

// Whether Data is an ICC profile whose header and tag table fit its size.
bool IsValidIcc(const void* Data, size_t Size);
// The profile's colour space signature ("RGB ", "GRAY", "CMYK" ...).
std::string IccColorSpace(const std::string& Icc);

// --- orientation and colour --------------------------------------------------

// Turns Image from its stored orientation (EXIF 1..8) upright in one pass
// over its pixels: 2 mirrors, 3 turns half round, 4 flips, 5 transposes, 6
// turns a quarter clockwise, 7 transverses, 8 turns a quarter counter-
// clockwise. False when nothing was done.
bool OrientImage(TImageData& Image, int32_t Orientation);
// Converts Image (8- or 16-bit RGB with or without alpha) from the colours
// of Icc to sRGB (perceptual intent, black point compensation); false
// when the image or the profile is not one it converts.
bool ConvertImageToSRGB(TImageData& Image, const std::string& Icc);
// Converts Count CMYK pixels (4 bytes each, C M Y K or with KFirst K Y M C,
// inverted ink as Adobe stores it when Inverted) through Icc into B, G, R,
// A (alpha 255), in place.
bool ConvertCmykToSRGB(uint8_t* Pixels, size_t Count, const std::string& Icc, bool Inverted, bool KFirst = false);

// Option values (set by InitImaging; Booleans are nonzero for on).
bool AutoOrientEnabled();
bool ConvertToSRGBEnabled();
bool KeepMetadataEnabled();
void RegisterMetadataOptions();
void ResetMetadataOptions();

}  // namespace Imaging
