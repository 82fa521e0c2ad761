// Deflating in pieces joined into one zlib stream, making a raw deflate
// stream joinable, inflating whole, and the spare cores.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Imaging.h"
#include "ImagingDeflate.h"

using namespace Imaging;

namespace {

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& Z, size_t Expected, int WindowBits = 15) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(inflateInit2(&zs, WindowBits), Z_OK);
  std::vector<uint8_t> out(Expected + 64);
  zs.next_in = const_cast<Bytef*>(Z.data());
  zs.avail_in = uInt(Z.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  const int ret = inflate(&zs, Z_FINISH);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the stream";
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

// Raw deflate with zlib (a complete stream ending in a final block).
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& In, int Level, int Strategy) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(deflateInit2(&zs, Level, Z_DEFLATED, -15, 8, Strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&zs, uLong(In.size())) + 16);
  zs.next_in = const_cast<Bytef*>(In.data());
  zs.avail_in = uInt(In.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

enum TKind { kZeros, kNoise, kGradient, kText };

std::vector<uint8_t> MakeData(TKind Kind, size_t Size, uint32_t Seed) {
  std::vector<uint8_t> d(Size);
  uint32_t s = Seed;
  for (size_t i = 0; i < Size; ++i) {
    s = s * 1103515245u + 12345u;
    switch (Kind) {
      case kZeros: d[i] = 0; break;
      case kNoise: d[i] = uint8_t(s >> 24); break;
      case kGradient: d[i] = uint8_t(i / 7 + ((s >> 28) & 3)); break;
      case kText: d[i] = "the quick brown fox jumps over the lazy dog "[(i * 7 + (s >> 30)) % 44]; break;
    }
  }
  return d;
}

// Data cut into pieces; the stream written by DeflatePieces.
struct TRun {
  std::vector<uint8_t> All;
  std::vector<size_t> Starts;  // first byte of each piece, and All.size()
  std::vector<uint8_t> Stream;
};

TRun DeflateRun(const std::vector<uint8_t>& Data, size_t Pieces, int Level) {
  TRun r;
  r.All = Data;
  for (size_t i = 0; i <= Pieces; ++i) r.Starts.push_back(Data.size() * i / Pieces);
  DeflatePieces(
      Level, Pieces,
      [&](size_t Index, std::vector<uint8_t>& Out) {
        Out.assign(Data.begin() + long(r.Starts[Index]), Data.begin() + long(r.Starts[Index + 1]));
      },
      [&](const uint8_t* P, size_t N) { r.Stream.insert(r.Stream.end(), P, P + N); });
  return r;
}

}  // namespace

TEST(DeflateTest, PiecesJoinIntoOneZlibStream) {
  struct TCase {
    TKind Kind;
    size_t Size;
    size_t Pieces;
  };
  const TCase cases[] = {{kNoise, 0, 1},         {kNoise, 1, 1},          {kZeros, 100000, 3},
                         {kNoise, 300000, 4},    {kGradient, 700000, 5},  {kText, 250000, 7},
                         {kGradient, 1000, 9},   {kNoise, 65536 * 3, 2},  {kText, 17, 4}};
  for (const TCase& c : cases)
    for (int level = 1; level <= 9; ++level) {
      const std::vector<uint8_t> data = MakeData(c.Kind, c.Size, uint32_t(level));
      const TRun r = DeflateRun(data, c.Pieces, level);
      const std::string label = "kind " + std::to_string(c.Kind) + " size " + std::to_string(c.Size) + " pieces " +
                                std::to_string(c.Pieces) + " level " + std::to_string(level);
      ASSERT_GE(r.Stream.size(), 6u) << label;
      // zlib's own header for the level, and the Adler-32 of all the data.
      uLongf bound = compressBound(1);
      std::vector<uint8_t> ref(bound);
      const uint8_t one = 0;
      ASSERT_EQ(compress2(ref.data(), &bound, &one, 1, level), Z_OK);
      EXPECT_EQ(r.Stream[0], ref[0]) << label;
      EXPECT_EQ(r.Stream[1], ref[1]) << label;
      const uint32_t adler = uint32_t(adler32(1, data.data(), uInt(data.size())));
      const size_t n = r.Stream.size();
      EXPECT_EQ(uint32_t(r.Stream[n - 4]) << 24 | uint32_t(r.Stream[n - 3]) << 16 | uint32_t(r.Stream[n - 2]) << 8 |
                    r.Stream[n - 1],
                adler)
          << label;
      EXPECT_EQ(Inflate(r.Stream, data.size()), data) << label;
      std::vector<uint8_t> exact(data.size());
      EXPECT_TRUE(InflateExactly(r.Stream.data(), r.Stream.size(), exact.data(), exact.size())) << label;
      EXPECT_EQ(exact, data) << label;
    }
}

// Deflates 3 MiB of gradient data in 6 pieces at level 6 while whatever spare cores exist are
// free, then repeats the run with fewer helpers; every run must give the same bytes.
TEST(DeflateTest, BytesDoNotDependOnTheCoresThatHelp) {
  const std::vector<uint8_t> data = MakeData(kGradient, 3 << 20, 5);
  const std::vector<uint8_t> free = DeflateRun(data, 6, 6).Stream;
  // Every core taken: the calling thread deflates every piece alone.
  const int32_t taken = TakeSpareCores(1 << 20);
  const std::vector<uint8_t> alone = DeflateRun(data, 6, 6).Stream;
  ReturnSpareCores(taken);
  EXPECT_EQ(alone, free);
  {
    // While this TBusyCore lives in the scope, the run inside must still write the bytes of the
    // free run.
    TBusyCore held;
    EXPECT_EQ(DeflateRun(data, 6, 6).Stream, free);
  }
}

// A piece that throws, an output that throws and a raised cancel flag must each end the run with
// the right error and give back every borrowed core.
TEST(DeflateTest, FailuresAndCancelEndTheRunAndReturnTheCores) {
  const std::vector<uint8_t> data = MakeData(kNoise, 1 << 20, 3);
  const int32_t spare = SpareCores();
  // The failing piece is the first, a middle one, or the last of the 8.
  for (size_t failing : {size_t(0), size_t(3), size_t(7)}) {
    std::atomic<int> calls{0};
    try {
      DeflatePieces(
          6, 8,
          [&](size_t Index, std::vector<uint8_t>& Out) {
            // calls is atomic, so the count stays exact if the callback runs on several threads.
            ++calls;
            if (Index == failing) throw EImagingError("piece " + std::to_string(Index) + " failed");
            Out.assign(data.begin(), data.begin() + 4096);
          },
          [](const uint8_t*, size_t) {});
      ADD_FAILURE() << "no exception for piece " << failing;
    } catch (const EImagingError& e) {
      EXPECT_EQ(std::string(e.what()), "piece " + std::to_string(failing) + " failed");
    }
    // A failed run must not ask for any piece more than once.
    EXPECT_LE(calls.load(), 8);
    EXPECT_EQ(SpareCores(), spare);
  }
  // A failing output.
  try {
    // Each piece is the whole 1 MiB. The output lets 2-byte writes through and throws on anything
    // longer, so the error comes from deflated data and not from the header.
    DeflatePieces(
        6, 4, [&](size_t, std::vector<uint8_t>& Out) { Out = data; },
        [](const uint8_t*, size_t N) {
          if (N > 2) throw EImagingError("disk full");
        });
    ADD_FAILURE() << "no exception from the output";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(SpareCores(), spare);
  // A cancel: nothing after the header is written.
  std::atomic<bool> cancel{true};
  // The cancel flag is raised before the run starts. The flag is cleared after the run so that
  // later runs are not cancelled.
  SetCancelFlag(&cancel);
  size_t written = 0;
  try {
    DeflatePieces(
        6, 4, [&](size_t, std::vector<uint8_t>& Out) { Out = data; },
        [&](const uint8_t*, size_t N) { written += N; });
    ADD_FAILURE() << "no cancel";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "Operation cancelled");
  }
  SetCancelFlag(nullptr);
  // Only the 2-byte zlib header may reach the output before the cancel is noticed.
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(SpareCores(), spare);
}

// Pieces handed over one at a time give the bytes of the same pieces pulled
// by DeflatePieces, whether spare cores help or not; a failing output and a
// cancel end it, and every borrowed core is given back.
TEST(DeflateTest, PiecesAddedByTheCallerGiveThePulledPiecesBytes) {
  struct TCase {
    TKind Kind;
    size_t Size, Pieces;
    int Level;
  } cases[] = {{kNoise, 1, 1, 6},          {kGradient, 700000, 5, 6}, {kText, 250000, 7, 1},
               {kGradient, 3 << 20, 6, 9}, {kZeros, 100000, 3, 4},   {kNoise, 65536 * 3, 2, 6}};
  const int32_t spare = SpareCores();
  // Feeds a TRun's pieces to a TPieceDeflater in order and then calls Finish, collecting its
  // output. The piece count R.Starts.size() - 1 matches the count DeflateRun used, so the result
  // can be compared byte for byte.
  auto byCaller = [](const TRun& R, int Level) {
    std::vector<uint8_t> stream;
    TPieceDeflater deflater(Level, R.Starts.size() - 1, [&](const uint8_t* P, size_t N) {
      stream.insert(stream.end(), P, P + N);
    });
    std::vector<uint8_t> piece;
    for (size_t i = 0; i + 1 < R.Starts.size(); ++i) {
      piece.assign(R.All.begin() + long(R.Starts[i]), R.All.begin() + long(R.Starts[i + 1]));
      deflater.Add(piece);
    }
    deflater.Finish();
    return stream;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.Size) + " pieces " + std::to_string(c.Pieces));
    const TRun r = DeflateRun(MakeData(c.Kind, c.Size, 11), c.Pieces, c.Level);
    EXPECT_EQ(byCaller(r, c.Level), r.Stream);
    // With every spare core taken, the pieces added by the caller must still give the same stream.
    const int32_t taken = TakeSpareCores(1 << 20);
    EXPECT_EQ(byCaller(r, c.Level), r.Stream);
    ReturnSpareCores(taken);
    EXPECT_EQ(SpareCores(), spare);
  }
  const std::vector<uint8_t> data = MakeData(kNoise, 1 << 20, 3);
  try {
    TPieceDeflater deflater(6, 4, [](const uint8_t*, size_t N) {
      if (N > 2) throw EImagingError("disk full");
    });
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> piece = data;
      deflater.Add(piece);
    }
    deflater.Finish();
    ADD_FAILURE() << "no exception from the output";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(SpareCores(), spare);
  std::atomic<bool> cancel{false};
  SetCancelFlag(&cancel);
  size_t written = 0;
  int added = 0;
  try {
    TPieceDeflater deflater(6, 4, [&](const uint8_t*, size_t N) { written += N; });
    for (; added < 4; ++added) {
      // The flag is raised just before the third Add, so that Add must throw and leave added at 2.
      if (added == 2) cancel = true;
      std::vector<uint8_t> piece = data;
      deflater.Add(piece);
    }
    deflater.Finish();
    ADD_FAILURE() << "no cancel";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "Operation cancelled");
  }
  SetCancelFlag(nullptr);
  EXPECT_EQ(added, 2);
  // The bound allows both added pieces written whole, even as stored blocks, plus 1024 bytes of
  // block and stream overhead.
  EXPECT_LT(written, 2 * data.size() + 1024);  // at most the two pieces added
  EXPECT_EQ(SpareCores(), spare);
}

// Every kind of block zlib writes (stored, fixed and dynamic codes), ending
// at every bit of its last byte, becomes a non-final part of a longer
// stream.
TEST(DeflateTest, JoinableStreamsContinueWithTheNextPiece) {
  struct TCase {
    int Level;
    int Strategy;
    TKind Kind;
  };
  // The cases cover level 0 stored blocks, fixed codes from Z_FIXED, dynamic codes, and the
  // Huffman-only, RLE and filtered strategies.
  const TCase cases[] = {{0, Z_DEFAULT_STRATEGY, kNoise}, {1, Z_FIXED, kText},         {6, Z_DEFAULT_STRATEGY, kText},
                         {9, Z_HUFFMAN_ONLY, kGradient},  {6, Z_RLE, kZeros},          {6, Z_DEFAULT_STRATEGY, kNoise},
                         {9, Z_FILTERED, kGradient},      {1, Z_FIXED, kZeros}};
  // Counts how many bytes each stream grew by; only indexes 4 and 5 can be reached.
  std::vector<int> endings(8, 0);
  const std::vector<uint8_t> tail = MakeData(kText, 5000, 99);
  for (const TCase& c : cases)
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5), size_t(8), size_t(13), size_t(77),
                        size_t(1000), size_t(40000), size_t(70000), size_t(200000)}) {
      const std::vector<uint8_t> data = MakeData(c.Kind, size, uint32_t(size));
      std::vector<uint8_t> stream = RawDeflate(data, c.Level, c.Strategy);
      const std::vector<uint8_t> before = stream;
      // MakeDeflateJoinable rewrites the stream in place and reports whether it could.
      ASSERT_TRUE(MakeDeflateJoinable(stream)) << c.Level << " " << c.Strategy << " " << size;
      // What was added: an empty stored block, in a byte of its own when the
      // last byte had no room for its header.
      ASSERT_TRUE(stream.size() == before.size() + 4 || stream.size() == before.size() + 5);
      EXPECT_EQ(std::vector<uint8_t>(stream.end() - 4, stream.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
      ++endings[stream.size() - before.size()];
      // A whole raw stream appended after the joined one must inflate to data followed by tail.
      // That works only if the first stream no longer ends in a final block and it ends on a byte
      // boundary.
      std::vector<uint8_t> joined = stream;
      const std::vector<uint8_t> next = RawDeflate(tail, 6, Z_DEFAULT_STRATEGY);
      joined.insert(joined.end(), next.begin(), next.end());
      std::vector<uint8_t> want = data;
      want.insert(want.end(), tail.begin(), tail.end());
      EXPECT_EQ(Inflate(joined, want.size(), -15), want) << c.Level << " " << c.Strategy << " " << size;
    }
  // Both endings must occur at least once over all cases, so each path is exercised.
  EXPECT_GT(endings[4], 0);
  EXPECT_GT(endings[5], 0);
}

// libdeflate's streams at every level are walked to their final block (and
// not left to the slower way of making a piece).
TEST(DeflateTest, LibdeflateStreamsAreJoinableAtEveryLevel) {
  const std::vector<uint8_t> tail = MakeData(kGradient, 3000, 4);
  for (int level = 1; level <= 12; ++level)
    for (TKind kind : {kZeros, kNoise, kGradient, kText})
      for (size_t size : {size_t(0), size_t(9), size_t(5000), size_t(400000)}) {
        const std::vector<uint8_t> data = MakeData(kind, size, uint32_t(level));
        // libdeflate accepts levels 1 to 12, beyond zlib's 9.
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> stream(libdeflate_deflate_compress_bound(c, size));
        // The compress call returns the compressed size, so the resize trims the buffer to the
        // stream.
        stream.resize(libdeflate_deflate_compress(c, data.data(), size, stream.data(), stream.size()));
        libdeflate_free_compressor(c);
        ASSERT_TRUE(MakeDeflateJoinable(stream)) << "level " << level << " kind " << kind << " size " << size;
        const std::vector<uint8_t> next = RawDeflate(tail, 1, Z_DEFAULT_STRATEGY);
        stream.insert(stream.end(), next.begin(), next.end());
        std::vector<uint8_t> want = data;
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(Inflate(stream, want.size(), -15), want) << "level " << level << " kind " << kind;
      }
}

// Any input that is not one complete, sound raw deflate stream must be refused and left byte for
// byte unchanged.
TEST(DeflateTest, OnlyWholeSoundStreamsAreMadeJoinable) {
  const std::vector<uint8_t> data = MakeData(kText, 30000, 1);
  const std::vector<uint8_t> good = RawDeflate(data, 6, Z_DEFAULT_STRATEGY);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  bad.push_back({"empty", {}});
  bad.push_back({"cut", std::vector<uint8_t>(good.begin(), good.end() - 3)});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  bad.push_back({"a byte after the end", longer});
  bad.push_back({"reserved block type", {0x07, 0x00}});
  bad.push_back({"stored length and complement differ", {0x01, 0x01, 0x00, 0x00, 0x00, 0x41}});
  std::vector<uint8_t> noFinal = good;
  // A joinable stream has no final block, so a second call on it must refuse it.
  ASSERT_TRUE(MakeDeflateJoinable(noFinal));
  bad.push_back({"no final block", noFinal});
  for (auto& [label, stream] : bad) {
    std::vector<uint8_t> copy = stream;
    EXPECT_FALSE(MakeDeflateJoinable(copy)) << label;
    EXPECT_EQ(copy, stream) << label;
  }
}

TEST(DeflateTest, InflatesOnlyWholeStreamsOfTheExactSize) {
  const std::vector<uint8_t> data = MakeData(kGradient, 100000, 2);
  std::vector<uint8_t> z(compressBound(uLong(data.size())));
  uLongf size = uLongf(z.size());
  ASSERT_EQ(compress2(z.data(), &size, data.data(), uLong(data.size()), 6), Z_OK);
  z.resize(size);
  // The one extra byte lets the too-short case below ask for data.size() + 1 bytes without writing
  // past the buffer.
  std::vector<uint8_t> out(data.size() + 1);
  EXPECT_TRUE(InflateExactly(z.data(), z.size(), out.data(), data.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), data);
  // With one byte too little room the data cannot fit, so the call must fail.
  EXPECT_FALSE(InflateExactly(z.data(), z.size(), out.data(), data.size() - 1)) << "too little room";
  // With one byte too much room the stream ends short of the size asked for, so the call must
  // fail.
  EXPECT_FALSE(InflateExactly(z.data(), z.size(), out.data(), data.size() + 1)) << "stream too short";
  std::vector<uint8_t> trailing = z;
  trailing.push_back(0);
  EXPECT_FALSE(InflateExactly(trailing.data(), trailing.size(), out.data(), data.size())) << "trailing byte";
  std::vector<uint8_t> sum = z;
  // Flipping the low bit of the last byte changes the stored Adler-32, so the data no longer
  // matches its checksum.
  sum.back() ^= 1;
  EXPECT_FALSE(InflateExactly(sum.data(), sum.size(), out.data(), data.size())) << "checksum";
  // Dropping 5 bytes removes the 4-byte trailer and at least one byte of deflate data.
  EXPECT_FALSE(InflateExactly(z.data(), z.size() - 5, out.data(), data.size())) << "cut";
}
