// libFuzzer target: arbitrary bytes through the HEIF/HEIC reader (libheif's
// container parser, grids and transformations, and the HEVC decoder).
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return Fuzz::Load("heic", Data, Size); }
