// The processor features the coders choose their paths by, against the
// compiler's own view of the processor.
#include <gtest/gtest.h>

#include "ImagingCpu.h"

using namespace Imaging;

TEST(Cpu, FeaturesAgreeWithTheCompilersQuery) {
#if defined(__x86_64__) || defined(__i386__)
  struct TCase {
    TCpuFeature Feature;
    bool Compiler;
    const char* Name;
  } cases[] = {
      {cfSSSE3, bool(__builtin_cpu_supports("ssse3")), "ssse3"},
      {cfSSE41, bool(__builtin_cpu_supports("sse4.1")), "sse4.1"},
      {cfAVX2, bool(__builtin_cpu_supports("avx2")), "avx2"},
  };
  for (const TCase& c : cases) EXPECT_EQ(CpuSupports(c.Feature), c.Compiler) << c.Name;
#else
  EXPECT_FALSE(CpuSupports(cfSSSE3));
  EXPECT_FALSE(CpuSupports(cfAVX2));
#endif
}
