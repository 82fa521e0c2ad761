// Decoders of the Direct3D 11 block formats the DDS reader decodes on load:
// BC4 and BC5 (unsigned and signed), BC6H (unsigned and signed half float)
// and BC7. Each takes one block and writes its 4 x 4 pixels row by row.
#pragma once

#include <cstdint>

namespace Imaging::BCn {

// One 8-byte BC4 block: 16 values. Signed blocks hold values from -127 to
// 127 (-128 reads as -127); they are given shifted by 128 (0 stays 128).
void DecodeBC4(const uint8_t* Block, bool Signed, uint8_t Out[16]);

// One 16-byte BC6H block: 16 pixels of red, green and blue half floats.
// Reserved modes give black.
void DecodeBC6H(const uint8_t* Block, bool Signed, uint16_t Out[48]);

// One 16-byte BC7 block: 16 pixels of red, green, blue and alpha bytes.
// Reserved modes give transparent black.
void DecodeBC7(const uint8_t* Block, uint8_t Out[64]);

}  // namespace Imaging::BCn
