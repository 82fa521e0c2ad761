// TIFF's LZW coding of one strip.
#include "ImagingLzw.h"

#include <algorithm>
#include <cstring>

namespace Imaging {

namespace {

constexpr int32_t BitsMin = 9, BitsMax = 12;
constexpr uint32_t CodeClear = 256, CodeEnd = 257, CodeFirst = 258;
constexpr uint32_t CodeLimit = (1u << BitsMax) - 2;  // the table is full when this is the next code
constexpr int64_t CheckGap = 10000;

constexpr uint32_t MaxCode(int32_t Bits) { return (1u << Bits) - 1; }

// The strings in the table, by hash of their (prefix code, byte) pair: slots
// of pair << 12 | code (0 for an empty slot, which no string can be, as no
// code below CodeFirst is stored), probed one after another. Sixteen times
// as many slots as codes, so that a string not in the table nearly always
// meets an empty slot at once (the number of probes, which the processor
// cannot foresee, costs more than the second-level cache the table takes).
constexpr int32_t TableBits = 16;
constexpr uint32_t TableSize = 1u << TableBits;
inline uint32_t Slot(uint32_t Pair) { return (Pair * 2654435761u) >> (32 - TableBits); }

// The coder's state while it runs, in locals the compiler can keep in
// registers (the output bytes could alias members).
struct TState {
  int32_t Bits;
  uint32_t MaxCode, Next, Ent;
  uint64_t Acc;
  int32_t Pending;
  int64_t InCount, OutCount, Checkpoint, Ratio;
  uint8_t* Op;

  void Put(uint32_t Code) {
    Acc = (Acc << Bits) | Code;
    Pending += Bits;
    OutCount += Bits;
    if (Pending >= 32) {
      Pending -= 32;
      const uint32_t v = uint32_t(Acc >> Pending);
      Op[0] = uint8_t(v >> 24);
      Op[1] = uint8_t(v >> 16);
      Op[2] = uint8_t(v >> 8);
      Op[3] = uint8_t(v);
      Op += 4;
    }
  }
  void Clear() {
    Ratio = 0;
    InCount = 0;
    OutCount = 0;
    Next = CodeFirst;
    Put(CodeClear);
    Bits = BitsMin;
    MaxCode = Imaging::MaxCode(BitsMin);
  }
};

}  // namespace

TLzwEncoder::TLzwEncoder() : FTable(TableSize, 0), FSlots(size_t(1) << BitsMax, 0) {}

void TLzwEncoder::Begin() {
  std::fill(FTable.begin(), FTable.end(), 0u);
  FBits = BitsMin;
  FMaxCode = MaxCode(BitsMin);
  FNext = CodeFirst;
  FEnt = 0;
  FStarted = false;
  FAcc = 0;
  FPending = 0;
  FInCount = FOutCount = FRatio = 0;
  FCheckpoint = CheckGap;
}

size_t TLzwEncoder::Add(const uint8_t* Data, size_t Size, uint8_t* Out) {
  if (Size == 0) return 0;
  TState s{FBits, FMaxCode, FNext, FEnt, FAcc, FPending, FInCount, FOutCount, FCheckpoint, FRatio, Out};
  size_t i = 0;
  if (!FStarted) {
    s.Put(CodeClear);
    s.Ent = Data[0];
    s.InCount = 1;
    FStarted = true;
    i = 1;
  }
  uint32_t* const table = FTable.data();
  uint32_t* const slots = FSlots.data();
  // Empties just the slots in use.
  auto clear = [&] {
    for (uint32_t code = CodeFirst; code < s.Next; ++code) table[slots[code]] = 0;
    s.Clear();
  };
  for (; i < Size; ++i) {
    const uint32_t c = Data[i];
    ++s.InCount;
    const uint32_t pair = (s.Ent << 8) | c;
    uint32_t slot = Slot(pair), entry;
    while ((entry = table[slot]) != 0 && (entry >> 12) != pair) slot = (slot + 1) & (TableSize - 1);
    if (entry != 0) {
      s.Ent = entry & 0xFFF;
      continue;
    }
    s.Put(s.Ent);
    s.Ent = c;
    table[slot] = pair << 12 | s.Next;
    slots[s.Next] = slot;
    ++s.Next;
    if (s.Next == CodeLimit) {
      clear();
    } else if (s.Next > s.MaxCode) {
      ++s.Bits;
      s.MaxCode = MaxCode(s.Bits);
    } else if (s.InCount >= s.Checkpoint) {
      // A ratio that stopped growing starts a fresh table.
      s.Checkpoint = s.InCount + CheckGap;
      int64_t ratio;
      if (s.InCount > 0x007FFFFF) {
        ratio = s.OutCount >> 8;
        ratio = ratio == 0 ? 0x7FFFFFFF : s.InCount / ratio;
      } else {
        ratio = (s.InCount << 8) / s.OutCount;
      }
      if (ratio <= s.Ratio)
        clear();
      else
        s.Ratio = ratio;
    }
  }
  FBits = s.Bits;
  FMaxCode = s.MaxCode;
  FNext = s.Next;
  FEnt = s.Ent;
  FAcc = s.Acc;
  FPending = s.Pending;
  FInCount = s.InCount;
  FOutCount = s.OutCount;
  FCheckpoint = s.Checkpoint;
  FRatio = s.Ratio;
  return size_t(s.Op - Out);
}

size_t TLzwEncoder::Finish(uint8_t* Out) {
  TState s{FBits, FMaxCode, FNext, FEnt, FAcc, FPending, FInCount, FOutCount, FCheckpoint, FRatio, Out};
  if (FStarted) {
    s.Put(s.Ent);
    ++s.Next;
    if (s.Next == CodeLimit) {
      s.OutCount = 0;
      s.Put(CodeClear);
      s.Bits = BitsMin;
    } else if (s.Next > s.MaxCode) {
      ++s.Bits;
    }
  }
  s.Put(CodeEnd);
  while (s.Pending >= 8) {
    s.Pending -= 8;
    *s.Op++ = uint8_t(s.Acc >> s.Pending);
  }
  if (s.Pending > 0) *s.Op++ = uint8_t(s.Acc << (8 - s.Pending));
  Begin();
  return size_t(s.Op - Out);
}

void TLzwEncoder::Encode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out) {
  Out.resize(AddBound(Size) + FinishBound);
  Begin();
  size_t n = Add(Data, Size, Out.data());
  n += Finish(Out.data() + n);
  Out.resize(n);
}

}  // namespace Imaging
