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
#include <deque>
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

TBorrowedCores::TBorrowedCores(int32_t MostThreads) {
  if (HeldHere == 0) {
    FOwn = true;
    Spare().fetch_sub(1);
    ++HeldHere;
  }
  FBorrowed = TakeSpareCores(MostThreads - 1);
}

TBorrowedCores::~TBorrowedCores() {
  ReturnSpareCores(FBorrowed);
  if (FOwn) {
    --HeldHere;
    Spare().fetch_add(1);
  }
}

// ---------------------------------------------------------------------------
// Walking a raw deflate stream to its final block
// ---------------------------------------------------------------------------

namespace {

// Reads the stream least significant bit first through a 64-bit buffer
// (at least 56 bits after Refill); past its end it reads zeros, which the
// caller notices by Position.
class TBitReader {
public:
  TBitReader(const uint8_t* Data, size_t Size) : FBegin(Data), FP(Data), FEnd(Data + Size) {}
  // Refills from whole bytes of the stream; false near its end, where
  // RefillSlow must be used.
  bool RefillFast() {
    if (FEnd - FP < 8) return false;
    uint64_t v;
    std::memcpy(&v, FP, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    Buf |= v << Count;
    FP += (63 - Count) >> 3;
    Count |= 56;
    return true;
  }
  void RefillSlow() {
    while (Count <= 56) {
      if (FP < FEnd)
        Buf |= uint64_t(*FP++) << Count;
      else
        ++FOverrun;
      Count += 8;
    }
  }
  void Refill() {
    if (!RefillFast()) RefillSlow();
  }
  void Drop(unsigned Bits) {
    Buf >>= Bits;
    Count -= Bits;
  }
  uint32_t Take(unsigned Bits) {
    Refill();
    const uint32_t v = uint32_t(Buf & ((uint64_t(1) << Bits) - 1));
    Drop(Bits);
    return v;
  }
  // Bits consumed so far.
  size_t Position() const { return size_t(FP - FBegin + FOverrun) * 8 - Count; }
  bool Past() const { return Position() > size_t(FEnd - FBegin) * 8; }
  // Goes on at byte Byte of the stream.
  void SeekByte(size_t Byte) {
    FP = FBegin + Byte;
    FOverrun = 0;
    Buf = 0;
    Count = 0;
  }

  uint64_t Buf = 0;
  unsigned Count = 0;

private:
  const uint8_t* FBegin;
  const uint8_t* FP;
  const uint8_t* FEnd;
  size_t FOverrun = 0;
};

// A canonical Huffman code as a table indexed by the next bits of the
// stream (as many as the longest code has): symbol << 4 | code length, or
// Invalid for bits no code starts. A small table for the first FastBits bits
// (which stays in the cache) answers for the short codes that make up most
// of a stream.
class THuffman {
public:
  static constexpr uint16_t Invalid = 0xFFFF;
  static constexpr uint16_t Long = 0xFFFE;
  static constexpr int FastBits = 10;
  // False when the lengths over-subscribe the code.
  bool Build(const uint8_t* Lengths, size_t Count) {
    int counts[16] = {};
    int longest = 0;
    for (size_t i = 0; i < Count; ++i) {
      if (Lengths[i] > 15) return false;
      ++counts[Lengths[i]];
      longest = std::max<int>(longest, Lengths[i]);
    }
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = (left << 1) - counts[len];
      if (left < 0) return false;
    }
    // A code without codes reads as one that matches nothing.
    FMask = (uint64_t(1) << std::max(longest, 1)) - 1;
    FTable.assign(size_t(FMask) + 1, Invalid);
    uint32_t next[16] = {};
    uint32_t code = 0;
    counts[0] = 0;
    for (int len = 1; len <= 15; ++len) {
      code = (code + uint32_t(counts[len - 1])) << 1;
      next[len] = code;
    }
    for (size_t s = 0; s < Count; ++s) {
      const int len = Lengths[s];
      if (len == 0) continue;
      uint32_t c = next[len]++, reversed = 0;
      for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      const uint16_t entry = uint16_t(s << 4 | size_t(len));
      for (size_t r = reversed; r < FTable.size(); r += size_t(1) << len) FTable[r] = entry;
    }
    const size_t fast = std::min<size_t>(FTable.size(), size_t(1) << FastBits);
    FFastMask = fast - 1;
    for (size_t i = 0; i < fast; ++i) {
      const uint16_t e = FTable[i];
      FFast[i] = e != Invalid && (e & 15u) > FastBits ? Long : e;
    }
    // Entries of the small table whose code is longer than it can tell.
    for (size_t i = 0; i < FTable.size(); ++i)
      if (FTable[i] != Invalid && (FTable[i] & 15u) > FastBits) FFast[i & FFastMask] = Long;
    return true;
  }
  // The entry the next bits select (the reader holds at least 15 bits).
  uint16_t Lookup(const TBitReader& Bits) const {
    const uint16_t e = FFast[size_t(Bits.Buf & FFastMask)];
    return e != Long ? e : FTable[size_t(Bits.Buf & FMask)];
  }

private:
  std::vector<uint16_t> FTable;
  uint64_t FMask = 1;
  uint16_t FFast[size_t(1) << FastBits];
  uint64_t FFastMask = 0;
};

const uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Skips the symbols of a Huffman block up to its end of block. A refill
// gives the 48 bits a length and distance take at most.
bool SkipSymbols(TBitReader& Bits, const THuffman& Literals, const THuffman& Distances, size_t Limit) {
  for (;;) {
    // Only a refill near the end can read past it.
    if (!Bits.RefillFast()) {
      Bits.RefillSlow();
      if (Bits.Position() > Limit) return false;
    }
    // Up to three literals (15 bits at most each) from the bits in hand.
    uint16_t e;
    for (int k = 0;; ++k) {
      e = Literals.Lookup(Bits);
      if (e == THuffman::Invalid) return false;
      Bits.Drop(e & 15u);
      if ((e >> 4) >= 256 || k == 2) break;
    }
    const unsigned s = e >> 4;
    if (s < 256) continue;
    if (s == 256) return true;
    Bits.Refill();
    if (s > 285) return false;
    Bits.Drop(LengthExtra[s - 257]);
    e = Distances.Lookup(Bits);
    if (e == THuffman::Invalid || (e >> 4) > 29) return false;
    Bits.Drop(e & 15u);
    Bits.Drop(DistanceExtra[e >> 4]);
  }
}

// Finds the header of the final block and the bit where that block ends.
bool FindFinalBlock(const uint8_t* Data, size_t Size, size_t& FinalHeader, size_t& End) {
  TBitReader bits(Data, Size);
  const size_t limit = Size * 8;
  THuffman literals, distances;
  for (;;) {
    const size_t header = bits.Position();
    const bool final = bits.Take(1) != 0;
    const uint32_t type = bits.Take(2);
    if (type == 0) {
      const size_t byte = (bits.Position() + 7) / 8;
      if (byte + 4 > Size) return false;
      const uint32_t len = Data[byte] | uint32_t(Data[byte + 1]) << 8;
      const uint32_t nlen = Data[byte + 2] | uint32_t(Data[byte + 3]) << 8;
      if (len != (~nlen & 0xFFFFu) || byte + 4 + len > Size) return false;
      bits.SeekByte(byte + 4 + len);
    } else if (type == 1) {
      uint8_t lengths[288 + 32];
      std::fill(lengths, lengths + 144, 8);
      std::fill(lengths + 144, lengths + 256, 9);
      std::fill(lengths + 256, lengths + 280, 7);
      std::fill(lengths + 280, lengths + 288, 8);
      std::fill(lengths + 288, lengths + 320, 5);
      if (!literals.Build(lengths, 288) || !distances.Build(lengths + 288, 32)) return false;
      if (!SkipSymbols(bits, literals, distances, limit)) return false;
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
        bits.Refill();
        if (bits.Past()) return false;
        const uint16_t e = codeLengths.Lookup(bits);
        if (e == THuffman::Invalid) return false;
        bits.Drop(e & 15u);
        const unsigned s = e >> 4;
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
      if (!SkipSymbols(bits, literals, distances, limit)) return false;
    } else {
      return false;
    }
    if (bits.Past()) return false;
    if (final) {
      FinalHeader = header;
      End = bits.Position();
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

// A piece as part of one stream (Separate false; Last: the stream's last
// piece) or as a zlib stream of its own.
// Scratch is the thread's output block, kept from piece to piece.
void CompressPiece(libdeflate_compressor* C, int32_t Level, const std::vector<uint8_t>& Raw, bool Last,
                   bool Separate, TPiece& Piece, std::unique_ptr<uint8_t[]>& Scratch, size_t& ScratchSize) {
  Piece.RawSize = Raw.size();
  const size_t bound = (Separate ? libdeflate_zlib_compress_bound(C, Raw.size())
                                 : libdeflate_deflate_compress_bound(C, Raw.size())) + 8;
  if (ScratchSize < bound) {
    Scratch.reset();
    Scratch.reset(new uint8_t[bound]);
    ScratchSize = bound;
  }
  const size_t n = Separate ? libdeflate_zlib_compress(C, Raw.data(), Raw.size(), Scratch.get(), ScratchSize)
                            : libdeflate_deflate_compress(C, Raw.data(), Raw.size(), Scratch.get(), ScratchSize);
  if (n == 0) RaiseImagingError("Deflate: the output does not fit its bound.");
  // Room for the empty stored block that makes the piece joinable.
  Piece.Data.reserve(n + 5);
  Piece.Data.assign(Scratch.get(), Scratch.get() + n);
  if (Separate) return;
  Piece.Adler = libdeflate_adler32(1, Raw.data(), Raw.size());
  if (!Last && !MakeDeflateJoinable(Piece.Data)) Piece.Data = SyncFlushedWithZlib(Level, Raw);
}

// The pieces of one stream and the threads that deflate them.
class TPieceRun {
public:
  TPieceRun(int32_t Level, size_t Count, const TPieceSource& Source, bool Separate)
      : FLevel(Level), FSeparate(Separate), FSource(Source), FPieces(Count), FCancel(CancelFlag()) {}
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
  void Run(const TPieceOutput& Out) {
    TWorkspace work{NewCompressor(FLevel)};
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
        Out(written, data.data(), data.size());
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
      DeflateOne(work, index);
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
  // What one thread keeps from piece to piece.
  struct TWorkspace {
    TCompressor Compressor;
    std::vector<uint8_t> Raw;
    std::unique_ptr<uint8_t[]> Scratch;
    size_t ScratchSize = 0;
  };

  void DeflateOne(TWorkspace& W, size_t Index) {
    FSource(Index, W.Raw);
    TPiece piece;
    CompressPiece(W.Compressor.get(), FLevel, W.Raw, Index + 1 == FPieces.size(), FSeparate, piece, W.Scratch,
                  W.ScratchSize);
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
      TWorkspace work{NewCompressor(FLevel)};
      for (;;) {
        size_t index;
        {
          std::lock_guard<std::mutex> lock(FLock);
          if (FStopping || FFailure || FNext >= FPieces.size()) return;
          if (FCancel && FCancel->load(std::memory_order_relaxed)) return;
          index = FNext++;
        }
        DeflateOne(work, index);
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
  const bool FSeparate;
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
  TPieceRun run(Level, Count, Source, false);
  run.Run([&](size_t, const uint8_t* P, size_t N) { Out(P, N); });
  const uint32_t adler = run.Adler();
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  Out(trailer, 4);
}

void DeflateSeparatePieces(int32_t Level, size_t Count, const TPieceSource& Source, const TPieceOutput& Out) {
  Level = std::clamp(Level, 1, 9);
  if (Count == 0) return;
  std::optional<TBusyCore> own;
  if (HeldHere == 0) own.emplace();
  TPieceRun run(Level, Count, Source, true);
  run.Run(Out);
}

// ---------------------------------------------------------------------------
// Pieces handed over by the caller
// ---------------------------------------------------------------------------

struct TPieceDeflater::TState {
  struct TWorkspace {
    TCompressor Compressor;
    std::unique_ptr<uint8_t[]> Scratch{};
    size_t ScratchSize = 0;
  };

  TState(int32_t Level, size_t Count, TDeflateOutput Out)
      : Level(std::clamp(Level, 1, 9)), Pieces(std::max<size_t>(Count, 1)), Raw(Pieces.size()),
        Out(std::move(Out)), Here{NewCompressor(this->Level)} {}

  ~TState() {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Stopping = true;
    }
    Waiting.notify_all();
    for (std::thread& t : Threads) t.join();
    ReturnSpareCores(Borrowed);
  }

  // Deflates piece Index from Data (taken) with W's compressor; Data's
  // buffer is kept for a later piece.
  void DeflateOne(TWorkspace& W, size_t Index, std::vector<uint8_t>& Data) {
    TPiece piece;
    CompressPiece(W.Compressor.get(), Level, Data, Index + 1 == Pieces.size(), false, piece, W.Scratch,
                  W.ScratchSize);
    std::lock_guard<std::mutex> lock(Lock);
    Pieces[Index].Data = std::move(piece.Data);
    Pieces[Index].RawSize = piece.RawSize;
    Pieces[Index].Adler = piece.Adler;
    Pieces[Index].Done = true;
    if (Free.size() < 2) Free.push_back(std::move(Data));
    Ready.notify_all();
  }

  // The oldest piece nobody deflates yet, if any (under Lock).
  bool TakeWaiting(size_t& Index, std::vector<uint8_t>& Data) {
    if (Queue.empty()) return false;
    Index = Queue.front();
    Queue.pop_front();
    Data = std::move(Raw[Index]);
    return true;
  }

  // A borrowed core: deflates waiting pieces until it is stopped.
  void Work() {
    try {
      TWorkspace work{NewCompressor(Level)};
      std::vector<uint8_t> data;
      for (;;) {
        size_t index;
        {
          std::unique_lock<std::mutex> lock(Lock);
          Waiting.wait(lock, [&] { return Stopping || Failure || !Queue.empty(); });
          if (Stopping || Failure || !TakeWaiting(index, data)) return;
        }
        DeflateOne(work, index, data);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(Lock);
      if (!Failure) Failure = std::current_exception();
      Ready.notify_all();
    }
  }

  // One more core while pieces wait and fewer threads than cores work.
  void BorrowCore() {
    if (Threads.size() + 1 >= size_t(CoreCount()) || TakeSpareCores(1) != 1) return;
    ++Borrowed;
    try {
      Threads.emplace_back([this] { Work(); });
    } catch (...) {
      // A thread that cannot start: the pieces are deflated here.
    }
  }

  // Hands the finished pieces over in order.
  void WriteReady() {
    for (;;) {
      std::vector<uint8_t> data;
      {
        std::lock_guard<std::mutex> lock(Lock);
        if (Failure) std::rethrow_exception(Failure);
        if (Written >= Pieces.size() || !Pieces[Written].Done) return;
        data = std::move(Pieces[Written].Data);
      }
      Out(data.data(), data.size());
      ++Written;
    }
  }

  const int32_t Level;
  std::vector<TPiece> Pieces;
  std::vector<std::vector<uint8_t>> Raw;  // the bytes of pieces not yet taken
  std::deque<size_t> Queue;               // pieces added and not yet taken
  std::vector<std::vector<uint8_t>> Free;  // buffers for the caller to fill again
  TDeflateOutput Out;
  TWorkspace Here;
  size_t Added = 0, Written = 0;
  std::mutex Lock;
  std::condition_variable Waiting, Ready;
  bool Stopping = false;
  std::exception_ptr Failure;
  std::vector<std::thread> Threads;
  int32_t Borrowed = 0;
  std::optional<TBusyCore> Own;
};

TPieceDeflater::TPieceDeflater(int32_t Level, size_t Count, TDeflateOutput Out)
    : FState(std::make_unique<TState>(Level, Count, std::move(Out))) {
  // A thread that holds no core (outside a conversion run) counts its own.
  if (HeldHere == 0) FState->Own.emplace();
  uint8_t header[2];
  ZlibHeader(FState->Level, header);
  FState->Out(header, 2);
}

TPieceDeflater::~TPieceDeflater() = default;

void TPieceDeflater::Add(std::vector<uint8_t>& Raw) {
  TState& s = *FState;
  PollCancel();
  IMAGING_ASSERT(s.Added < s.Pieces.size());
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    if (s.Failure) std::rethrow_exception(s.Failure);
    const size_t index = s.Added++;
    s.Raw[index] = std::move(Raw);
    s.Queue.push_back(index);
    Raw.clear();
    if (!s.Free.empty()) {
      Raw = std::move(s.Free.back());
      s.Free.pop_back();
    }
  }
  s.Waiting.notify_one();
  if (s.Added < s.Pieces.size()) s.BorrowCore();
  // More pieces waiting than the borrowed cores can start on: the oldest is
  // deflated here, which also bounds the memory held.
  for (;;) {
    size_t index;
    std::vector<uint8_t> data;
    {
      std::lock_guard<std::mutex> lock(s.Lock);
      if (s.Queue.size() <= s.Threads.size() || !s.TakeWaiting(index, data)) break;
    }
    s.DeflateOne(s.Here, index, data);
    s.WriteReady();
  }
  s.WriteReady();
}

void TPieceDeflater::Finish() {
  TState& s = *FState;
  IMAGING_ASSERT(s.Added == s.Pieces.size() || (s.Added == 0 && s.Pieces.size() == 1));
  if (s.Added == 0) {
    std::vector<uint8_t> empty;
    Add(empty);
  }
  while (s.Written < s.Pieces.size()) {
    PollCancel();
    size_t index;
    std::vector<uint8_t> data;
    bool taken;
    {
      std::unique_lock<std::mutex> lock(s.Lock);
      if (s.Failure) std::rethrow_exception(s.Failure);
      taken = s.TakeWaiting(index, data);
      if (!taken && !s.Pieces[s.Written].Done) s.Ready.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (taken) s.DeflateOne(s.Here, index, data);
    s.WriteReady();
  }
  uLong adler = 1;
  for (const TPiece& p : s.Pieces) adler = adler32_combine(adler, p.Adler, z_off_t(p.RawSize));
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  s.Out(trailer, 4);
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
