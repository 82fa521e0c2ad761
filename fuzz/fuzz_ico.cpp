// libFuzzer target: arbitrary bytes through the icon and cursor reader.
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return Fuzz::Load("ico", Data, Size); }
