// The LZW coding of TIFF strips, written the way libtiff writes it: codes
// of 9 to 12 bits, most significant bit first, a clear code first, when the
// table is full, and when the compression ratio stops improving (checked
// every 10000 input bytes), and the end-of-information code last. A strip
// coded here is byte for byte the one libtiff's own coder gives, in a
// fraction of the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Imaging {

class TLzwEncoder {
public:
  TLzwEncoder();
  // Starts a strip.
  void Begin();
  // Codes the strip's next Size bytes into Out, which has room for
  // AddBound(Size) bytes; returns how many it wrote.
  size_t Add(const uint8_t* Data, size_t Size, uint8_t* Out);
  static size_t AddBound(size_t Size) { return Size * 3 + 16; }
  // Ends the strip: its last codes go into Out, which has room for
  // FinishBound bytes; returns how many it wrote.
  size_t Finish(uint8_t* Out);
  static constexpr size_t FinishBound = 16;
  // The whole coding of one strip of Size bytes, replacing Out.
  void Encode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out);

private:

  // The strings of the table since the last clear, hashed (see the source).
  std::vector<uint32_t> FTable;
  // The slot of each code in use, to empty the table at a clear.
  std::vector<uint32_t> FSlots;
  int32_t FBits = 9;
  uint32_t FMaxCode = 511, FNext = 258;
  uint32_t FEnt = 0;
  bool FStarted = false;
  // Bits not yet written: the low FPending bits of FAcc.
  uint64_t FAcc = 0;
  int32_t FPending = 0;
  // Input bytes and output bits since the last clear, for the ratio check.
  int64_t FInCount = 0, FOutCount = 0, FCheckpoint = 0, FRatio = 0;
};

}  // namespace Imaging
