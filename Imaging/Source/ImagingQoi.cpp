// Quite OK Image handler.
//
// Both sides keep the previous pixel (opaque black at the start) and a table
// of 64 pixels seen before (all zero at the start), addressed by
// (r * 3 + g * 5 + b * 7 + a * 11) % 64. A chunk is one of:
//   11111110 r g b        the colour, alpha unchanged
//   11111111 r g b a      the colour with alpha
//   00iiiiii              the pixel in table slot i
//   01rrggbb              each channel differs from the previous one by -2..1
//                         (stored plus 2, wrapping around)
//   10gggggg rrrrbbbb     green differs by -32..31 (stored plus 32); red and
//                         blue differ by green's difference plus -8..7
//                         (stored plus 8)
//   11nnnnnn              the previous pixel n + 1 times (1..62)
// Every pixel a chunk other than a run gives goes into the table.
//
// A load checks the header, the pixel limit and that the rest of the file
// can hold the announced pixels (a chunk gives at most 62) before any pixel
// memory exists, then decodes straight from the caller's memory block, or
// from a block buffer refilled from any other handle, looking at the cancel
// flag between batches of chunks. A save encodes bands of rows into a block
// written out between bands; a large picture's second half is encoded at
// the same time on a spare core when there is one.
#include "ImagingQoi.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "ImagingDeflate.h"
#include "ImagingFormats.h"

namespace Imaging {

namespace {

constexpr uint8_t Magic[4] = {'q', 'o', 'i', 'f'};
constexpr uint8_t EndMarker[QOI::EndMarkerSize] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t OpIndex = 0x00, OpDiff = 0x40, OpLuma = 0x80, OpRun = 0xC0, OpRgb = 0xFE, OpRgba = 0xFF;
constexpr uint8_t OpMask = 0xC0;
constexpr int32_t MaxRun = 62;
// Bytes read from the handle per block while decoding.
constexpr int32_t ReadBlock = 256 * 1024;
// Encoded bytes collected before they are written out.
constexpr size_t WriteBlock = 256 * 1024;

uint32_t Get32BE(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }
void Put32BE(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

// Pixels are held as A, R, G, B from the high byte down: the B, G, R, A
// bytes of an A8R8G8B8 pixel read as one little-endian number.
// (r * 3 + g * 5 + b * 7 + a * 11) % 64 in one multiplication: with B, R,
// G and A spread to bits 0, 16, 32 and 48, the four products meet at bit
// 48, and the other partial sums stay below it without carrying into it.
inline uint32_t Hash(uint32_t P) {
  const uint64_t spread = (P & 0x00FF00FFu) | uint64_t(P & 0xFF00FF00u) << 24;
  return uint32_t((spread * (uint64_t(7) << 48 | uint64_t(3) << 32 | uint64_t(5) << 16 | 11)) >> 48) & 63;
}

inline uint32_t Pack(uint32_t R, uint32_t G, uint32_t B, uint32_t A) {
  return (A & 0xFF) << 24 | (R & 0xFF) << 16 | (G & 0xFF) << 8 | (B & 0xFF);
}

// Gives the chunk bytes: straight from the caller's block when the handle
// is one of the memory table's, otherwise block by block from the handle.
class TBlockReader {
public:
  TBlockReader(const TIOFunctions& IO, THandle Handle) : FIO(IO), FHandle(Handle) {
    if (IO.Read == MemoryIOTable.Read) {
      const auto* m = static_cast<const TMemoryIOState*>(Handle);
      if (m->Data && m->Position >= 0 && m->Position <= m->Size) {
        FData = static_cast<const uint8_t*>(m->Data) + m->Position;
        FEnd = size_t(m->Size - m->Position);
        FEof = FDirect = true;
        return;
      }
    }
    FBuffer.resize(ReadBlock);
    FData = FBuffer.data();
  }
  // Makes at least Count bytes (at most 8) available unless the data end
  // first; returns the bytes available.
  size_t Ensure(size_t Count) {
    if (FEnd - FPos >= Count || FEof) return FEnd - FPos;
    PollCancel();
    std::memmove(FBuffer.data(), FBuffer.data() + FPos, FEnd - FPos);
    FEnd -= FPos;
    FPos = 0;
    while (FEnd < FBuffer.size() && !FEof) {
      int32_t got = FIO.Read(FHandle, FBuffer.data() + FEnd, int32_t(FBuffer.size() - FEnd));
      if (got <= 0) FEof = true;
      else FEnd += size_t(got);
    }
    return FEnd - FPos;
  }
  const uint8_t* Data() const { return FData + FPos; }
  void Skip(size_t Count) { FPos += Count; }
  // Puts the handle right after the bytes consumed.
  void GiveBack() {
    if (FDirect) FIO.Seek(FHandle, int32_t(FPos), smFromCurrent);
    else if (FEnd > FPos) FIO.Seek(FHandle, -int32_t(FEnd - FPos), smFromCurrent);
    FPos = FEnd = 0;
  }

private:
  const TIOFunctions& FIO;
  THandle FHandle;
  std::vector<uint8_t> FBuffer;
  const uint8_t* FData = nullptr;
  size_t FPos = 0, FEnd = 0;
  bool FEof = false, FDirect = false;
};

[[noreturn]] void RaiseTruncated(int64_t Done, int64_t Total) {
  RaiseImagingError("QOI data ends after %d of %d pixels.", Done, Total);
}

// Byte-wise sum of A and B, each byte wrapping around on its own.
inline uint32_t AddBytes(uint32_t A, uint32_t B) {
  return ((A & 0x7F7F7F7Fu) + (B & 0x7F7F7F7Fu)) ^ ((A ^ B) & 0x80808080u);
}

// Per first byte of a chunk: its length, and for a diff or luma chunk the
// change of red, green and blue as bytes (A, R, G, B from the high byte
// down); a luma chunk adds its second byte's part from LumaRedBlue.
struct TChunkTables {
  uint8_t Length[256];
  uint32_t Delta[256];
  uint32_t LumaRedBlue[256];
  constexpr TChunkTables() : Length(), Delta(), LumaRedBlue() {
    for (int op = 0; op < 256; ++op) {
      Length[op] = op == OpRgba ? 5 : op == OpRgb ? 4 : (op & OpMask) == OpLuma ? 2 : 1;
      uint32_t dr = 0, dg = 0, db = 0;
      if ((op & OpMask) == OpDiff) {
        dr = uint32_t((op >> 4) & 3) - 2;
        dg = uint32_t((op >> 2) & 3) - 2;
        db = uint32_t(op & 3) - 2;
      } else if ((op & OpMask) == OpLuma && op < OpRun) {
        dg = uint32_t(op & 0x3F) - 32;
        dr = db = dg - 8;
      }
      Delta[op] = (dr & 0xFF) << 16 | (dg & 0xFF) << 8 | (db & 0xFF);
      LumaRedBlue[op] = uint32_t(op >> 4) << 16 | uint32_t(op & 0x0F);
    }
  }
};
constexpr TChunkTables Chunks;

// Pixels a run may write past its end in the fast loop (wide stores), and
// so the pixels that must stay after any chunk the fast loop decodes.
constexpr int64_t StoreSlack = 16;
// Chunks decoded between two looks at the cancel flag.
constexpr int64_t ChunksPerPoll = 1 << 16;

struct TDecodeState {
  uint32_t Index[64] = {};
  uint32_t Px = 0xFF000000u;
};

// Decodes Count chunks from P into O without bounds checks: the caller
// makes sure that 8 bytes can be read from the start of each chunk and that
// at least MaxRun + StoreSlack pixels are left before each. The chunk kind
// only picks among values computed for every kind, so that the branch
// predictor does not see the kinds of a photo, which come in no order;
// only runs branch. Returns the end of the chunks; O ends after the pixels.
template <int OutBytes>
const uint8_t* DecodeFast(TDecodeState& S, const uint8_t* P, uint8_t*& O, int64_t Count) {
  uint32_t index[64];
  std::memcpy(index, S.Index, sizeof index);
  uint32_t px = S.Px;
  const uint8_t* p = P;
  uint8_t* o = O;
  for (int64_t c = 0; c < Count; ++c) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint32_t op = uint32_t(w) & 0xFF;
    if (op - OpRun < uint32_t(OpRgb - OpRun)) {
      // The previous pixel n + 1 times, written in whole words (the slack
      // takes what goes past the run).
      const int32_t n = int32_t(op & 0x3F) + 1;
      if constexpr (OutBytes == 4) {
        const uint64_t two = uint64_t(px) << 32 | px;
        for (int32_t i = 0; i < n; i += 2) std::memcpy(o + i * 4, &two, 8);
      } else {
        // Eight pixels of three bytes in three words.
        const uint64_t t = px & 0x00FFFFFFu;
        const uint64_t w0 = t | t << 24 | t << 48, w1 = t >> 16 | t << 8 | t << 32 | t << 56,
                       w2 = t >> 8 | t << 16 | t << 40;
        for (int32_t i = 0; i < n; i += 8) {
          std::memcpy(o + i * 3, &w0, 8);
          std::memcpy(o + i * 3 + 8, &w1, 8);
          std::memcpy(o + i * 3 + 16, &w2, 8);
        }
      }
      o += n * OutBytes;
      ++p;
      continue;
    }
    // The bytes after op as A, R, G, B: the colour of an rgba chunk, and
    // with the previous alpha that of an rgb chunk.
    const uint32_t lit = std::rotr(__builtin_bswap32(uint32_t(w >> 8)), 8);
    const uint32_t rgb = (lit & 0x00FFFFFFu) | (px & 0xFF000000u);
    const uint32_t isLuma = (op & OpMask) == OpLuma ? 0xFFFFFFFFu : 0;
    const uint32_t delta = AddBytes(Chunks.Delta[op], Chunks.LumaRedBlue[(w >> 8) & 0xFF] & isLuma);
    uint32_t next = AddBytes(px, delta);
    const uint32_t slot = index[op & 0x3F];
    next = op < OpDiff ? slot : next;
    next = op == OpRgb ? rgb : next;
    next = op == OpRgba ? lit : next;
    px = next;
    index[Hash(px)] = px;
    std::memcpy(o, &px, 4);
    o += OutBytes;
    p += Chunks.Length[op];
  }
  std::memcpy(S.Index, index, sizeof index);
  S.Px = px;
  O = o;
  return p;
}

// Decodes one chunk at P, which has Have bytes, into O with bounds checks,
// Left pixels to go: the last chunks of the data or of the image. Returns
// the bytes the chunk took.
template <int OutBytes>
size_t DecodeChecked(TDecodeState& S, const uint8_t* P, size_t Have, uint8_t*& O, int64_t& Left, int64_t Total) {
  const uint8_t op = P[0];
  const size_t used = Chunks.Length[op];
  if (used > Have) RaiseTruncated(Total - Left, Total);
  uint32_t& px = S.Px;
  int64_t count = 1;
  if (op >= OpRgb) {
    px = Pack(P[1], P[2], P[3], op == OpRgb ? (px >> 24) : P[4]);
  } else if (op < OpDiff) {
    px = S.Index[op];
  } else if (op < OpRun) {
    const uint32_t isLuma = (op & OpMask) == OpLuma ? 0xFFFFFFFFu : 0;
    px = AddBytes(px, AddBytes(Chunks.Delta[op], Chunks.LumaRedBlue[isLuma ? P[1] : 0] & isLuma));
  } else {
    // A run longer than the pixels left ends with the image.
    count = std::min<int64_t>((op & 0x3F) + 1, Left);
  }
  if (op < OpRun || op >= OpRgb) S.Index[Hash(px)] = px;
  for (int64_t i = 0; i < count; ++i, O += OutBytes) {
    O[0] = uint8_t(px);
    O[1] = uint8_t(px >> 8);
    O[2] = uint8_t(px >> 16);
    if constexpr (OutBytes == 4) O[3] = uint8_t(px >> 24);
  }
  Left -= count;
  return used;
}

// Decodes the chunks of Total pixels into Out (OutBytes per pixel: B, G,
// R[, A]): batches of chunks that surely fit the bytes at hand and the
// pixels left take the fast loop, the rest one chunk at a time.
template <int OutBytes>
void DecodePixels(TBlockReader& Reader, uint8_t* Out, int64_t Total) {
  TDecodeState state;
  uint8_t* o = Out;
  int64_t left = Total;
  while (left > 0) {
    const size_t have = Reader.Ensure(8);
    if (have == 0) RaiseTruncated(Total - left, Total);
    const uint8_t* begin = Reader.Data();
    const int64_t byBytes = have >= 8 ? int64_t(have - 8) / 5 + 1 : 0;
    const int64_t byPixels = left >= MaxRun + StoreSlack ? (left - MaxRun - StoreSlack) / MaxRun + 1 : 0;
    const int64_t count = std::min({byBytes, byPixels, ChunksPerPoll});
    const uint8_t* p = begin;
    if (count > 0) {
      p = DecodeFast<OutBytes>(state, begin, o, count);
      left = Total - (o - Out) / OutBytes;
      PollCancel();
    } else {
      p += DecodeChecked<OutBytes>(state, begin, have, o, left, Total);
    }
    Reader.Skip(size_t(p - begin));
  }
}

void Decode(TBlockReader& Reader, TImageData& Image) {
  const int64_t total = int64_t(Image.Width) * Image.Height;
  auto* out = static_cast<uint8_t*>(Image.Bits);
  if (Image.Format == fmtA8R8G8B8) DecodePixels<4>(Reader, out, total);
  else DecodePixels<3>(Reader, out, total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

namespace QOI {

namespace {

// C ? A : B without a branch.
inline uint32_t Select(bool C, uint32_t A, uint32_t B) {
#if defined(__x86_64__)
  asm("test %1, %1\n\tcmovne %2, %0" : "+r"(B) : "r"(C), "r"(A) : "cc");
  return B;
#else
  return C ? A : B;
#endif
}

// The encoder's loop, with its state in locals: the byte stores through Out
// could otherwise alias the state, which would be loaded again after each.
template <int Channels>
size_t EncodePixels(const uint8_t* Pixels, int64_t Count, uint8_t* Out, uint32_t* Index, uint32_t& Previous,
                    int32_t& Run) {
  uint8_t* o = Out;
  uint32_t prev = Previous;
  int32_t run = Run;
  uint32_t index[64];
  std::memcpy(index, Index, sizeof index);
  for (int64_t i = 0; i < Count; ++i) {
    uint32_t px;
    const uint8_t* s = Pixels + i * Channels;
    if constexpr (Channels == 4) {
      std::memcpy(&px, s, 4);
    } else if (i + 1 < Count) {
      // One load of four bytes; the fourth is the next pixel's.
      std::memcpy(&px, s, 4);
      px |= 0xFF000000u;
    } else {
      px = 0xFF000000u | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
    }
    if (px == prev) {
      if (++run == MaxRun) {
        *o++ = uint8_t(OpRun | (run - 1));
        run = 0;
      }
      continue;
    }
    if (run > 0) {
      *o++ = uint8_t(OpRun | (run - 1));
      run = 0;
    }
    const uint32_t h = Hash(px);
    if (index[h] == px) {
      *o++ = uint8_t(OpIndex | h);
    } else {
      index[h] = px;
      const uint8_t r = uint8_t(px >> 16), g = uint8_t(px >> 8), b = uint8_t(px), a = uint8_t(px >> 24);
      if ((px ^ prev) < 0x01000000u) {
        // The same alpha: differences wrap around as bytes.
        const int32_t dr = int8_t(r - uint8_t(prev >> 16));
        const int32_t dg = int8_t(g - uint8_t(prev >> 8));
        const int32_t db = int8_t(b - uint8_t(prev));
        const int32_t drg = dr - dg, dbg = db - dg;
        if ((uint32_t(dg + 32) >> 2 | uint32_t(drg + 8) | uint32_t(dbg + 8)) < 16) {
          // Every change a diff chunk can take a luma chunk can too: which
          // of the two is picked without a branch (photos mix them).
          const bool small = (uint32_t(dr + 2) | uint32_t(dg + 2) | uint32_t(db + 2)) < 4;
          const uint32_t diff = uint32_t(OpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
          const uint32_t luma = uint32_t(OpLuma | (dg + 32)) | uint32_t((drg + 8) << 4 | (dbg + 8)) << 8;
          const uint16_t word = uint16_t(Select(small, diff, luma));
          std::memcpy(o, &word, 2);
          o += 2 - int(small);
        } else {
          o[0] = OpRgb, o[1] = r, o[2] = g, o[3] = b;
          o += 4;
        }
      } else {
        o[0] = OpRgba, o[1] = r, o[2] = g, o[3] = b, o[4] = a;
        o += 5;
      }
    }
    prev = px;
  }
  Previous = prev;
  Run = run;
  std::memcpy(Index, index, sizeof index);
  return size_t(o - Out);
}

}  // namespace

size_t TEncoder::Encode(const uint8_t* Pixels, int64_t Count, uint8_t* Out) {
  return FChannels == 4 ? EncodePixels<4>(Pixels, Count, Out, FIndex, FPrevious, FRun)
                        : EncodePixels<3>(Pixels, Count, Out, FIndex, FPrevious, FRun);
}

void TEncoder::StartAt(const uint8_t* Pixels, int64_t Position) {
  auto pixel = [&](int64_t I) {
    const uint8_t* p = Pixels + I * FChannels;
    return Pack(p[2], p[1], p[0], FChannels == 4 ? p[3] : 0xFF);
  };
  std::memset(FIndex, 0, sizeof FIndex);
  FPrevious = Position > 0 ? pixel(Position - 1) : 0xFF000000u;
  FRun = 0;
  // Each slot holds the last pixel with its hash that did not continue a
  // run: found walking back until every slot is known or the start.
  uint64_t known = 0;
  for (int64_t i = Position - 1; i >= 0 && known != ~uint64_t(0); --i) {
    const uint32_t px = pixel(i);
    if (px == (i > 0 ? pixel(i - 1) : 0xFF000000u)) continue;
    const uint32_t h = Hash(px);
    if (!(known >> h & 1)) {
      known |= uint64_t(1) << h;
      FIndex[h] = px;
    }
  }
}

size_t TEncoder::Finish(uint8_t* Out) {
  if (FRun == 0) return 0;
  Out[0] = uint8_t(OpRun | (FRun - 1));
  FRun = 0;
  return 1;
}

}  // namespace QOI

// ---------------------------------------------------------------------------
// Handler
// ---------------------------------------------------------------------------

TQOIFileFormat::TQOIFileFormat() {
  FName = "Quite OK Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = TImageFormats{fmtA8R8G8B8, fmtR8G8B8};
  SetMaskList("*.qoi");
  FWritesRows = true;
}

bool TQOIFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = CurrentIOTable();
  uint8_t header[QOI::HeaderSize];
  int32_t count = std::max<int32_t>(io.Read(Handle, header, sizeof header), 0);
  io.Seek(Handle, -count, smFromCurrent);
  return count == QOI::HeaderSize && std::memcmp(header, Magic, 4) == 0 && (header[12] == 3 || header[12] == 4) &&
         header[13] <= 1;
}

TImageFormat TQOIFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  // An indexed image needs a look at the palette entries its pixels use.
  if (Info.IsIndexed) return fmtNone;
  return Info.HasAlphaChannel ? fmtA8R8G8B8 : fmtR8G8B8;
}

void TQOIFileFormat::ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) {
  if (Info.IsIndexed) {
    ChangeImageFormat(Image, PaletteAlphaInUse(Image) ? fmtA8R8G8B8 : fmtR8G8B8);
    return;
  }
  TImageFileFormat::ConvertToAccepted(Image, Info);
}

bool TQOIFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = CurrentIOTable();
  const int64_t start = io.Tell(Handle);
  const int64_t available = std::max<int64_t>(0, int64_t(MeasureHandleSize(io, Handle)) - start);
  uint8_t header[QOI::HeaderSize];
  if (io.Read(Handle, header, QOI::HeaderSize) != QOI::HeaderSize) RaiseImagingError("QOI header is truncated.");
  if (std::memcmp(header, Magic, 4) != 0) RaiseImagingError("Not a QOI file: the signature \"qoif\" is missing.");
  const uint32_t width = Get32BE(header + 4), height = Get32BE(header + 8);
  const int32_t channels = header[12], colorspace = header[13];
  if (channels != 3 && channels != 4) RaiseImagingError("QOI file has %d channels (3 or 4 are valid).", channels);
  if (colorspace > 1) RaiseImagingError("QOI file has the unknown colour space %d.", colorspace);
  if (width == 0 || height == 0) RaiseImagingError("Invalid QOI dimensions %u x %u.", width, height);
  CheckPixelLimit(width, height);
  const int64_t pixels = int64_t(width) * height;
  if (pixels * channels > MaxImageSize || width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX))
    RaiseImagingError("QOI image of %u x %u pixels is too large.", width, height);
  // A chunk gives at most 62 pixels: data too short for the announced size
  // are refused before the image is allocated.
  if ((pixels + MaxRun - 1) / MaxRun > available - QOI::HeaderSize) RaiseTruncated(0, pixels);

  TDynImageDataArray result(1);
  TImageData& image = result[0];
  if (!CreateImageUncleared(int32_t(width), int32_t(height), channels == 4 ? fmtA8R8G8B8 : fmtR8G8B8, image))
    RaiseImagingError("QOI image of %u x %u pixels could not be created.", width, height);
  try {
    TBlockReader reader(io, Handle);
    Decode(reader, image);
    // Past the end marker when it is there.
    if (reader.Ensure(QOI::EndMarkerSize) >= size_t(QOI::EndMarkerSize) &&
        std::memcmp(reader.Data(), EndMarker, QOI::EndMarkerSize) == 0)
      reader.Skip(QOI::EndMarkerSize);
    reader.GiveBack();
  } catch (...) {
    ReleaseImage(image);
    throw;
  }
  Images = std::move(result);
  return true;
}

namespace {

// Pictures of at least this many pixels are encoded in two parts at once
// when a spare core is free.
constexpr int64_t TwoPartPixels = int64_t(1) << 20;
// Pixels the second part encodes into one block of its output.
constexpr int64_t SecondPartBlock = int64_t(1) << 18;

// The second part of a picture's pixels, encoded on a borrowed core into
// blocks kept until the first part is written. The chunks are the ones one
// pass over the whole picture writes: the part starts at a pixel that
// differs from the one before it, with the table that pass would hold
// there. Without a spare core, or without such a pixel in the second half,
// there is no second part (Start() is the pixel count).
class TSecondHalf {
public:
  TSecondHalf(const uint8_t* Pixels, int32_t Channels, int64_t Total)
      : FPixels(Pixels), FChannels(Channels), FTotal(Total), FStart(Total), FEncoder(Channels),
        FCancel(CancelFlag()) {
    if (Total < TwoPartPixels) return;
    const int64_t start = FindStart();
    if (start >= Total || TakeSpareCores(1) != 1) return;
    FStart = start;
    try {
      FThread = std::thread([this] { Run(); });
    } catch (...) {
      ReturnSpareCores(1);
      FStart = Total;
    }
  }
  ~TSecondHalf() {
    FStop = true;
    Join();
  }
  int64_t Start() const { return FStart; }
  // Waits for the part and hands its blocks to Out in order.
  template <class TOut>
  void WriteTo(TOut Out) {
    Join();
    if (FFailure) std::rethrow_exception(FFailure);
    PollCancel();
    for (const TBlock& b : FBlocks) Out(b.Data.get(), b.Size);
  }
  // The encoder at the end of the part (its run still pending).
  const QOI::TEncoder& Encoder() const { return FEncoder; }

private:
  struct TBlock {
    std::unique_ptr<uint8_t[]> Data;
    size_t Size;
  };
  uint32_t Pixel(int64_t I) const {
    uint32_t p = 0;
    std::memcpy(&p, FPixels + I * FChannels, size_t(FChannels));
    return p;
  }
  // The first pixel from the middle on that differs from the one before it.
  int64_t FindStart() const {
    for (int64_t i = FTotal / 2; i < FTotal; ++i)
      if (Pixel(i) != Pixel(i - 1)) return i;
    return FTotal;
  }
  void Run() {
    try {
      FEncoder.StartAt(FPixels, FStart);
      for (int64_t at = FStart; at < FTotal && !FStop;) {
        if (FCancel && FCancel->load(std::memory_order_relaxed)) break;
        const int64_t count = std::min(SecondPartBlock, FTotal - at);
        TBlock block{std::unique_ptr<uint8_t[]>(new uint8_t[QOI::MaxEncodedSize(count)]), 0};
        block.Size = FEncoder.Encode(FPixels + size_t(at) * size_t(FChannels), count, block.Data.get());
        FBlocks.push_back(std::move(block));
        at += count;
      }
    } catch (...) {
      FFailure = std::current_exception();
    }
  }
  void Join() {
    if (!FThread.joinable()) return;
    FThread.join();
    ReturnSpareCores(1);
  }

  const uint8_t* FPixels;
  const int32_t FChannels;
  const int64_t FTotal;
  int64_t FStart;
  QOI::TEncoder FEncoder;
  const std::atomic<bool>* FCancel;
  std::atomic<bool> FStop{false};
  std::vector<TBlock> FBlocks;
  std::exception_ptr FFailure;
  std::thread FThread;
};

void PutHeader(uint8_t* Out, int32_t Width, int32_t Height, int32_t Channels) {
  std::memcpy(Out, Magic, 4);
  Put32BE(Out + 4, uint32_t(Width));
  Put32BE(Out + 8, uint32_t(Height));
  Out[12] = uint8_t(Channels);
  Out[13] = 0;  // sRGB colour with linear alpha
}

}  // namespace

bool TQOIFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = compatible.Image;
  const int32_t channels = image.Format == fmtA8R8G8B8 ? 4 : 3;
  TIOFunctions io = CurrentIOTable();
  // Room for a block and the worst case of one more row after it.
  const size_t capacity = WriteBlock + QOI::MaxEncodedSize(image.Width) + QOI::EndMarkerSize + QOI::HeaderSize;
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  size_t used = QOI::HeaderSize;
  auto flush = [&]() {
    if (used > 0 && io.Write(Handle, out.get(), int32_t(used)) != int32_t(used))
      RaiseImagingError("QOI file could not be written completely.");
    used = 0;
  };
  PutHeader(out.get(), image.Width, image.Height, channels);

  const auto* bits = static_cast<const uint8_t*>(image.Bits);
  const int64_t total = int64_t(image.Width) * image.Height;
  TSecondHalf second(bits, channels, total);
  const int64_t firstEnd = second.Start();
  // The first part, written out as it is encoded, a band of rows (or of
  // pixels up to where the second part starts) at a time.
  QOI::TEncoder encoder(channels);
  const int64_t band = std::max<int64_t>(image.Width, 1);
  for (int64_t at = 0; at < firstEnd;) {
    const int64_t count = std::min(band, firstEnd - at);
    used += encoder.Encode(bits + size_t(at) * size_t(channels), count, out.get() + used);
    at += count;
    if (used >= WriteBlock) {
      PollCancel();
      flush();
    }
  }
  if (firstEnd < total) {
    // The second part starts with a pixel other than the one before it,
    // so a run pending here ends here as it would in one pass.
    used += encoder.Finish(out.get() + used);
    flush();
    second.WriteTo([&](const uint8_t* Data, size_t Size) {
      if (io.Write(Handle, Data, int32_t(Size)) != int32_t(Size))
        RaiseImagingError("QOI file could not be written completely.");
    });
    encoder = second.Encoder();
  }
  used += encoder.Finish(out.get() + used);
  std::memcpy(out.get() + used, EndMarker, QOI::EndMarkerSize);
  used += QOI::EndMarkerSize;
  flush();
  return true;
}

bool TQOIFileFormat::AcceptsRows(TImageFormat Format, bool RedFirst) const {
  return ((Format == fmtGray8 || Format == fmtA8Gray8) && !RedFirst) || Format == fmtR8G8B8 ||
         Format == fmtA8R8G8B8;
}

// The chunks a save of the same picture writes, in one pass over the bands
// as they come: colour in the file's order is put in the image's, and gray
// rows are made colour as a save converts them.
bool TQOIFileFormat::WriteRows(THandle Handle, TRowReader& Reader) {
  if (!AcceptsRows(Reader.Format, Reader.RedFirst)) return false;
  const TImageFormatInfo info = FormatInfoFor(Reader.Format);
  const TImageFormat target = info.HasAlphaChannel ? fmtA8R8G8B8 : fmtR8G8B8;
  const int32_t channels = target == fmtA8R8G8B8 ? 4 : 3;
  const int64_t rowBytes = int64_t(Reader.Width) * info.BytesPerPixel;
  const int32_t bandRows = int32_t(std::clamp<int64_t>(int64_t(WriteBlock) / rowBytes, 1, Reader.Height));
  const int64_t bandPixels = int64_t(bandRows) * Reader.Width;
  std::vector<uint8_t> band(size_t(bandRows * rowBytes));
  std::vector<uint8_t> colour(info.HasGrayChannel ? size_t(bandPixels * channels) : 0);
  std::vector<uint8_t> out(QOI::HeaderSize + QOI::MaxEncodedSize(bandPixels) + QOI::EndMarkerSize);
  TIOFunctions io = CurrentIOTable();
  auto write = [&](size_t Used) {
    if (io.Write(Handle, out.data(), int32_t(Used)) != int32_t(Used))
      RaiseImagingError("QOI file could not be written completely.");
  };
  PutHeader(out.data(), Reader.Width, Reader.Height, channels);
  size_t used = QOI::HeaderSize;
  QOI::TEncoder encoder(channels);
  for (int32_t y = 0; y < Reader.Height; y += bandRows) {
    PollCancel();
    const int32_t n = std::min(bandRows, Reader.Height - y);
    Reader.ReadRows(band.data(), n);
    const uint8_t* pixels = band.data();
    if (info.HasGrayChannel) {
      TImageData rows;
      rows.Width = Reader.Width;
      rows.Height = n;
      rows.Format = Reader.Format;
      rows.Size = int32_t(n * rowBytes);
      rows.Bits = band.data();
      ConvertImageRows(rows, 0, n, target, colour.data());
      pixels = colour.data();
    } else if (Reader.RedFirst) {
      SwapRedBlue8(band.data(), int64_t(n) * rowBytes, channels);
    }
    used += encoder.Encode(pixels, int64_t(n) * Reader.Width, out.data() + used);
    write(used);
    used = 0;
  }
  used += encoder.Finish(out.data());
  std::memcpy(out.data() + used, EndMarker, QOI::EndMarkerSize);
  write(used + QOI::EndMarkerSize);
  return true;
}

}  // namespace Imaging
