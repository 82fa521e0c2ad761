// Whole-buffer deflate and inflate through libdeflate, and the cores a
// codec may borrow.
//
// A zlib stream is deflated in independent pieces of fixed size (each piece
// a raw deflate stream whose last block is turned into a non-final one and
// ended at a byte boundary, as a sync flush ends it), joined behind one zlib
// header and closed with the Adler-32 of all pieces combined. The pieces are
// deflated on the calling thread and on the cores nobody else uses, so one
// large image uses every idle core; the bytes written never depend on how
// many cores took part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Imaging {

// A thread that converts holds one core for as long as the object lives; the
// cores nobody holds are the spare ones a codec may borrow.
class TBusyCore {
public:
  TBusyCore();
  ~TBusyCore();
  TBusyCore(const TBusyCore&) = delete;
  TBusyCore& operator=(const TBusyCore&) = delete;
};
// Takes up to Wanted spare cores (none when every core is held) and returns
// how many it took; they are given back with ReturnSpareCores.
int32_t TakeSpareCores(int32_t Wanted);
void ReturnSpareCores(int32_t Count);
// Spare cores borrowed for as long as the object lives (a thread that holds
// no core counts its own first); Threads() is the thread itself and them.
class TBorrowedCores {
public:
  explicit TBorrowedCores(int32_t MostThreads);
  ~TBorrowedCores();
  TBorrowedCores(const TBorrowedCores&) = delete;
  TBorrowedCores& operator=(const TBorrowedCores&) = delete;
  int32_t Threads() const { return 1 + FBorrowed; }

private:
  int32_t FBorrowed = 0;
  bool FOwn = false;
};
// Cores nobody holds at the moment (negative when more threads convert than
// there are cores).
int32_t SpareCores();

using TDeflateOutput = std::function<void(const uint8_t*, size_t)>;
// Puts the bytes of piece Index in Data (replacing what it held). Called once
// for every piece, on the calling thread or on a borrowed core, so it must
// only read shared state.
using TPieceSource = std::function<void(size_t Index, std::vector<uint8_t>& Data)>;

// Deflates Count pieces at Level (1 to 9) into one zlib stream handed to Out
// in order, piece by piece, on the calling thread. A cancel (PollCancel) ends
// it between pieces; a failure of Source or Out is raised here once every
// borrowed core has stopped.
void DeflatePieces(int32_t Level, size_t Count, const TPieceSource& Source, const TDeflateOutput& Out);

// Deflates Count pieces at Level (1 to 9) handed over one after another by
// the caller (Add) into one zlib stream, the bytes DeflatePieces gives for
// the same pieces. Each piece is deflated on a spare core while the caller
// prepares the next, or on the calling thread when no core is free or more
// pieces wait than the borrowed cores can take; so at most a few pieces are
// held at once. Out is called on the calling thread only, in order. A
// cancel (PollCancel) ends it between pieces; a failure of a borrowed core
// is raised in the caller's next Add or Finish.
class TPieceDeflater {
public:
  TPieceDeflater(int32_t Level, size_t Count, TDeflateOutput Out);
  ~TPieceDeflater();
  TPieceDeflater(const TPieceDeflater&) = delete;
  TPieceDeflater& operator=(const TPieceDeflater&) = delete;
  // Takes the bytes of the next piece; Raw comes back as a buffer (of no
  // particular contents) to fill with the piece after it.
  void Add(std::vector<uint8_t>& Raw);
  // After the last piece: deflates or waits for what is left and ends the
  // stream.
  void Finish();

private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// Deflates Count pieces at Level (1 to 9) into a zlib stream each, handed to
// Out(Index, Data, Size) in order on the calling thread; otherwise as
// DeflatePieces.
using TPieceOutput = std::function<void(size_t Index, const uint8_t* Data, size_t Size)>;
void DeflateSeparatePieces(int32_t Level, size_t Count, const TPieceSource& Source, const TPieceOutput& Out);

// The zlib header zlib writes for Level (1 to 9).
void ZlibHeader(int32_t Level, uint8_t Header[2]);

// Makes a complete raw deflate stream joinable: its final block becomes a
// non-final one, followed by an empty stored block that ends it at a byte
// boundary. False (Stream unchanged) when Stream is not exactly one complete
// deflate stream.
bool MakeDeflateJoinable(std::vector<uint8_t>& Stream);

// Inflates the zlib stream In into exactly OutSize bytes at Out. True only
// when the stream is whole and sound, uses all of In and inflates to exactly
// OutSize bytes; anything else (also damage) is left to the caller, which
// inflates it again the slow way to learn what went wrong.
bool InflateExactly(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize);

}  // namespace Imaging
