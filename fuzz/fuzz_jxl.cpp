// libFuzzer target: arbitrary bytes through the JPEG XL reader (libjxl's
// decoder behind our size checks, frame by frame, every frame kept).
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return Fuzz::Load("jxl", Data, Size); }
