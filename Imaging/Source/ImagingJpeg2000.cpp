// JPEG 2000 handler over OpenJPEG 2.
//
// Loading. The rest of the framework's stream is read into one buffer. Before
// OpenJPEG sees it, the image size (SIZ) marker of the codestream (inside the
// JP2 boxes for a JP2 file) is read here: an image above the pixel limit, too
// large for an image record, with unusable precisions, more components than
// the limit allows or more tiles than the data can hold or memory should
// carry is refused from these few bytes, before OpenJPEG allocates anything
// for it. The pixels are then decoded area by area (a band of rows, a tile or
// a group of small tiles), each area copied into the image before the next is
// decoded: memory stays at the image plus one area of OpenJPEG's 32-bit
// samples, and a cancel ends the load after the area under way. An image of
// one tile is decoded by repeated areas of one decoder, which keeps the
// tile's coded data between areas; a tiled image, or a JP2 file whose channel
// definitions reorder components or which has a palette (both applied by
// OpenJPEG only on a decoder's first decode), takes a fresh decoder per area.
// OpenJPEG applies the JP2 channel definition box itself (colour components
// come out in their association order, opacity flagged as alpha); the
// component types used to place components in pixel channels are derived
// from that.
//
// Saving. Images of up to 1 MiB of samples are coded as one tile, as before;
// larger ones in tiles of 512 x 512 pixels, handed to OpenJPEG one at a time
// (opj_write_tile) from the image's own samples, so that memory stays at the
// image plus one tile and a cancel ends the save after the tile under way.
// The codestream goes straight to the framework's handle. OpenJPEG writes the
// JP2 channel definitions from the alpha flags. OpenJPEG's error messages are
// caught per codec object and become the text of the EImagingError raised;
// failures of the handle's reads and writes (a cancel among them) pass
// through OpenJPEG as errors and are raised again when it returns.
#include "ImagingJpeg2000.h"

#include "ImagingCodecWork.h"
#include "ImagingDeflate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <openjpeg.h>

namespace Imaging {

int64_t TJpeg2000FileFormat::DecodeAreaSamples = TJpeg2000FileFormat::DefaultDecodeAreaSamples;
int32_t TJpeg2000FileFormat::EncodeTileSide = TJpeg2000FileFormat::DefaultEncodeTileSide;

namespace {

// OpenJPEG codes the code-blocks of an image on this many threads, one per
// processor core: a large picture is coded several times faster, and the
// codestream is the same as on one thread.
int CodecThreads() {
  static const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  return threads;
}

// Images whose samples take at most this many bytes are saved as one tile.
constexpr int64_t SingleTileBytes = int64_t(1) << 20;

// Bytes read from the handle at once while loading: a cancel is seen between
// two reads.
constexpr int32_t ReadChunk = 16 << 20;

// What OpenJPEG sets up for every tile while it reads the main header, about
// 8 KB plus 2.5 KB per component (measured with OpenJPEG 2.5), and the least
// memory those structures may always take.
constexpr int64_t TileSetupBytes = 8 << 10;
constexpr int64_t TileComponentSetupBytes = 5 << 9;
constexpr int64_t TileSetupFloor = int64_t(64) << 20;

enum TJp2FileType { jtNone, jtJP2, jtCodestream };

constexpr uint8_t JP2Signature[8] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
constexpr uint8_t CodestreamSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};

// Component types: what a component holds.
enum TComponentType : int32_t {
  ctUnspecified = 0,
  ctRed = 1,
  ctGreen = 2,
  ctBlue = 3,
  ctLuminance = 4,
  ctCb = 5,
  ctCr = 6,
  ctOpacity = 7,
};

// One channel of the target pixel format.
struct TChannelInfo {
  int32_t ChannelOffset;
  int32_t ComponentType;
  int64_t SignedShift;
  uint64_t SourceMax;
  uint64_t TargetMax;
};

TJp2FileType DetectFileType(const TIOFunctions& IO, THandle Handle) {
  uint8_t header[8];
  int32_t count = std::max<int32_t>(IO.Read(Handle, header, sizeof header), 0);
  IO.Seek(Handle, -count, smFromCurrent);
  if (count < 8) return jtNone;
  if (std::memcmp(header, JP2Signature, 8) == 0) return jtJP2;
  if (std::memcmp(header, CodestreamSignature, 4) == 0) return jtCodestream;
  return jtNone;
}

// ---------------------------------------------------------------------------
// Headers read before OpenJPEG sees the data
// ---------------------------------------------------------------------------

uint16_t BigEndian16(const uint8_t* P) { return uint16_t(P[0] << 8 | P[1]); }
uint32_t BigEndian32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}
uint64_t BigEndian64(const uint8_t* P) { return uint64_t(BigEndian32(P)) << 32 | BigEndian32(P + 4); }

constexpr uint32_t BoxType(const char (&Name)[5]) {
  return uint32_t(uint8_t(Name[0])) << 24 | uint32_t(uint8_t(Name[1])) << 16 | uint32_t(uint8_t(Name[2])) << 8 |
         uint8_t(Name[3]);
}

// The component description of the SIZ marker.
struct TSizComponent {
  uint32_t Precision;  // 1 to 38
  bool Signed;
  uint32_t Dx, Dy;
};

// What the file says before any pixel is decoded.
struct THeaderFacts {
  bool HaveSiz = false;
  uint64_t Xsiz = 0, Ysiz = 0, XOsiz = 0, YOsiz = 0, XTsiz = 0, YTsiz = 0, XTOsiz = 0, YTOsiz = 0;
  std::vector<TSizComponent> Comps;
  // JP2 boxes that OpenJPEG applies on a decoder's first decode only.
  bool Palette = false;
  // The palette's columns as the component mapping gives them: how many
  // channels the decoded image has and the precision of the first.
  uint32_t MappedChannels = 0, MappedPrecision = 0;
  bool ReorderingChannels = false;

  uint64_t Width() const { return Xsiz - XOsiz; }
  uint64_t Height() const { return Ysiz - YOsiz; }
  // Tiles of the grid, 0 when the grid is not usable (OpenJPEG refuses it).
  uint64_t Tiles() const {
    if (XTsiz == 0 || YTsiz == 0 || XTOsiz > XOsiz || YTOsiz > YOsiz || Xsiz <= XTOsiz || Ysiz <= YTOsiz) return 0;
    return ((Xsiz - XTOsiz + XTsiz - 1) / XTsiz) * ((Ysiz - YTOsiz + YTsiz - 1) / YTsiz);
  }
};

// Reads the SIZ marker segment of the codestream starting at Offset (SOC);
// false when it is not there or not consistent (OpenJPEG then refuses the
// header itself).
bool ReadSiz(const std::vector<uint8_t>& Data, size_t Offset, THeaderFacts& Facts) {
  if (Offset > Data.size() || Data.size() - Offset < 4 + 40 ||
      std::memcmp(Data.data() + Offset, CodestreamSignature, 4) != 0)
    return false;
  const uint8_t* p = Data.data() + Offset + 4;  // Lsiz
  const size_t length = BigEndian16(p);
  if (length < 41 || length > Data.size() - Offset - 4) return false;
  const uint32_t count = BigEndian16(p + 36);
  if (count == 0 || length != 38 + 3 * size_t(count)) return false;
  Facts.Xsiz = BigEndian32(p + 4);
  Facts.Ysiz = BigEndian32(p + 8);
  Facts.XOsiz = BigEndian32(p + 12);
  Facts.YOsiz = BigEndian32(p + 16);
  Facts.XTsiz = BigEndian32(p + 20);
  Facts.YTsiz = BigEndian32(p + 24);
  Facts.XTOsiz = BigEndian32(p + 28);
  Facts.YTOsiz = BigEndian32(p + 32);
  Facts.Comps.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* c = p + 38 + 3 * size_t(i);
    Facts.Comps[i] = {uint32_t(c[0] & 0x7F) + 1, (c[0] & 0x80) != 0, c[1], c[2]};
    if (c[1] == 0 || c[2] == 0) return false;
  }
  Facts.HaveSiz = true;
  return true;
}

// The box at At of the Size bytes at P: its type, header size and whole
// length (a length of 0 runs to the end); false when no whole box header
// stands there. The length may reach past the end.
bool ReadBoxHeader(const uint8_t* P, size_t Size, size_t At, uint32_t& Type, size_t& Header, uint64_t& Length) {
  if (Size - At < 8) return false;
  Length = BigEndian32(P + At);
  Type = BigEndian32(P + At + 4);
  Header = 8;
  if (Length == 1) {
    if (Size - At < 16) return false;
    Length = BigEndian64(P + At + 8);
    Header = 16;
  } else if (Length == 0) {
    Length = Size - At;
  }
  return Length >= Header;
}

// The JP2 header box's palette and channel definitions: definitions that
// move a colour channel to another position reorder components.
void ReadJp2Header(const uint8_t* P, size_t Size, THeaderFacts& Facts) {
  size_t at = 0, header;
  uint32_t type;
  uint64_t length;
  std::vector<uint8_t> palettePrecisions;
  int mapType = -1, mapColumn = 0;
  bool colour = false;
  while (ReadBoxHeader(P, Size, at, type, header, length)) {
    if (length > Size - at) return;
    // The first colour specification counts; an ICC profile in it (method
    // 2, restricted, or 3, any) goes to the metadata scope. OpenJPEG hands
    // its copy out only after decoding.
    if (type == BoxType("colr") && !colour) {
      colour = true;
      const uint8_t* d = P + at + header;
      const size_t content = size_t(length) - header;
      if (content > 3 && (d[0] == 2 || d[0] == 3) && MetadataWanted(mkIcc) && MetadataBlockFits(mkIcc, content - 3))
        AcceptIcc(d + 3, content - 3);
    }
    if (type == BoxType("pclr")) {
      Facts.Palette = true;
      // Entries (2 bytes), columns (1), then each column's depth.
      if (length >= header + 3) {
        const uint8_t* d = P + at + header;
        const size_t columns = std::min<size_t>(d[2], length - header - 3);
        palettePrecisions.assign(d + 3, d + 3 + columns);
      }
    }
    if (type == BoxType("cmap") && length >= header) {
      const uint8_t* d = P + at + header;
      const size_t entries = (length - header) / 4;
      Facts.MappedChannels = uint32_t(entries);
      if (entries > 0) {
        mapType = d[2];
        mapColumn = d[3];
      }
    }
    if (type == BoxType("cdef") && length >= header + 2) {
      const uint8_t* d = P + at + header;
      const size_t entries = std::min<size_t>(BigEndian16(d), (length - header - 2) / 6);
      for (size_t k = 0; k < entries; ++k) {
        const uint16_t cn = BigEndian16(d + 2 + 6 * k), typ = BigEndian16(d + 4 + 6 * k),
                       asoc = BigEndian16(d + 6 + 6 * k);
        if (typ == 0 && asoc != 0 && asoc != 0xFFFF && cn != asoc - 1) Facts.ReorderingChannels = true;
      }
    }
    at += size_t(length);
  }
  if (!Facts.Palette || Facts.MappedChannels == 0) {
    Facts.MappedChannels = 0;
  } else if (mapType == 1 && size_t(mapColumn) < palettePrecisions.size()) {
    Facts.MappedPrecision = uint32_t(palettePrecisions[size_t(mapColumn)] & 0x7F) + 1;
  }
}

// Finds the codestream (in the contiguous codestream box of a JP2 file) and
// reads its SIZ marker and the JP2 header facts.
THeaderFacts ReadHeaderFacts(const std::vector<uint8_t>& Data, TJp2FileType Type) {
  THeaderFacts facts;
  if (Type == jtCodestream) {
    ReadSiz(Data, 0, facts);
    return facts;
  }
  const uint8_t* p = Data.data();
  const size_t size = Data.size();
  size_t at = 0, header;
  uint32_t type;
  uint64_t length;
  while (ReadBoxHeader(p, size, at, type, header, length)) {
    if (type == BoxType("jp2c")) {
      ReadSiz(Data, at + header, facts);
      break;
    }
    if (length > size - at) break;
    if (type == BoxType("jp2h")) ReadJp2Header(p + at + header, size_t(length) - header, facts);
    at += size_t(length);
  }
  return facts;
}

TImageFormat FormatFor(uint32_t Components, uint32_t Precision) {
  const bool low = Precision >= 1 && Precision <= 8, high = Precision >= 9 && Precision <= 16;
  switch (Components) {
    case 2:
      return low ? fmtA8Gray8 : high ? fmtA16Gray16 : fmtNone;
    case 3:
      return low ? fmtR8G8B8 : high ? fmtR16G16B16 : fmtNone;
    case 4:
      return low ? fmtA8R8G8B8 : high ? fmtA16R16G16B16 : fmtNone;
    default:
      return low ? fmtGray8 : high ? fmtGray16 : Precision >= 17 && Precision <= 32 ? fmtGray32 : fmtNone;
  }
}

// Size checks shared by the header read here and OpenJPEG's: an invalid or
// too large image is refused, a precision no pixel format holds gives
// fmtNone, and an image above the pixel limit is refused.
TImageFormat CheckImageSize(uint64_t X0, uint64_t Y0, uint64_t X1, uint64_t Y1, uint32_t Components,
                            uint32_t Precision) {
  if (Components == 0 || X1 <= X0 || Y1 <= Y0 || X1 - X0 > uint64_t(INT32_MAX) || Y1 - Y0 > uint64_t(INT32_MAX))
    RaiseImagingError("JPEG 2000 image has invalid dimensions.");
  const int64_t width = int64_t(X1 - X0), height = int64_t(Y1 - Y0);
  const TImageFormat format = FormatFor(Components, Precision);
  if (format == fmtNone) return fmtNone;
  TImageFormatInfo info;
  QueryFormatInfo(format, info);
  if (width * height > MaxImageSize || width * height * info.BytesPerPixel > MaxImageSize)
    RaiseImagingError("JPEG 2000 image of %d x %d pixels in %d components is too large.", width, height,
                      int64_t(Components));
  CheckPixelLimit(width, height);
  return format;
}

// Samples of all components together (subsampled ones count less).
uint64_t TotalSamples(uint64_t Width, uint64_t Height, const std::vector<TSizComponent>& Comps) {
  uint64_t samples = 0;
  for (const TSizComponent& c : Comps) samples += ((Width + c.Dx - 1) / c.Dx) * ((Height + c.Dy - 1) / c.Dy);
  return samples;
}

// Refuses, from the SIZ marker alone, what must not reach OpenJPEG. False
// when no pixel format holds the image (the load then returns false).
bool CheckHeaderFacts(const THeaderFacts& Facts, size_t DataSize) {
  if (!Facts.HaveSiz) return true;  // OpenJPEG refuses the header
  const uint32_t count = uint32_t(Facts.Comps.size());
  const TImageFormat format =
      CheckImageSize(Facts.XOsiz, Facts.YOsiz, Facts.Xsiz, Facts.Ysiz, count, Facts.Comps[0].Precision);
  if (format == fmtNone) return false;
  TImageFormatInfo info;
  QueryFormatInfo(format, info);
  for (int32_t i = 0; i < info.ChannelCount && i < int32_t(count); ++i)
    if (Facts.Comps[size_t(i)].Precision > 32) return false;
  // Every component is decoded: the pixel limit holds for the samples of four
  // full components.
  const uint64_t samples = TotalSamples(Facts.Width(), Facts.Height(), Facts.Comps);
  const int64_t limit = MaxPixels();
  if (limit > 0 && samples > 4 * uint64_t(limit))
    RaiseImagingError("JPEG 2000 image of %d x %d pixels in %d components has more samples than the limit of %.0n "
                      "pixels allows.",
                      (long long)Facts.Width(), (long long)Facts.Height(), (long long)count, (long long)limit);
  // Every tile has at least one tile-part of 14 bytes (SOT and SOD markers),
  // and OpenJPEG sets up every tile while reading the header.
  const uint64_t tiles = Facts.Tiles();
  if (tiles == 0) return true;  // OpenJPEG refuses the grid
  const uint64_t room = DataSize / 14 + 1;
  if (tiles > room)
    RaiseImagingError("JPEG 2000 Error: the image declares %d tiles, more than its %d bytes of data can hold.",
                      (long long)tiles, (long long)DataSize);
  const uint64_t setup = tiles * uint64_t(TileSetupBytes + TileComponentSetupBytes * count);
  const uint64_t allowed = std::max<uint64_t>(TileSetupFloor, Facts.Width() * Facts.Height() * info.BytesPerPixel);
  if (setup > allowed)
    RaiseImagingError("JPEG 2000 Error: the image declares %d tiles of %d components, which would take %d MB to "
                      "set up, more than the image itself.",
                      (long long)tiles, (long long)count, (long long)(setup >> 20));
  return true;
}

// ---------------------------------------------------------------------------
// Messages and streams
// ---------------------------------------------------------------------------

struct TMessages {
  std::string Error;
};

void OnError(const char* Message, void* Client) {
  auto* m = static_cast<TMessages*>(Client);
  if (!m->Error.empty()) return;  // the first message names the cause
  m->Error = Message ? Message : "";
  while (!m->Error.empty() && (m->Error.back() == '\n' || m->Error.back() == ' ')) m->Error.pop_back();
}

void OnWarning(const char*, void*) {}

void InstallMessages(opj_codec_t* Codec, TMessages& Messages) {
  opj_set_error_handler(Codec, OnError, &Messages);
  opj_set_warning_handler(Codec, OnWarning, &Messages);
  opj_set_info_handler(Codec, OnWarning, &Messages);
}

// The bytes the decoder reads.
struct TMemoryBlock {
  std::vector<uint8_t> Data;
  size_t Position = 0;
  // Furthest the decoder read: where the codestream ended for it.
  size_t Reached = 0;
};

OPJ_SIZE_T BlockRead(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* b = static_cast<TMemoryBlock*>(User);
  if (b->Position >= b->Data.size()) return OPJ_SIZE_T(-1);
  OPJ_SIZE_T n = std::min<OPJ_SIZE_T>(Count, b->Data.size() - b->Position);
  std::memcpy(Buffer, b->Data.data() + b->Position, n);
  b->Position += n;
  b->Reached = std::max(b->Reached, b->Position);
  return n;
}

OPJ_OFF_T BlockSkip(OPJ_OFF_T Count, void* User) {
  auto* b = static_cast<TMemoryBlock*>(User);
  const int64_t target = int64_t(b->Position) + Count;
  if (target < 0) return -1;
  b->Position = size_t(target);
  return Count;
}

OPJ_BOOL BlockSeek(OPJ_OFF_T Position, void* User) {
  auto* b = static_cast<TMemoryBlock*>(User);
  if (Position < 0) return OPJ_FALSE;
  b->Position = size_t(Position);
  return OPJ_TRUE;
}

opj_stream_t* OpenBlockStream(TMemoryBlock& Block) {
  opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  if (!s) return nullptr;
  Block.Position = 0;
  opj_stream_set_user_data(s, &Block, nullptr);
  opj_stream_set_user_data_length(s, Block.Data.size());
  opj_stream_set_read_function(s, BlockRead);
  opj_stream_set_skip_function(s, BlockSkip);
  opj_stream_set_seek_function(s, BlockSeek);
  return s;
}

// The framework's handle as the encoder's output. Positions are counted from
// where the save began; a skip or seek past the bytes written so far (the
// JP2 writer leaves room for the codestream box's header, fills it in at the
// end) writes zeros up to there. A failure of the handle, an exception among
// them, is kept for raising once OpenJPEG has returned.
struct THandleOutput {
  TIOFunctions IO;
  THandle Handle = nullptr;
  int64_t Start = 0;
  int64_t Position = 0;  // where the next byte goes
  int64_t End = 0;       // bytes written
  std::exception_ptr Failure;
  std::string Error;

  bool Fail(const std::string& Text) {
    if (Error.empty()) Error = Text;
    return false;
  }
  bool MoveTo(int64_t Target) {
    if (Target < 0) return false;
    if (Target > int64_t(INT32_MAX) - Start) return Fail("the codestream is too large.");
    if (Target <= End) {
      if (IO.Seek(Handle, int32_t(Start + Target), smFromBeginning) != int32_t(Start + Target))
        return Fail("seeking in the output failed.");
      Position = Target;
      return true;
    }
    if (Position != End && IO.Seek(Handle, int32_t(Start + End), smFromBeginning) != int32_t(Start + End))
      return Fail("seeking in the output failed.");
    Position = End;
    static const uint8_t zeros[4096] = {};
    while (Position < Target) {
      const int32_t n = int32_t(std::min<int64_t>(Target - Position, sizeof zeros));
      if (!WriteBytes(zeros, n)) return false;
    }
    return true;
  }
  bool WriteBytes(const void* Buffer, int32_t Count) {
    if (IO.Write(Handle, Buffer, Count) != Count) return Fail("writing " + std::to_string(Count) + " bytes failed.");
    Position += Count;
    End = std::max(End, Position);
    return true;
  }
};

OPJ_SIZE_T HandleWrite(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* o = static_cast<THandleOutput*>(User);
  try {
    if (Count > OPJ_SIZE_T(INT32_MAX) - OPJ_SIZE_T(o->Start + o->Position)) {
      o->Fail("the codestream is too large.");
      return OPJ_SIZE_T(-1);
    }
    return o->WriteBytes(Buffer, int32_t(Count)) ? Count : OPJ_SIZE_T(-1);
  } catch (...) {
    if (!o->Failure) o->Failure = std::current_exception();
    return OPJ_SIZE_T(-1);
  }
}

OPJ_OFF_T HandleSkip(OPJ_OFF_T Count, void* User) {
  auto* o = static_cast<THandleOutput*>(User);
  try {
    return o->MoveTo(o->Position + Count) ? Count : -1;
  } catch (...) {
    if (!o->Failure) o->Failure = std::current_exception();
    return -1;
  }
}

OPJ_BOOL HandleSeek(OPJ_OFF_T Position, void* User) {
  auto* o = static_cast<THandleOutput*>(User);
  try {
    return o->MoveTo(Position) ? OPJ_TRUE : OPJ_FALSE;
  } catch (...) {
    if (!o->Failure) o->Failure = std::current_exception();
    return OPJ_FALSE;
  }
}

opj_stream_t* OpenHandleStream(THandleOutput& Output) {
  opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  if (!s) return nullptr;
  opj_stream_set_user_data(s, &Output, nullptr);
  opj_stream_set_write_function(s, HandleWrite);
  opj_stream_set_skip_function(s, HandleSkip);
  opj_stream_set_seek_function(s, HandleSeek);
  return s;
}

void PutBE(std::string& Out, uint64_t Value, int Bytes) {
  for (int i = Bytes - 1; i >= 0; --i) Out += char(uint8_t(Value >> (8 * i)));
}

void PutBox(std::string& Out, const char* Type, const std::string& Content) {
  PutBE(Out, Content.size() + 8, 4);
  Out.append(Type, 4);
  Out += Content;
}

}  // namespace

// The JP2 boxes before the codestream, as OpenJPEG writes them, with the
// colour given by an ICC profile (method 2) instead of an enumerated colour
// space, and the header of the codestream box (its length left 0 for the
// caller to fill in). Colour channels come first in their order, then
// opacity.
std::string TJpeg2000FileFormat::Jp2HeaderWithProfile(uint32_t Width, uint32_t Height, uint32_t Components,
                                                      uint32_t Precision, bool Alpha, const std::string& Icc) {
  std::string out;
  PutBox(out, "jP  ", std::string("\x0D\x0A\x87\x0A", 4));
  PutBox(out, "ftyp", std::string("jp2 \0\0\0\0jp2 ", 12));
  std::string header, ihdr, colr, cdef;
  PutBE(ihdr, Height, 4);
  PutBE(ihdr, Width, 4);
  PutBE(ihdr, Components, 2);
  ihdr += char(uint8_t(Precision - 1));
  ihdr += char(7);  // wavelet compression
  ihdr += '\0';     // the colour space is known
  ihdr += '\0';     // no intellectual property box
  PutBox(header, "ihdr", ihdr);
  colr += char(2);  // restricted ICC profile
  colr += '\0';     // precedence
  colr += '\0';     // approximation
  colr += Icc;
  PutBox(header, "colr", colr);
  if (Alpha) {
    PutBE(cdef, Components, 2);
    for (uint32_t c = 0; c < Components; ++c) {
      const bool opacity = c + 1 == Components;
      PutBE(cdef, c, 2);
      PutBE(cdef, opacity ? 1 : 0, 2);
      PutBE(cdef, opacity ? 0 : c + 1, 2);
    }
    PutBox(header, "cdef", cdef);
  }
  PutBox(out, "jp2h", header);
  PutBE(out, 0, 4);
  out += "jp2c";
  return out;
}

namespace {

// Everything OpenJPEG hands out for one decoder or encoder, released on every
// way out. The messages outlive the codec that reports into them.
struct TOpenJpegObjects {
  // OpenJPEG's threads: this one and the spare cores.
  TBorrowedCores Cores{CodecThreads()};
  TMessages Messages;
  opj_codec_t* Codec = nullptr;
  opj_stream_t* Stream = nullptr;
  opj_image_t* Image = nullptr;
  TOpenJpegObjects() = default;
  TOpenJpegObjects(const TOpenJpegObjects&) = delete;
  TOpenJpegObjects& operator=(const TOpenJpegObjects&) = delete;
  ~TOpenJpegObjects() {
    if (Image) opj_image_destroy(Image);
    if (Stream) opj_stream_destroy(Stream);
    if (Codec) opj_destroy_codec(Codec);
  }
};

[[noreturn]] void RaiseOpenJpegError(const TMessages& Messages, const char* What) {
  RaiseImagingError("JPEG 2000 Error: %s failed: %s", What,
                    Messages.Error.empty() ? std::string("no reason given") : Messages.Error);
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// A decoder over the whole buffer with the main header read; null when
// OpenJPEG cannot make one.
std::unique_ptr<TOpenJpegObjects> OpenDecoder(TMemoryBlock& Block, TJp2FileType Type) {
  auto o = std::make_unique<TOpenJpegObjects>();
  o->Codec = opj_create_decompress(Type == jtJP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!o->Codec) return nullptr;
  InstallMessages(o->Codec, o->Messages);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(o->Codec, &params)) RaiseOpenJpegError(o->Messages, "Decoder set-up");
  opj_codec_set_threads(o->Codec, o->Cores.Threads());
  o->Stream = OpenBlockStream(Block);
  if (!o->Stream) return nullptr;
  if (!opj_read_header(o->Stream, o->Codec, &o->Image) || !o->Image)
    RaiseOpenJpegError(o->Messages, "Reading the header");
  // The profile of a JP2 colour specification box, for the metadata scope.
  if (o->Image->icc_profile_buf && o->Image->icc_profile_len && MetadataWanted(mkIcc) &&
      MetadataBlockFits(mkIcc, o->Image->icc_profile_len))
    AcceptIcc(o->Image->icc_profile_buf, o->Image->icc_profile_len);
  return o;
}

// A rectangle of the reference grid.
struct TArea {
  int64_t X0, Y0, X1, Y1;
};

// The tile grid OpenJPEG uses.
struct TTileGrid {
  int64_t X0 = 0, Y0 = 0, Width = 1, Height = 1;
  uint32_t Across = 1, Down = 1;
};

// Splits Block (a tile, a group of tiles or the whole image) into areas of
// about Budget samples over Components components: bands of whole rows (the
// nearest multiple of 64, the usual code-block height, when there is room),
// or, for very wide blocks, pieces of bands.
void SplitBlock(const TArea& Block, int64_t Budget, int64_t Components, std::vector<TArea>& Areas) {
  const int64_t w = Block.X1 - Block.X0, h = Block.Y1 - Block.Y0;
  if (w <= 0 || h <= 0) return;
  int64_t rows = Budget / (w * Components), cols = w;
  if (rows >= 64) {
    rows = (rows + 32) / 64 * 64;
  } else {
    rows = std::min<int64_t>(h, 64);
    cols = std::max<int64_t>(1, Budget / (rows * Components));
    if (cols >= 64) cols -= cols % 64;
  }
  for (int64_t y = Block.Y0; y < Block.Y1; y += rows)
    for (int64_t x = Block.X0; x < Block.X1; x += cols)
      Areas.push_back({x, y, std::min(x + cols, Block.X1), std::min(y + rows, Block.Y1)});
}

// The areas of the image, in the order they are decoded: within each tile,
// or each group of tiles that together hold no more than Budget samples.
std::vector<TArea> PlanAreas(const TArea& Image, const TTileGrid& Grid, int64_t Budget, int64_t Components) {
  std::vector<TArea> areas;
  Budget = std::max<int64_t>(Budget, 1);
  if (int64_t(Grid.Across) * Grid.Down <= 1) {
    SplitBlock(Image, Budget, Components, areas);
    return areas;
  }
  const int64_t tileSamples = Grid.Width * Grid.Height * Components;
  int64_t kx = 1, ky = 1;
  if (tileSamples <= Budget) {
    kx = std::min<int64_t>(Grid.Across, Budget / tileSamples);
    ky = std::clamp<int64_t>(Budget / (kx * tileSamples), 1, Grid.Down);
  }
  for (int64_t ty = 0; ty < Grid.Down; ty += ky)
    for (int64_t tx = 0; tx < Grid.Across; tx += kx) {
      const TArea block = {std::max(Image.X0, Grid.X0 + tx * Grid.Width), std::max(Image.Y0, Grid.Y0 + ty * Grid.Height),
                           std::min(Image.X1, Grid.X0 + (tx + kx) * Grid.Width),
                           std::min(Image.Y1, Grid.Y0 + (ty + ky) * Grid.Height)};
      SplitBlock(block, Budget, Components, areas);
    }
  return areas;
}

int64_t CeilDiv(int64_t A, int64_t B) { return (A + B - 1) / B; }

// Pixels [PX0, PX1) x [PY0, PY1) (counted from the image origin) take the
// samples (px / dx, py / dy) of each component, counted from the component's
// own origin. The reference grid area that makes OpenJPEG decode all of them
// for every component: a little larger than the pixels where a component is
// subsampled.
TArea DecodeAreaFor(const TArea& Whole, const opj_image_t& Header, int64_t PX0, int64_t PY0, int64_t PX1,
                    int64_t PY1, int64_t CommonDx = 1, int64_t CommonDy = 1) {
  const int64_t x0 = Whole.X0, y0 = Whole.Y0, x1 = Whole.X1, y1 = Whole.Y1;
  TArea a = {x0 + PX0, y0 + PY0, x0 + PX1, y0 + PY1};
  for (uint32_t i = 0; i < Header.numcomps; ++i) {
    const int64_t dx = std::max<int64_t>(Header.comps[i].dx / CommonDx, 1),
                  dy = std::max<int64_t>(Header.comps[i].dy / CommonDy, 1);
    if (dx == 1 && dy == 1) continue;
    const int64_t cx = CeilDiv(x0, dx), cy = CeilDiv(y0, dy);
    const int64_t lastX = CeilDiv(x1, dx) - 1, lastY = CeilDiv(y1, dy) - 1;
    const int64_t sx0 = std::min(cx + PX0 / dx, lastX), sy0 = std::min(cy + PY0 / dy, lastY);
    const int64_t sx1 = std::min(cx + (PX1 - 1) / dx, lastX), sy1 = std::min(cy + (PY1 - 1) / dy, lastY);
    // Sample s of a component lies in the area [a, b) when ceil(a / d) <= s < ceil(b / d).
    a.X0 = std::min(a.X0, std::max(x0, sx0 * dx));
    a.Y0 = std::min(a.Y0, std::max(y0, sy0 * dy));
    a.X1 = std::max(a.X1, std::min(x1, sx1 * dx + 1));
    a.Y1 = std::max(a.Y1, std::min(y1, sy1 * dy + 1));
  }
  return a;
}

// The type of each component as the JP2 channel definitions give it (after
// OpenJPEG has put colour components in association order and flagged
// opacity), or unspecified where the file says nothing (bare codestreams).
// Bare codestreams carry no colour space. Three components whose second and
// third are subsampled and the first is not can only be Y, Cb, Cr (as
// opj_decompress and Pillow take them too).
OPJ_COLOR_SPACE EffectiveColorSpace(const opj_image_t& Image) {
  if (Image.color_space != OPJ_CLRSPC_UNKNOWN && Image.color_space != OPJ_CLRSPC_UNSPECIFIED)
    return Image.color_space;
  if (Image.numcomps == 3 && Image.comps[0].dx == 1 && Image.comps[0].dy == 1 &&
      (Image.comps[1].dx > 1 || Image.comps[1].dy > 1 || Image.comps[2].dx > 1 || Image.comps[2].dy > 1))
    return OPJ_CLRSPC_SYCC;
  return Image.color_space;
}

std::vector<int32_t> ComponentTypes(const opj_image_t& Image, OPJ_COLOR_SPACE Space) {
  std::vector<int32_t> types(Image.numcomps, ctUnspecified);
  int32_t colour = 0;
  for (uint32_t i = 0; i < Image.numcomps; ++i) {
    if (Image.comps[i].alpha) {
      types[i] = ctOpacity;
      continue;
    }
    switch (Space) {
      case OPJ_CLRSPC_SRGB:
        types[i] = colour < 3 ? ctRed + colour : ctUnspecified;
        break;
      case OPJ_CLRSPC_GRAY:
        types[i] = colour < 1 ? ctLuminance : ctUnspecified;
        break;
      case OPJ_CLRSPC_SYCC:
        types[i] = colour < 3 ? ctLuminance + colour : ctUnspecified;
        break;
      default:
        break;
    }
    ++colour;
  }
  return types;
}

// The channel (0 blue, 1 green, 2 red, 3 alpha; 0 gray, 1 alpha) component
// Index of Count components goes to, in a format of Channels channels.
int32_t SlotFor(int32_t Type, int32_t Index, uint32_t Count, int32_t Channels, OPJ_COLOR_SPACE Space) {
  int32_t slot;
  switch (Type) {
    case ctRed:
      slot = 2;
      break;
    case ctGreen:
    case ctCb:
      slot = 1;
      break;
    case ctBlue:
    case ctCr:
      slot = 0;
      break;
    case ctOpacity:
      slot = Channels - 1;
      break;
    case ctLuminance:
      slot = Space == OPJ_CLRSPC_SYCC ? 2 : 0;
      break;
    default:
      slot = -1;
      break;
  }
  if (slot < 0 || slot >= Channels) {
    // By position: R, G, B[, A], or gray[, alpha].
    if (Count == 4)
      slot = Index == 3 ? 3 : 2 - Index;
    else if (Count == 2)
      slot = Index;
    else
      slot = Channels - 1 - Index;
  }
  return slot;
}

// What must stay the same from area to area of a decoded image.
struct TComponentLayout {
  uint32_t Dx, Dy, Prec, Sgnd, Alpha;
  bool operator==(const TComponentLayout&) const = default;
};
struct TLayout {
  OPJ_COLOR_SPACE Space = OPJ_CLRSPC_UNKNOWN;
  std::vector<TComponentLayout> Comps;
  bool operator==(const TLayout&) const = default;
};

TLayout LayoutOf(const opj_image_t& Image) {
  TLayout l;
  l.Space = Image.color_space;
  for (uint32_t i = 0; i < Image.numcomps; ++i) {
    const opj_image_comp_t& c = Image.comps[i];
    l.Comps.push_back({c.dx, c.dy, c.prec, c.sgnd, c.alpha});
  }
  return l;
}

// Copies the pixels [PX0, PX1) x [PY0, PY1) of one component into its
// channel: values shifted to unsigned, scaled to the channel's range, and
// repeated over dx x dy pixels when subsampled. Whole is the image on the
// reference grid; Comp holds the decoded samples of an area. Samples the
// area lacks leave their pixels as they are.
void CopyComponent(const TArea& Whole, const opj_image_comp_t& Comp, const TChannelInfo& Ch, int32_t BytesPerChannel,
                   int32_t BytesPerPixel, TImageData& Image, int64_t PX0, int64_t PY0, int64_t PX1, int64_t PY1) {
  if (!Comp.data || Comp.w == 0 || Comp.h == 0) return;
  auto* bits = static_cast<uint8_t*>(Image.Bits);
  const size_t stride = size_t(Image.Width) * size_t(BytesPerPixel);
  const int64_t dx = std::max<uint32_t>(Comp.dx, 1), dy = std::max<uint32_t>(Comp.dy, 1);
  // The component's samples over the whole image, and the decoded window
  // counted from the component's origin.
  const int64_t cx = CeilDiv(Whole.X0, dx), cy = CeilDiv(Whole.Y0, dy);
  const int64_t fullW = CeilDiv(Whole.X1, dx) - cx, fullH = CeilDiv(Whole.Y1, dy) - cy;
  const int64_t wx0 = int64_t(Comp.x0) - cx, wy0 = int64_t(Comp.y0) - cy, ww = Comp.w, wh = Comp.h;
  const bool scale = Ch.SourceMax != Ch.TargetMax;
  auto store = [&](uint8_t* p, uint64_t v) {
    switch (BytesPerChannel) {
      case 1:
        *p = uint8_t(v);
        break;
      case 2: {
        uint16_t w = uint16_t(v);
        std::memcpy(p, &w, 2);
        break;
      }
      default: {
        uint32_t w = uint32_t(v);
        std::memcpy(p, &w, 4);
        break;
      }
    }
  };
  const int64_t sx0 = std::max(PX0 / dx, wx0), sx1 = std::min({(PX1 - 1) / dx, fullW - 1, wx0 + ww - 1});
  for (int64_t py = PY0; py < PY1; ++py) {
    const int64_t sy = py / dy;
    if (sy >= fullH || sy < wy0 || sy >= wy0 + wh) continue;
    const OPJ_INT32* src = Comp.data + size_t(sy - wy0) * size_t(ww);
    uint8_t* row = bits + size_t(py) * stride + size_t(Ch.ChannelOffset);
    for (int64_t sx = sx0; sx <= sx1; ++sx) {
      const int64_t v = int64_t(src[sx - wx0]) + Ch.SignedShift;
      uint64_t u = uint64_t(std::clamp<int64_t>(v, 0, int64_t(Ch.SourceMax)));
      if (scale) u = u * Ch.TargetMax / Ch.SourceMax;
      const int64_t first = std::max(PX0, sx * dx), last = std::min(PX1, sx * dx + dx);
      for (int64_t px = first; px < last; ++px) store(row + size_t(px) * size_t(BytesPerPixel), u);
    }
  }
}

// Y in the red slot, Cb in green, Cr in blue, to R, G, B in place, for the
// pixels [PX0, PX1) x [PY0, PY1).
template <typename T>
void YCbCrToRGB(TImageData& Image, int32_t Channels, int64_t PX0, int64_t PY0, int64_t PX1, int64_t PY1) {
  constexpr double Max = std::numeric_limits<T>::max();
  constexpr double Mid = Max > 255 ? 32768.0 : 128.0;
  auto clampRound = [&](double v) { return T(std::clamp<double>(std::nearbyint(v), 0.0, Max)); };
  for (int64_t py = PY0; py < PY1; ++py) {
    T* p = static_cast<T*>(Image.Bits) + (size_t(py) * size_t(Image.Width) + size_t(PX0)) * size_t(Channels);
    for (int64_t px = PX0; px < PX1; ++px, p += Channels) {
      const double y = p[2], cb = p[1] - Mid, cr = p[0] - Mid;
      p[2] = clampRound(y + 1.402 * cr);
      p[1] = clampRound(y - 0.34414 * cb - 0.71414 * cr);
      p[0] = clampRound(y + 1.772 * cb);
    }
  }
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

// Resolutions of the wavelet transform: 6, fewer for images (or tiles) too
// small for six (each level halves the smaller side).
uint32_t ResolutionsFor(int32_t Width, int32_t Height) {
  uint32_t levels = 6;
  while (levels > 1 && (uint32_t(std::min(Width, Height)) >> (levels - 1)) == 0) --levels;
  return levels;
}

// Component k of the codestream from the pixel channels: R, G, B[, A] or
// gray[, A] while memory holds B, G, R[, A]. The samples of the tile
// (X, Y, Width, Height) go into Tile component by component, in bytes of the
// component's precision (1 or 2), as opj_write_tile takes them.
void FillTile(const TImageData& Image, const TImageFormatInfo& Info, int32_t X, int32_t Y, int32_t Width,
              int32_t Height, std::vector<uint8_t>& Tile) {
  const int32_t n = Info.ChannelCount, b = Info.BytesPerPixel / n;
  const size_t plane = size_t(Width) * size_t(Height) * size_t(b);
  Tile.resize(plane * size_t(n));
  const auto* bits = static_cast<const uint8_t*>(Image.Bits);
  const size_t stride = size_t(Image.Width) * size_t(Info.BytesPerPixel);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t slot = Info.HasAlphaChannel ? (k == n - 1 ? k : n - k - 2) : n - 1 - k;
    uint8_t* dst = Tile.data() + plane * size_t(k);
    for (int32_t y = 0; y < Height; ++y) {
      const uint8_t* src = bits + size_t(Y + y) * stride + size_t(X) * size_t(Info.BytesPerPixel) + size_t(slot * b);
      if (b == 1) {
        for (int32_t x = 0; x < Width; ++x, src += Info.BytesPerPixel) *dst++ = *src;
      } else {
        for (int32_t x = 0; x < Width; ++x, src += Info.BytesPerPixel, dst += 2) std::memcpy(dst, src, 2);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TJpeg2000FileFormat
// ---------------------------------------------------------------------------

TJpeg2000FileFormat::TJpeg2000FileFormat() {
  FName = "JPEG 2000 Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = TImageFormats{fmtGray8,  fmtA8Gray8,  fmtGray16,    fmtA16Gray16,
                                    fmtR8G8B8, fmtA8R8G8B8, fmtR16G16B16, fmtA16R16G16B16};
  SetMaskList("*.jp2,*.j2k,*.j2c,*.jpx,*.jpc");
  FQuality = 80;
  FCodeStreamOnly = 0;
  FLosslessCompression = 0;
  RegisterOptionVariable(OptJpeg2000Quality, &FQuality);
  RegisterOptionVariable(OptJpeg2000CodeStreamOnly, &FCodeStreamOnly);
  RegisterOptionVariable(OptJpeg2000Lossless, &FLosslessCompression);
}

void TJpeg2000FileFormat::CheckOptionsValidity() {
  if (uint32_t(FQuality) - 1u > 99u) FQuality = 80;
}

bool TJpeg2000FileFormat::TestFormat(THandle Handle) {
  return Handle && DetectFileType(CurrentIOTable(), Handle) != jtNone;
}

void TJpeg2000FileFormat::ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) {
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = Info.ChannelCount == 1 ? fmtGray16 : fmtA16R16G16B16;
  else if (Info.HasGrayChannel)
    target = Info.HasAlphaChannel ? fmtA16Gray16 : fmtGray16;
  else if (Info.IsIndexed)
    target = fmtA8R8G8B8;
  else if (Info.ChannelCount > 0 && Info.BytesPerPixel / Info.ChannelCount < 2)
    target = Info.HasAlphaChannel ? fmtA8R8G8B8 : fmtR8G8B8;
  else
    target = Info.HasAlphaChannel ? fmtA16R16G16B16 : fmtR16G16B16;
  ChangeImageFormat(Image, target);
}

float TJpeg2000FileFormat::QualityToRate(int32_t Quality, int32_t Width, int32_t Height, int32_t BytesPerPixel,
                                         int32_t Channels) {
  const float raw = float(Width) * float(Height) * float(BytesPerPixel);
  const float d = float(115 - Quality);
  const float target = raw * (100.0f / (d * d)) + 550.0f + 142.0f * float(Channels - 1);
  return 1.0f / (target / raw);
}

bool TJpeg2000FileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  const TIOFunctions io = CurrentIOTable();
  const TJp2FileType type = DetectFileType(io, Handle);
  if (type == jtNone) return false;

  // The rest of the stream into one block, a slice at a time.
  const int32_t start = io.Tell(Handle);
  const int64_t available = int64_t(MeasureHandleSize(io, Handle)) - start;
  if (available <= 0) return false;
  TMemoryBlock block;
  block.Data.resize(size_t(available));
  size_t got = 0;
  while (got < block.Data.size()) {
    PollCancel();
    const int32_t want = int32_t(std::min<size_t>(block.Data.size() - got, size_t(ReadChunk)));
    const int32_t n = io.Read(Handle, block.Data.data() + got, want);
    if (n <= 0) break;
    got += size_t(n);
    if (n < want) break;
  }
  block.Data.resize(got);

  // Refused from the header before OpenJPEG sees it.
  const THeaderFacts facts = ReadHeaderFacts(block.Data, type);
  if (!CheckHeaderFacts(facts, block.Data.size())) return false;

  std::unique_ptr<TOpenJpegObjects> decoder = OpenDecoder(block, type);
  if (!decoder) return false;
  // OpenJPEG's own reading of the header, checked the same way.
  const opj_image_t& hdr = *decoder->Image;
  for (uint32_t i = 0; i < hdr.numcomps; ++i)
    if (hdr.comps[i].dx == 0 || hdr.comps[i].dy == 0) RaiseImagingError("JPEG 2000 image has invalid dimensions.");
  // Components all subsampled alike make an image of the components' size;
  // otherwise the subsampled ones are spread over the reference grid.
  int64_t cdx = 1, cdy = 1;
  if (hdr.numcomps > 0) {
    cdx = hdr.comps[0].dx;
    cdy = hdr.comps[0].dy;
    for (uint32_t i = 1; i < hdr.numcomps; ++i)
      if (hdr.comps[i].dx != cdx || hdr.comps[i].dy != cdy) cdx = cdy = 1;
  }
  // A palette gives the image its mapped columns instead of the index.
  const bool palette = facts.Palette && facts.MappedChannels > 0;
  const uint32_t channelCount = palette ? facts.MappedChannels : hdr.numcomps;
  const uint32_t precision = palette && facts.MappedPrecision ? facts.MappedPrecision
                                                              : (hdr.numcomps ? hdr.comps[0].prec : 0);
  const TImageFormat format = CheckImageSize(CeilDiv(hdr.x0, cdx), CeilDiv(hdr.y0, cdy), CeilDiv(hdr.x1, cdx),
                                             CeilDiv(hdr.y1, cdy), channelCount, precision);
  if (format == fmtNone) return false;
  const TArea reference = {hdr.x0, hdr.y0, hdr.x1, hdr.y1};
  // The image's own grid: the reference grid, or the components' grid.
  const TArea whole = {CeilDiv(hdr.x0, cdx), CeilDiv(hdr.y0, cdy), CeilDiv(hdr.x1, cdx), CeilDiv(hdr.y1, cdy)};
  const int64_t width = whole.X1 - whole.X0, height = whole.Y1 - whole.Y0;
  TImageFormatInfo info;
  QueryFormatInfo(format, info);
  const int32_t n = info.ChannelCount, b = info.BytesPerPixel / info.ChannelCount;
  for (int32_t i = 0; i < n && i < int32_t(hdr.numcomps); ++i)
    if (hdr.comps[i].prec < 1 || hdr.comps[i].prec > 32) return false;

  // The tile grid as OpenJPEG reads it.
  TTileGrid grid;
  if (opj_codestream_info_v2_t* ci = opj_get_cstr_info(decoder->Codec)) {
    grid = {ci->tx0, ci->ty0, std::max<int64_t>(ci->tdx, 1), std::max<int64_t>(ci->tdy, 1), std::max(ci->tw, 1u),
            std::max(ci->th, 1u)};
    opj_destroy_cstr_info(&ci);
  }
  const bool tiled = uint64_t(grid.Across) * grid.Down > 1;
  // A decoder decodes repeated areas of one tile; other images take a fresh
  // decoder for each area.
  bool fresh = tiled || facts.Palette || facts.ReorderingChannels;
  const std::vector<TArea> areas = PlanAreas({0, 0, width, height},
                                             {CeilDiv(grid.X0, cdx) - whole.X0, CeilDiv(grid.Y0, cdy) - whole.Y0,
                                              CeilDiv(grid.Width, cdx), CeilDiv(grid.Height, cdy), grid.Across,
                                              grid.Down},
                                             DecodeAreaSamples, std::max<int64_t>(hdr.numcomps, 1));

  Images.resize(1);
  TImageData& image = Images[0];
  if (!CreateImage(int32_t(width), int32_t(height), format, image)) return false;

  // The layout of the first decoded area (colour space, component types and
  // slots) holds for every area.
  TLayout layout;
  OPJ_COLOR_SPACE space = OPJ_CLRSPC_UNKNOWN;
  std::vector<TChannelInfo> channels;
  bool used = false;  // the decoder has decoded an area
  for (size_t k = 0; k < areas.size();) {
    PollCancel();
    const TArea& px = areas[k];
    if (fresh && used) {
      decoder.reset();
      decoder = OpenDecoder(block, type);
      if (!decoder) RaiseImagingError("JPEG 2000 Error: Decoding failed: no decoder.");
    }
    TArea a = DecodeAreaFor(whole, *decoder->Image, px.X0, px.Y0, px.X1, px.Y1, cdx, cdy);
    if (cdx > 1 || cdy > 1) {
      // Samples [s0, s1) of the components lie in [s0 d, (s1 - 1) d + 1)
      // of the reference grid.
      a = {std::max(reference.X0, a.X0 * cdx), std::max(reference.Y0, a.Y0 * cdy),
           std::min(reference.X1, (a.X1 - 1) * cdx + 1), std::min(reference.Y1, (a.Y1 - 1) * cdy + 1)};
    }
    if (!opj_set_decode_area(decoder->Codec, decoder->Image, int32_t(a.X0), int32_t(a.Y0), int32_t(a.X1),
                             int32_t(a.Y1)))
      RaiseOpenJpegError(decoder->Messages, "Setting the decoded area");
    if (!opj_decode(decoder->Codec, decoder->Stream, decoder->Image))
      RaiseOpenJpegError(decoder->Messages, "Decoding");
    used = true;
    const opj_image_t& img = *decoder->Image;
    if (img.numcomps < uint32_t(n)) RaiseOpenJpegError(decoder->Messages, "Decoding");
    for (int32_t i = 0; i < n; ++i)
      if (!img.comps[i].data || img.comps[i].w == 0 || img.comps[i].h == 0)
        RaiseOpenJpegError(decoder->Messages, "Decoding");
    if (k == 0) {
      layout = LayoutOf(img);
      space = EffectiveColorSpace(img);
      const std::vector<int32_t> types = ComponentTypes(img, space);
      for (int32_t i = 0; i < n; ++i) {
        const opj_image_comp_t& c = img.comps[i];
        TChannelInfo ch;
        ch.ComponentType = types[size_t(i)];
        ch.ChannelOffset = SlotFor(ch.ComponentType, i, img.numcomps, n, space) * b;
        ch.SignedShift = c.sgnd ? int64_t(1) << (c.prec - 1) : 0;
        ch.SourceMax = c.prec >= 64 ? ~uint64_t(0) : (uint64_t(1) << c.prec) - 1;
        ch.TargetMax = (uint64_t(1) << (8 * b)) - 1;
        channels.push_back(ch);
      }
    } else if (LayoutOf(img) != layout) {
      // A decoder that does not give later areas the layout of the first is
      // replaced by fresh ones, from this area on.
      if (fresh) RaiseImagingError("JPEG 2000 Error: Decoding failed: the components differ from area to area.");
      fresh = true;
      continue;
    }
    for (int32_t i = 0; i < n; ++i) {
      // On the components' grid every component is whole.
      opj_image_comp_t comp = img.comps[i];
      if (cdx > 1 || cdy > 1) comp.dx = comp.dy = 1;
      CopyComponent(whole, comp, channels[size_t(i)], b, info.BytesPerPixel, image, px.X0, px.Y0, px.X1, px.Y1);
    }
    if (space == OPJ_CLRSPC_SYCC && (n == 3 || n == 4)) {
      if (b == 1)
        YCbCrToRGB<uint8_t>(image, n, px.X0, px.Y0, px.X1, px.Y1);
      else
        YCbCrToRGB<uint16_t>(image, n, px.X0, px.Y0, px.X1, px.Y1);
    }
    ++k;
  }
  PollCancel();
  // The stream stands right behind what the decoder consumed.
  io.Seek(Handle, start + int32_t(std::min(block.Reached, got)), smFromBeginning);
  return true;
}

bool TJpeg2000FileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  const TIOFunctions io = CurrentIOTable();
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = compatible.Image;
  TImageFormatInfo info;
  QueryFormatInfo(image.Format, info);
  const int32_t n = info.ChannelCount, b = info.BytesPerPixel / n;
  const int32_t width = image.Width, height = image.Height;

  // One tile for small images, else tiles of EncodeTileSide pixels.
  const bool tiled = int64_t(width) * height * info.BytesPerPixel > SingleTileBytes;
  const int32_t side = std::max(EncodeTileSide, 1);
  const int32_t tileWidth = tiled ? std::min(width, side) : width, tileHeight = tiled ? std::min(height, side) : height;

  std::vector<opj_image_cmptparm_t> parms(static_cast<size_t>(n));
  for (opj_image_cmptparm_t& p : parms) {
    std::memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = uint32_t(width);
    p.h = uint32_t(height);
    p.prec = uint32_t(8 * b);
    p.sgnd = 0;
  }
  // The output outlives the OpenJPEG objects that write into it.
  THandleOutput out;
  out.IO = io;
  out.Handle = Handle;
  TOpenJpegObjects o;
  // The image description only: the samples are handed over tile by tile.
  o.Image = opj_image_tile_create(uint32_t(n), parms.data(), info.HasGrayChannel ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (!o.Image) RaiseImagingError("JPEG 2000 Error: not enough memory for the image.");
  o.Image->x0 = o.Image->y0 = 0;
  o.Image->x1 = uint32_t(width);
  o.Image->y1 = uint32_t(height);
  // The last component of a format with alpha is opacity (the JP2 channel
  // definitions are written from this flag); the others follow the colour
  // space in order.
  if (info.HasAlphaChannel) o.Image->comps[n - 1].alpha = 1;

  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  params.cp_disto_alloc = 1;
  params.tcp_numlayers = 1;
  params.numresolution = int(ResolutionsFor(tileWidth, tileHeight));
  if (tiled) {
    params.tile_size_on = OPJ_TRUE;
    params.cp_tx0 = params.cp_ty0 = 0;
    params.cp_tdx = side;
    params.cp_tdy = side;
  }
  params.tcp_rates[0] = FLosslessCompression ? 0.0f : QualityToRate(FQuality, width, height, info.BytesPerPixel, n);
  // A ratio below 1 asks for more bytes than the raw samples: lossless.
  if (params.tcp_rates[0] < 1.0f) params.tcp_rates[0] = 0.0f;
  // OpenJPEG's JP2 writer has no way to store a profile: a JP2 file with
  // one gets its boxes from us around OpenJPEG's bare codestream.
  const std::string* icc = FCodeStreamOnly ? nullptr : IccForSave(info.HasGrayChannel);
  const bool bare = FCodeStreamOnly || icc;
  params.cod_format = bare ? 0 : 1;

  o.Codec = opj_create_compress(bare ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  if (!o.Codec) return false;
  InstallMessages(o.Codec, o.Messages);
  if (!opj_setup_encoder(o.Codec, &params, o.Image)) RaiseOpenJpegError(o.Messages, "Encoder set-up");
  opj_codec_set_threads(o.Codec, o.Cores.Threads());
  int64_t boxStart = -1;
  if (icc) {
    const std::string boxes = Jp2HeaderWithProfile(uint32_t(width), uint32_t(height), uint32_t(n), uint32_t(8 * b),
                                                   info.HasAlphaChannel, *icc);
    boxStart = int64_t(io.Tell(Handle)) + int64_t(boxes.size()) - 8;
    WriteAllBytes(io, Handle, reinterpret_cast<const uint8_t*>(boxes.data()), boxes.size(), "JPEG 2000");
  }
  out.Start = io.Tell(Handle);
  o.Stream = OpenHandleStream(out);
  if (!o.Stream) return false;
  // A failure of the handle is what made OpenJPEG fail.
  auto raiseFailure = [&](const char* What) {
    if (out.Failure) std::rethrow_exception(out.Failure);
    if (!out.Error.empty()) RaiseImagingError("JPEG 2000 Error: %s", out.Error);
    RaiseOpenJpegError(o.Messages, What);
  };
  if (!opj_start_compress(o.Codec, o.Image, o.Stream)) raiseFailure("Encoding");
  const int32_t across = (width + tileWidth - 1) / tileWidth, down = (height + tileHeight - 1) / tileHeight;
  std::vector<uint8_t> tile;
  for (int32_t ty = 0; ty < down; ++ty)
    for (int32_t tx = 0; tx < across; ++tx) {
      PollCancel();
      const int32_t x = tx * tileWidth, y = ty * tileHeight;
      FillTile(image, info, x, y, std::min(tileWidth, width - x), std::min(tileHeight, height - y), tile);
      if (tile.size() > size_t(UINT32_MAX)) RaiseImagingError("JPEG 2000 Error: the tile is too large.");
      if (!opj_write_tile(o.Codec, uint32_t(ty * across + tx), tile.data(), uint32_t(tile.size()), o.Stream))
        raiseFailure("Encoding");
    }
  if (!opj_end_compress(o.Codec, o.Stream)) raiseFailure("Encoding");
  // opj_end_compress has written the last bytes; the stream is released
  // while the handle is still open.
  opj_stream_destroy(o.Stream);
  o.Stream = nullptr;
  if (out.Failure || !out.Error.empty()) raiseFailure("Encoding");
  // The handle stands behind the codestream.
  if (out.Position != out.End && !out.MoveTo(out.End)) raiseFailure("Encoding");
  if (icc) {
    // The codestream box's length, now that the codestream is written.
    const int64_t length = out.End + 8;
    if (length > int64_t(UINT32_MAX)) RaiseImagingError("JPEG 2000 Error: the codestream is too large.");
    std::string field;
    PutBE(field, uint64_t(length), 4);
    if (io.Seek(Handle, int32_t(boxStart), smFromBeginning) != int32_t(boxStart))
      RaiseImagingError("JPEG 2000 Error: seeking in the output failed.");
    WriteAllBytes(io, Handle, reinterpret_cast<const uint8_t*>(field.data()), field.size(), "JPEG 2000");
    const int64_t end = out.Start + out.End;
    if (io.Seek(Handle, int32_t(end), smFromBeginning) != int32_t(end))
      RaiseImagingError("JPEG 2000 Error: seeking in the output failed.");
  }
  return true;
}

}  // namespace Imaging
