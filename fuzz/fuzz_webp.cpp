// libFuzzer target: arbitrary bytes through the WebP reader (stills through
// the incremental decoder, animations through the animation decoder).
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return Fuzz::Load("webp", Data, Size); }
