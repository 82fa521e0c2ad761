// libFuzzer target: arbitrary bytes through the AVIF reader (libavif's
// container parser and the AV1 decoder behind our size checks).
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return Fuzz::Load("avif", Data, Size); }
