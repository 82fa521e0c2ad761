// Whole-buffer deflate and inflate through libdeflate; the spare cores.
#include "ImagingDeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Imaging.h"

namespace Imaging {

// ---------------------------------------------------------------------------
// Cores
// ---------------------------------------------------------------------------

namespace {

int32_t CoreCount() {
  static const int32_t cores = int32_t(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  return cores;
}

std::atomic<int32_t>& Spare() {
  static std::atomic<int32_t> spare{CoreCount()};
  return spare;
}

// Cores held by this thread (a codec that finds none holds one itself while
// it borrows others).
thread_local int32_t HeldHere = 0;

}  // namespace

TBusyCore::TBusyCore() {
  Spare().fetch_sub(1);
  ++HeldHere;
}

TBusyCore::~TBusyCore() {
  --HeldHere;
  Spare().fetch_add(1);
}

int32_t TakeSpareCores(int32_t Wanted) {
  std::atomic<int32_t>& spare = Spare();
  int32_t now = spare.load();
  for (;;) {
    const int32_t take = std::clamp(now, 0, std::max(Wanted, 0));
    if (take == 0) return 0;
    if (spare.compare_exchange_weak(now, now - take)) return take;
  }
}

void ReturnSpareCores(int32_t Count) {
  if (Count > 0) Spare().fetch_add(Count);
}

int32_t SpareCores() { return Spare().load(); }

// ---------------------------------------------------------------------------
// Walking a raw deflate stream to its final block
// ---------------------------------------------------------------------------

namespace {

// Reads the stream least significant bit first; past its end it reads zeros
// (the caller checks the position).
class TBitReader {
public:
  TBitReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  // At least 57 bits from the position on.
  uint64_t Peek() const {
    const size_t byte = Pos >> 3;
    uint64_t v = 0;
    if (std::endian::native == std::endian::little && byte + 8 <= FSize) {
      std::memcpy(&v, FData + byte, 8);
    } else {
      for (size_t i = 0; i < 8 && byte + i < FSize; ++i) v |= uint64_t(FData[byte + i]) << (8 * i);
    }
    return v >> (Pos & 7);
  }
  uint32_t Take(int Bits) {
    const uint32_t v = uint32_t(Peek() & ((uint64_t(1) << Bits) - 1));
    Pos += size_t(Bits);
    return v;
  }
  bool Past() const { return Pos > FSize * 8; }
  size_t Pos = 0;

private:
  const uint8_t* FData;
  size_t FSize;
};

// A canonical Huffman code as a table indexed by the next Bits bits of the
// stream: symbol << 4 | code length, or Invalid for bits no code starts.
class THuffman {
public:
  static constexpr uint16_t Invalid = 0xFFFF;
  // False when the lengths over-subscribe the code.
  bool Build(const uint8_t* Lengths, size_t Count) {
    int counts[16] = {};
    int longest = 0;
    for (size_t i = 0; i < Count; ++i) {
      if (Lengths[i] > 15) return false;
      ++counts[Lengths[i]];
      longest = std::max<int>(longest, Lengths[i]);
    }
    FBits = longest;
    FTable.clear();
    if (longest == 0) return true;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = (left << 1) - counts[len];
      if (left < 0) return false;
    }
    uint32_t next[16] = {};
    uint32_t code = 0;
    counts[0] = 0;
    for (int len = 1; len <= 15; ++len) {
      code = (code + uint32_t(counts[len - 1])) << 1;
      next[len] = code;
    }
    FTable.assign(size_t(1) << longest, Invalid);
    for (size_t s = 0; s < Count; ++s) {
      const int len = Lengths[s];
      if (len == 0) continue;
      uint32_t c = next[len]++, reversed = 0;
      for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      const uint16_t entry = uint16_t(s << 4 | size_t(len));
      for (size_t r = reversed; r < FTable.size(); r += size_t(1) << len) FTable[r] = entry;
    }
    return true;
  }
  // The next symbol, or -1 when no code matches.
  int Decode(TBitReader& Bits) const {
    if (FBits == 0) return -1;
    const uint16_t e = FTable[size_t(Bits.Peek() & ((uint64_t(1) << FBits) - 1))];
    if (e == Invalid) return -1;
    Bits.Pos += e & 15u;
    return e >> 4;
  }

private:
  std::vector<uint16_t> FTable;
  int FBits = 0;
};

const uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline int DistanceExtra(int Symbol) { return Symbol < 4 ? 0 : Symbol / 2 - 1; }
const uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Skips the symbols of a Huffman block up to its end of block.
bool SkipSymbols(TBitReader& Bits, const THuffman& Literals, const THuffman& Distances) {
  for (;;) {
    if (Bits.Past()) return false;
    const int s = Literals.Decode(Bits);
    if (s < 0) return false;
    if (s < 256) continue;
    if (s == 256) return true;
    if (s > 285) return false;
    Bits.Pos += LengthExtra[s - 257];
    const int d = Distances.Decode(Bits);
    if (d < 0 || d > 29) return false;
    Bits.Pos += size_t(DistanceExtra(d));
  }
}

// Finds the header of the final block and the bit where that block ends.
bool FindFinalBlock(const uint8_t* Data, size_t Size, size_t& FinalHeader, size_t& End) {
  TBitReader bits(Data, Size);
  THuffman literals, distances;
  for (;;) {
    const size_t header = bits.Pos;
    const bool final = bits.Take(1) != 0;
    const uint32_t type = bits.Take(2);
    if (type == 0) {
      bits.Pos = (bits.Pos + 7) & ~size_t(7);
      const size_t byte = bits.Pos >> 3;
      if (byte + 4 > Size) return false;
      const uint32_t len = Data[byte] | uint32_t(Data[byte + 1]) << 8;
      const uint32_t nlen = Data[byte + 2] | uint32_t(Data[byte + 3]) << 8;
      if (len != (~nlen & 0xFFFFu)) return false;
      bits.Pos += 32 + size_t(len) * 8;
    } else if (type == 1) {
      uint8_t lengths[288 + 32];
      std::fill(lengths, lengths + 144, 8);
      std::fill(lengths + 144, lengths + 256, 9);
      std::fill(lengths + 256, lengths + 280, 7);
      std::fill(lengths + 280, lengths + 288, 8);
      std::fill(lengths + 288, lengths + 320, 5);
      if (!literals.Build(lengths, 288) || !distances.Build(lengths + 288, 32)) return false;
      if (!SkipSymbols(bits, literals, distances)) return false;
    } else if (type == 2) {
      const size_t hlit = bits.Take(5) + 257, hdist = bits.Take(5) + 1, hclen = bits.Take(4) + 4;
      if (hlit > 286 || hdist > 30) return false;
      uint8_t clLengths[19] = {};
      for (size_t i = 0; i < hclen; ++i) clLengths[CodeLengthOrder[i]] = uint8_t(bits.Take(3));
      THuffman codeLengths;
      if (!codeLengths.Build(clLengths, 19)) return false;
      uint8_t lengths[286 + 30] = {};
      const size_t total = hlit + hdist;
      for (size_t i = 0; i < total;) {
        if (bits.Past()) return false;
        const int s = codeLengths.Decode(bits);
        if (s < 0) return false;
        if (s < 16) {
          lengths[i++] = uint8_t(s);
          continue;
        }
        size_t repeat;
        uint8_t value = 0;
        if (s == 16) {
          if (i == 0) return false;
          value = lengths[i - 1];
          repeat = 3 + bits.Take(2);
        } else {
          repeat = s == 17 ? 3 + bits.Take(3) : 11 + bits.Take(7);
        }
        if (i + repeat > total) return false;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
      }
      if (lengths[256] == 0) return false;
      if (!literals.Build(lengths, hlit) || !distances.Build(lengths + hlit, hdist)) return false;
      if (!SkipSymbols(bits, literals, distances)) return false;
    } else {
      return false;
    }
    if (bits.Past()) return false;
    if (final) {
      FinalHeader = header;
      End = bits.Pos;
      return (End + 7) / 8 == Size;
    }
  }
}

}  // namespace

bool MakeDeflateJoinable(std::vector<uint8_t>& Stream) {
  size_t header = 0, end = 0;
  if (!FindFinalBlock(Stream.data(), Stream.size(), header, end)) return false;
  Stream[header >> 3] &= uint8_t(~(1u << (header & 7)));
  // An empty stored block from the next bit on: three zero header bits, zero
  // bits up to the byte boundary, then length 0 and its complement.
  const size_t used = end & 7;  // bits of the last byte in use; 0: all of it
  if (used != 0) Stream.back() &= uint8_t((1u << used) - 1);
  if (used == 0 || used > 5) Stream.push_back(0);
  Stream.insert(Stream.end(), {0x00, 0x00, 0xFF, 0xFF});
  return true;
}

void ZlibHeader(int32_t Level, uint8_t Header[2]) {
  const uint32_t flags = Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
  uint32_t h = (0x78u << 8) | (flags << 6);
  h += 31 - h % 31;
  Header[0] = uint8_t(h >> 8);
  Header[1] = uint8_t(h);
}

// ---------------------------------------------------------------------------
// Deflating pieces
// ---------------------------------------------------------------------------

namespace {

struct TCompressorDeleter {
  void operator()(libdeflate_compressor* C) const { libdeflate_free_compressor(C); }
};
using TCompressor = std::unique_ptr<libdeflate_compressor, TCompressorDeleter>;

TCompressor NewCompressor(int32_t Level) {
  TCompressor c(libdeflate_alloc_compressor(Level));
  if (!c) throw std::bad_alloc();
  return c;
}

// Raw deflate with zlib ending in a sync flush: what a piece becomes in the
// (never expected) case that libdeflate's stream cannot be made joinable.
std::vector<uint8_t> SyncFlushedWithZlib(int32_t Level, const std::vector<uint8_t>& In) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (deflateInit2(&z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::vector<uint8_t> out(deflateBound(&z, uLong(In.size())) + 16);
  z.next_in = const_cast<Bytef*>(In.data());
  z.avail_in = uInt(In.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int ret = deflate(&z, Z_SYNC_FLUSH);
  const size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (ret != Z_OK || z.avail_in != 0) RaiseImagingError("zlib: %s", zError(ret));
  out.resize(produced);
  return out;
}

struct TPiece {
  std::vector<uint8_t> Data;
  size_t RawSize = 0;
  uint32_t Adler = 1;
  bool Done = false;
};

void CompressPiece(libdeflate_compressor* C, int32_t Level, const std::vector<uint8_t>& Raw, bool Last, TPiece& Piece) {
  Piece.RawSize = Raw.size();
  Piece.Adler = libdeflate_adler32(1, Raw.data(), Raw.size());
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(C, Raw.size()) + 8);
  const size_t n = libdeflate_deflate_compress(C, Raw.data(), Raw.size(), out.data(), out.size());
  if (n == 0) RaiseImagingError("Deflate: the output does not fit its bound.");
  out.resize(n);
  if (!Last && !MakeDeflateJoinable(out)) out = SyncFlushedWithZlib(Level, Raw);
  Piece.Data = std::move(out);
}

// The pieces of one stream and the threads that deflate them.
class TPieceRun {
public:
  TPieceRun(int32_t Level, size_t Count, const TPieceSource& Source)
      : FLevel(Level), FSource(Source), FPieces(Count), FCancel(CancelFlag()) {}
  ~TPieceRun() { Stop(); }

  // Borrows a spare core for another thread while more than one piece is
  // left and fewer threads than cores work (cores may come free at any time,
  // so this is tried before every piece).
  void BorrowCores() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FPieces.size() - FNext < 2 || FThreads.size() + 1 >= size_t(CoreCount())) return;
    }
    if (TakeSpareCores(1) != 1) return;
    ++FBorrowed;
    try {
      FThreads.emplace_back([this] { Work(); });
    } catch (...) {
      // A thread that cannot start: the pieces are deflated here.
    }
  }

  // Deflates pieces here until none is left to take, then waits for the
  // rest; pieces are handed to Out in order as they are ready.
  void Run(const TDeflateOutput& Out) {
    TCompressor compressor = NewCompressor(FLevel);
    std::vector<uint8_t> raw;
    size_t written = 0;
    auto writeReady = [&] {
      for (;;) {
        std::vector<uint8_t> data;
        {
          std::lock_guard<std::mutex> lock(FLock);
          if (FFailure) std::rethrow_exception(FFailure);
          if (written >= FPieces.size() || !FPieces[written].Done) return;
          data = std::move(FPieces[written].Data);
        }
        Out(data.data(), data.size());
        ++written;
      }
    };
    for (;;) {
      PollCancel();
      BorrowCores();
      size_t index;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (FFailure) std::rethrow_exception(FFailure);
        if (FNext >= FPieces.size()) break;
        index = FNext++;
      }
      DeflateOne(compressor.get(), raw, index);
      writeReady();
    }
    while (written < FPieces.size()) {
      {
        std::unique_lock<std::mutex> lock(FLock);
        FReady.wait_for(lock, std::chrono::milliseconds(10));
      }
      PollCancel();
      writeReady();
    }
  }

  // The Adler-32 of everything deflated.
  uint32_t Adler() const {
    uLong a = 1;
    for (const TPiece& p : FPieces) a = adler32_combine(a, p.Adler, z_off_t(p.RawSize));
    return uint32_t(a);
  }

private:
  void DeflateOne(libdeflate_compressor* C, std::vector<uint8_t>& Raw, size_t Index) {
    FSource(Index, Raw);
    TPiece piece;
    CompressPiece(C, FLevel, Raw, Index + 1 == FPieces.size(), piece);
    std::lock_guard<std::mutex> lock(FLock);
    FPieces[Index].Data = std::move(piece.Data);
    FPieces[Index].RawSize = piece.RawSize;
    FPieces[Index].Adler = piece.Adler;
    FPieces[Index].Done = true;
    FReady.notify_all();
  }

  // A borrowed core: takes pieces until none is left, a cancel or a failure.
  void Work() {
    try {
      TCompressor compressor = NewCompressor(FLevel);
      std::vector<uint8_t> raw;
      for (;;) {
        size_t index;
        {
          std::lock_guard<std::mutex> lock(FLock);
          if (FStopping || FFailure || FNext >= FPieces.size()) return;
          if (FCancel && FCancel->load(std::memory_order_relaxed)) return;
          index = FNext++;
        }
        DeflateOne(compressor.get(), raw, index);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(FLock);
      if (!FFailure) FFailure = std::current_exception();
      FReady.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStopping = true;
    }
    for (std::thread& t : FThreads) t.join();
    FThreads.clear();
    ReturnSpareCores(FBorrowed);
    FBorrowed = 0;
  }

  const int32_t FLevel;
  const TPieceSource& FSource;
  std::vector<TPiece> FPieces;
  const std::atomic<bool>* FCancel;
  std::mutex FLock;
  std::condition_variable FReady;
  size_t FNext = 0;
  bool FStopping = false;
  std::exception_ptr FFailure;
  std::vector<std::thread> FThreads;
  int32_t FBorrowed = 0;
};

}  // namespace

void DeflatePieces(int32_t Level, size_t Count, const TPieceSource& Source, const TDeflateOutput& Out) {
  Level = std::clamp(Level, 1, 9);
  // A thread that holds no core (outside a conversion run) counts its own.
  std::optional<TBusyCore> own;
  if (HeldHere == 0) own.emplace();
  uint8_t header[2];
  ZlibHeader(Level, header);
  Out(header, 2);
  if (Count == 0) Count = 1;
  TPieceRun run(Level, Count, Source);
  run.Run(Out);
  const uint32_t adler = run.Adler();
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  Out(trailer, 4);
}

// ---------------------------------------------------------------------------
// Inflating
// ---------------------------------------------------------------------------

bool InflateExactly(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize) {
  struct TDeleter {
    void operator()(libdeflate_decompressor* D) const { libdeflate_free_decompressor(D); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, TDeleter> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return false;
  size_t used = 0, produced = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(decompressor.get(), In, InSize, Out, OutSize, &used, &produced);
  return r == LIBDEFLATE_SUCCESS && used == InSize && produced == OutSize;
}

}  // namespace Imaging
