// The processor's instruction set extensions, asked once, the first time a
// coder wants to know. (The compiler's own __builtin_cpu_supports brings in a
// start-up routine that queries every feature at each program start, which
// is slow where the processor identification is emulated, as in virtual
// machines.)
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Imaging {

enum TCpuFeature { cfSSSE3, cfSSE41, cfAVX2 };

namespace Cpu {

struct TFeatures {
  bool SSSE3 = false;
  bool SSE41 = false;
  bool AVX2 = false;
  TFeatures() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return;
    SSSE3 = (c & bit_SSSE3) != 0;
    SSE41 = (c & bit_SSE4_1) != 0;
    // AVX registers must also be saved by the system (OSXSAVE, XCR0 bits 1-2).
    const bool avxState = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0 && [] {
      unsigned lo, hi;
      __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      return (lo & 6u) == 6u;
    }();
    if (avxState && __get_cpuid_count(7, 0, &a, &b, &c, &d)) AVX2 = (b & bit_AVX2) != 0;
#endif
  }
};

}  // namespace Cpu

inline bool CpuSupports(TCpuFeature Feature) {
  static const Cpu::TFeatures features;
  switch (Feature) {
    case cfSSSE3:
      return features.SSSE3;
    case cfSSE41:
      return features.SSE41;
    case cfAVX2:
      return features.AVX2;
  }
  return false;
}

}  // namespace Imaging
