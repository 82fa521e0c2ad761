// Block decoders written from the Direct3D 11 block format descriptions.
// Every block is 128 bits (BC4: 64) read least significant bit first.
#include "ImagingBcn.h"

#include <algorithm>
#include <cstring>

namespace Imaging::BCn {

namespace {

// Reads fields of a 128-bit block from bit 0 upwards.
class TBits {
public:
  explicit TBits(const uint8_t* Block) { std::memcpy(FBytes, Block, 16); }
  uint32_t Get(int Count) {
    uint32_t v = 0;
    for (int i = 0; i < Count; ++i, ++FPos)
      if (FPos < 128) v |= uint32_t((FBytes[FPos >> 3] >> (FPos & 7)) & 1) << i;
    return v;
  }
  int Position() const { return FPos; }

private:
  uint8_t FBytes[16];
  int FPos = 0;
};

// Partitions of a block into two and three subsets, pixel by pixel.
const uint8_t Partitions2[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1}, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1},
    {0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
    {0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1}, {0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0}, {0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0},
    {0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0}, {0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1},
    {0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0}, {0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0},
    {0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0}, {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0},
    {0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0}, {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0},
    {0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1}, {0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1},
    {0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0}, {0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0},
    {0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0}, {0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0},
    {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0}, {0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1},
    {0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0},
    {0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1},
    {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0},
    {0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1},
    {0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1},
    {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0}, {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1},
};

const uint8_t Partitions3[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2}, {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2}, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2}, {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2}, {0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0, 2, 2, 2, 0},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2}, {0, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0},
    {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}, {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2}, {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2}, {0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 2, 1, 0},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1, 0, 1, 1, 0}, {0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1},
    {0, 0, 2, 2, 1, 1, 0, 2, 1, 1, 0, 2, 0, 0, 2, 2}, {0, 1, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 2, 2, 2, 2},
    {0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1}, {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2}, {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0}, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 0, 2, 0, 1, 2, 1, 2, 0, 1, 0, 1, 2, 0}, {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1}, {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1}, {0, 0, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 1, 1}, {0, 2, 2, 0, 1, 2, 2, 1, 0, 2, 2, 0, 1, 2, 2, 1},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 0, 1}, {0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2}, {0, 2, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 0, 1, 1, 1},
    {0, 0, 0, 2, 1, 1, 1, 2, 0, 0, 0, 2, 1, 1, 1, 2}, {0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2}, {0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2},
    {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2},
    {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}, {0, 2, 2, 2, 1, 2, 2, 2, 0, 2, 2, 2, 1, 2, 2, 2},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 1, 2, 2, 2, 0},
};

// The pixel whose index drops its top bit: pixel 0 for subset 0, these for
// the second subset of two and the second and third of three.
const uint8_t Anchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                             15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                             15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                             6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
const uint8_t Anchor3Second[64] = {3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
                                   3,  3,  8,  15, 3,  3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
                                   8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
                                   3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3};
const uint8_t Anchor3Third[64] = {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                  15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

const int Weights2[4] = {0, 21, 43, 64};
const int Weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const int Weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const int* WeightsFor(int Bits) { return Bits == 2 ? Weights2 : Bits == 3 ? Weights3 : Weights4; }

bool IsAnchor(int Subsets, int Partition, int Pixel) {
  if (Pixel == 0) return true;
  if (Subsets == 2) return Pixel == Anchor2[Partition];
  if (Subsets == 3) return Pixel == Anchor3Second[Partition] || Pixel == Anchor3Third[Partition];
  return false;
}

int SubsetOf(int Subsets, int Partition, int Pixel) {
  if (Subsets == 2) return Partitions2[Partition][Pixel];
  if (Subsets == 3) return Partitions3[Partition][Pixel];
  return 0;
}

// ---------------------------------------------------------------------------
// BC7
// ---------------------------------------------------------------------------

struct TBC7Mode {
  int Subsets, PartitionBits, RotationBits, IndexSelectionBits, ColorBits, AlphaBits, EndpointPBits, SharedPBits,
      IndexBits, Index2Bits;
};
const TBC7Mode BC7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// A value of Bits bits widened to 8 by repeating its top bits.
int Expand8(int Value, int Bits) {
  Value <<= 8 - Bits;
  return Value | (Value >> Bits);
}

int Interpolate(int A, int B, int Weight) { return ((64 - Weight) * A + Weight * B + 32) >> 6; }

}  // namespace

void DecodeBC7(const uint8_t* Block, uint8_t Out[64]) {
  TBits bits(Block);
  int mode = 0;
  while (mode < 8 && bits.Get(1) == 0) ++mode;
  if (mode == 8) {
    std::memset(Out, 0, 64);
    return;
  }
  const TBC7Mode& m = BC7Modes[mode];
  const int partition = int(bits.Get(m.PartitionBits));
  const int rotation = int(bits.Get(m.RotationBits));
  const int indexSelection = int(bits.Get(m.IndexSelectionBits));
  const int endpoints = m.Subsets * 2;
  int e[6][4];  // endpoint, channel (R, G, B, A)
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < endpoints; ++k) e[k][c] = int(bits.Get(m.ColorBits));
  for (int k = 0; k < endpoints; ++k) e[k][3] = m.AlphaBits ? int(bits.Get(m.AlphaBits)) : 255;
  int colorBits = m.ColorBits, alphaBits = m.AlphaBits;
  if (m.EndpointPBits || m.SharedPBits) {
    int p[6];
    if (m.EndpointPBits)
      for (int k = 0; k < endpoints; ++k) p[k] = int(bits.Get(1));
    else
      for (int s = 0; s < m.Subsets; ++s) p[2 * s] = p[2 * s + 1] = int(bits.Get(1));
    for (int k = 0; k < endpoints; ++k)
      for (int c = 0; c < 4; ++c)
        if (c < 3 || m.AlphaBits) e[k][c] = (e[k][c] << 1) | p[k];
    ++colorBits;
    if (alphaBits) ++alphaBits;
  }
  for (int k = 0; k < endpoints; ++k) {
    for (int c = 0; c < 3; ++c) e[k][c] = Expand8(e[k][c], colorBits);
    if (alphaBits) e[k][3] = Expand8(e[k][3], alphaBits);
  }
  int index[16], index2[16];
  for (int i = 0; i < 16; ++i)
    index[i] = int(bits.Get(IsAnchor(m.Subsets, partition, i) ? m.IndexBits - 1 : m.IndexBits));
  for (int i = 0; i < 16; ++i) index2[i] = m.Index2Bits ? int(bits.Get(i == 0 ? m.Index2Bits - 1 : m.Index2Bits)) : 0;

  for (int i = 0; i < 16; ++i) {
    const int s = SubsetOf(m.Subsets, partition, i);
    const int* a = e[2 * s];
    const int* b = e[2 * s + 1];
    int px[4];
    if (m.Index2Bits == 0) {
      const int w = WeightsFor(m.IndexBits)[index[i]];
      for (int c = 0; c < 4; ++c) px[c] = Interpolate(a[c], b[c], w);
    } else {
      // Colour and alpha take separate index sets; the selection bit swaps
      // which set serves which.
      int colorW = WeightsFor(m.IndexBits)[index[i]], alphaW = WeightsFor(m.Index2Bits)[index2[i]];
      if (indexSelection) {
        colorW = WeightsFor(m.Index2Bits)[index2[i]];
        alphaW = WeightsFor(m.IndexBits)[index[i]];
      }
      for (int c = 0; c < 3; ++c) px[c] = Interpolate(a[c], b[c], colorW);
      px[3] = Interpolate(a[3], b[3], alphaW);
    }
    if (rotation) std::swap(px[3], px[rotation - 1]);
    for (int c = 0; c < 4; ++c) Out[i * 4 + c] = uint8_t(px[c]);
  }
}

// ---------------------------------------------------------------------------
// BC4
// ---------------------------------------------------------------------------

void DecodeBC4(const uint8_t* Block, bool Signed, uint8_t Out[16]) {
  int a0 = Block[0], a1 = Block[1];
  int ramp[8];
  if (Signed) {
    // Signed end points compare as signed; -128 stands for -127.
    const int s0 = std::max<int>(int8_t(Block[0]), -127), s1 = std::max<int>(int8_t(Block[1]), -127);
    a0 = s0 + 128;
    a1 = s1 + 128;
    ramp[0] = a0;
    ramp[1] = a1;
    if (s0 > s1) {
      for (int i = 1; i <= 6; ++i) ramp[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
    } else {
      for (int i = 1; i <= 4; ++i) ramp[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
      ramp[6] = 1;
      ramp[7] = 255;
    }
  } else {
    ramp[0] = a0;
    ramp[1] = a1;
    if (a0 > a1) {
      for (int i = 1; i <= 6; ++i) ramp[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
    } else {
      for (int i = 1; i <= 4; ++i) ramp[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
      ramp[6] = 0;
      ramp[7] = 255;
    }
  }
  const uint64_t indices = uint64_t(Block[2]) | uint64_t(Block[3]) << 8 | uint64_t(Block[4]) << 16 |
                           uint64_t(Block[5]) << 24 | uint64_t(Block[6]) << 32 | uint64_t(Block[7]) << 40;
  for (int i = 0; i < 16; ++i) Out[i] = uint8_t(ramp[(indices >> (3 * i)) & 7]);
}

// ---------------------------------------------------------------------------
// BC6H
// ---------------------------------------------------------------------------

namespace {

// Where a bit of the mode's header goes: endpoint field (0 w, 1 x, 2 y,
// 3 z for red; +4 green; +8 blue) and bit, or nothing.
struct TBC6Bit {
  uint8_t Field, Bit;
};

enum : uint8_t { RW, RX, RY, RZ, GW, GX, GY, GZ, BW, BX, BY, BZ, None = 255 };

struct TBC6Mode {
  bool Transformed;
  int Regions;
  int EndpointBits;
  int DeltaBits[3];  // red, green, blue
  // The header fields from bit 2 or 5 up to the partition bits (or the
  // indices), as runs of field bits; a run lists a field, its first bit and
  // a count, bits taken upwards (or downwards when Count is negative).
  struct TRun {
    uint8_t Field;
    int8_t First, Count;
  } Runs[32];
};

// Runs of each mode, following the published bit layouts.
const TBC6Mode BC6Modes[14] = {
    // 0: 10.5.5.5
    {true, 2, 10, {5, 5, 5},
     {{GY, 4, 1}, {BY, 4, 1}, {BZ, 4, 1}, {RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 5}, {GZ, 4, 1},
      {GY, 0, 4}, {GX, 0, 5}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1}, {BY, 0, 4}, {RY, 0, 5},
      {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {None, 0, 0}}},
    // 1: 7.6.6.6
    {true, 2, 7, {6, 6, 6},
     {{GY, 5, 1}, {GZ, 4, 1}, {GZ, 5, 1}, {RW, 0, 7}, {BZ, 0, 1}, {BZ, 1, 1}, {BY, 4, 1}, {GW, 0, 7},
      {BY, 5, 1}, {BZ, 2, 1}, {GY, 4, 1}, {BW, 0, 7}, {BZ, 3, 1}, {BZ, 5, 1}, {BZ, 4, 1}, {RX, 0, 6},
      {GY, 0, 4}, {GX, 0, 6}, {GZ, 0, 4}, {BX, 0, 6}, {BY, 0, 4}, {RY, 0, 6}, {RZ, 0, 6}, {None, 0, 0}}},
    // 2: 11.5.4.4
    {true, 2, 11, {5, 4, 4},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 5}, {RW, 10, 1}, {GY, 0, 4}, {GX, 0, 4}, {GW, 10, 1},
      {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 4}, {BW, 10, 1}, {BZ, 1, 1}, {BY, 0, 4}, {RY, 0, 5}, {BZ, 2, 1},
      {RZ, 0, 5}, {BZ, 3, 1}, {None, 0, 0}}},
    // 3: 11.4.5.4
    {true, 2, 11, {4, 5, 4},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 4}, {RW, 10, 1}, {GZ, 4, 1}, {GY, 0, 4}, {GX, 0, 5},
      {GW, 10, 1}, {GZ, 0, 4}, {BX, 0, 4}, {BW, 10, 1}, {BZ, 1, 1}, {BY, 0, 4}, {RY, 0, 4}, {BZ, 0, 1},
      {BZ, 2, 1}, {RZ, 0, 4}, {GY, 4, 1}, {BZ, 3, 1}, {None, 0, 0}}},
    // 4: 11.4.4.5
    {true, 2, 11, {4, 4, 5},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 4}, {RW, 10, 1}, {BY, 4, 1}, {GY, 0, 4}, {GX, 0, 4},
      {GW, 10, 1}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 5}, {BW, 10, 1}, {BY, 0, 4}, {RY, 0, 4}, {BZ, 1, 1},
      {BZ, 2, 1}, {RZ, 0, 4}, {BZ, 4, 1}, {BZ, 3, 1}, {None, 0, 0}}},
    // 5: 9.5.5.5
    {true, 2, 9, {5, 5, 5},
     {{RW, 0, 9}, {BY, 4, 1}, {GW, 0, 9}, {GY, 4, 1}, {BW, 0, 9}, {BZ, 4, 1}, {RX, 0, 5}, {GZ, 4, 1},
      {GY, 0, 4}, {GX, 0, 5}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1}, {BY, 0, 4}, {RY, 0, 5},
      {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {None, 0, 0}}},
    // 6: 8.6.5.5
    {true, 2, 8, {6, 5, 5},
     {{RW, 0, 8}, {GZ, 4, 1}, {BY, 4, 1}, {GW, 0, 8}, {BZ, 2, 1}, {GY, 4, 1}, {BW, 0, 8}, {BZ, 3, 1},
      {BZ, 4, 1}, {RX, 0, 6}, {GY, 0, 4}, {GX, 0, 5}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1},
      {BY, 0, 4}, {RY, 0, 6}, {RZ, 0, 6}, {None, 0, 0}}},
    // 7: 8.5.6.5
    {true, 2, 8, {5, 6, 5},
     {{RW, 0, 8}, {BZ, 0, 1}, {BY, 4, 1}, {GW, 0, 8}, {GY, 5, 1}, {GY, 4, 1}, {BW, 0, 8}, {GZ, 5, 1},
      {BZ, 4, 1}, {RX, 0, 5}, {GZ, 4, 1}, {GY, 0, 4}, {GX, 0, 6}, {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1},
      {BY, 0, 4}, {RY, 0, 5}, {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {None, 0, 0}}},
    // 8: 8.5.5.6
    {true, 2, 8, {5, 5, 6},
     {{RW, 0, 8}, {BZ, 1, 1}, {BY, 4, 1}, {GW, 0, 8}, {BY, 5, 1}, {GY, 4, 1}, {BW, 0, 8}, {BZ, 5, 1},
      {BZ, 4, 1}, {RX, 0, 5}, {GZ, 4, 1}, {GY, 0, 4}, {GX, 0, 5}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 6},
      {BY, 0, 4}, {RY, 0, 5}, {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {None, 0, 0}}},
    // 9: 6.6.6.6, endpoints stored whole
    {false, 2, 6, {6, 6, 6},
     {{RW, 0, 6}, {GZ, 4, 1}, {BZ, 0, 1}, {BZ, 1, 1}, {BY, 4, 1}, {GW, 0, 6}, {GY, 5, 1}, {BY, 5, 1},
      {BZ, 2, 1}, {GY, 4, 1}, {BW, 0, 6}, {GZ, 5, 1}, {BZ, 3, 1}, {BZ, 5, 1}, {BZ, 4, 1}, {RX, 0, 6},
      {GY, 0, 4}, {GX, 0, 6}, {GZ, 0, 4}, {BX, 0, 6}, {BY, 0, 4}, {RY, 0, 6}, {RZ, 0, 6}, {None, 0, 0}}},
    // 10: 10.10, one region, endpoints stored whole
    {false, 1, 10, {10, 10, 10},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 10}, {GX, 0, 10}, {BX, 0, 10}, {None, 0, 0}}},
    // 11: 11.9
    {true, 1, 11, {9, 9, 9},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 9}, {RW, 10, 1}, {GX, 0, 9}, {GW, 10, 1}, {BX, 0, 9},
      {BW, 10, 1}, {None, 0, 0}}},
    // 12: 12.8; the top bits of the base come highest first
    {true, 1, 12, {8, 8, 8},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 8}, {RW, 11, -2}, {GX, 0, 8}, {GW, 11, -2}, {BX, 0, 8},
      {BW, 11, -2}, {None, 0, 0}}},
    // 13: 16.4
    {true, 1, 16, {4, 4, 4},
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 4}, {RW, 15, -6}, {GX, 0, 4}, {GW, 15, -6}, {BX, 0, 4},
      {BW, 15, -6}, {None, 0, 0}}},
};

// Mode number from the first bits: two bits for modes 0 and 1, five for
// the rest; -1 for the reserved codes.
int BC6ModeOf(TBits& Bits) {
  const uint32_t two = Bits.Get(2);
  if (two == 0) return 0;
  if (two == 1) return 1;
  const uint32_t five = two | Bits.Get(3) << 2;
  switch (five) {
    case 0x02: return 2;
    case 0x06: return 3;
    case 0x0A: return 4;
    case 0x0E: return 5;
    case 0x12: return 6;
    case 0x16: return 7;
    case 0x1A: return 8;
    case 0x1E: return 9;
    case 0x03: return 10;
    case 0x07: return 11;
    case 0x0B: return 12;
    case 0x0F: return 13;
    default: return -1;
  }
}

int SignExtend(int Value, int Bits) {
  const int shift = 32 - Bits;
  return int(uint32_t(Value) << shift) >> shift;
}

int Unquantize(int Value, int Bits, bool Signed) {
  if (!Signed) {
    if (Bits >= 15) return Value;
    if (Value == 0) return 0;
    if (Value == (1 << Bits) - 1) return 0xFFFF;
    return ((Value << 16) + 0x8000) >> Bits;
  }
  if (Bits >= 16) return Value;
  bool negative = Value < 0;
  if (negative) Value = -Value;
  int q;
  if (Value == 0)
    q = 0;
  else if (Value >= (1 << (Bits - 1)) - 1)
    q = 0x7FFF;
  else
    q = ((Value << 15) + 0x4000) >> (Bits - 1);
  return negative ? -q : q;
}

uint16_t FinishHalf(int Value, bool Signed) {
  if (!Signed) return uint16_t((Value * 31) >> 6);
  if (Value < 0) return uint16_t(0x8000 | (((-Value) * 31) >> 5));
  return uint16_t((Value * 31) >> 5);
}

}  // namespace

void DecodeBC6H(const uint8_t* Block, bool Signed, uint16_t Out[48]) {
  TBits bits(Block);
  const int modeNumber = BC6ModeOf(bits);
  if (modeNumber < 0) {
    std::memset(Out, 0, 48 * sizeof(uint16_t));
    return;
  }
  const TBC6Mode& m = BC6Modes[modeNumber];
  int field[12] = {};
  for (const TBC6Mode::TRun& run : m.Runs) {
    if (run.Field == None) break;
    const int count = run.Count < 0 ? -run.Count : run.Count;
    for (int k = 0; k < count; ++k) {
      const int bit = run.Count < 0 ? run.First - k : run.First + k;
      field[run.Field] |= int(bits.Get(1)) << bit;
    }
  }
  const int partition = m.Regions == 2 ? int(bits.Get(5)) : 0;

  // Endpoints: w, x for region 0, y, z for region 1, per channel.
  int e[4][3];
  for (int c = 0; c < 3; ++c) {
    const int* f = field + 4 * c;
    const int eb = m.EndpointBits;
    int v[4] = {f[0], f[1], f[2], f[3]};
    if (Signed) v[0] = SignExtend(v[0], eb);
    for (int k = 1; k < 4; ++k) {
      if (m.Transformed) {
        v[k] = SignExtend(v[k], m.DeltaBits[c]);
        v[k] = (v[0] + v[k]) & ((1 << eb) - 1);
      }
      if (Signed) v[k] = SignExtend(v[k], eb);
    }
    for (int k = 0; k < 4; ++k) e[k][c] = Unquantize(v[k], eb, Signed);
  }

  const int indexBits = m.Regions == 2 ? 3 : 4;
  const int* weights = WeightsFor(indexBits);
  for (int i = 0; i < 16; ++i) {
    const int region = m.Regions == 2 ? Partitions2[partition][i] : 0;
    const bool anchor = i == 0 || (m.Regions == 2 && i == Anchor2[partition]);
    const int index = int(bits.Get(anchor ? indexBits - 1 : indexBits));
    const int* a = e[2 * region];
    const int* b = e[2 * region + 1];
    for (int c = 0; c < 3; ++c) Out[i * 3 + c] = FinishHalf(Interpolate(a[c], b[c], weights[index]), Signed);
  }
}

}  // namespace Imaging::BCn
