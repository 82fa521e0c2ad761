// Codec libraries opened on first use: clear errors when a library or a
// function is missing, and the common formats never open the rare codecs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Imaging.h"
#include "ImagingLazyLibrary.h"
#include "TestSupport.h"

using namespace Imaging;

namespace {

std::string ErrorOf(const char* Library, const char* Symbol) {
  try {
    LazyLibrarySymbol(Library, Symbol);
  } catch (const EImagingError& e) {
    return e.what();
  }
  return "";
}

std::string MappedObjects() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

bool Mapped(const std::string& Maps, const std::string& Library) { return Maps.find("/" + Library) != std::string::npos; }

}  // namespace

TEST(LazyLibrary, MissingLibrariesAndFunctionsRaiseImagingErrors) {
  struct TCase {
    const char* Library;
    const char* Symbol;
    std::string Expected;  // the whole message, or its start when it ends in ':'
  };
  const TCase cases[] = {
      {"libvorelle-no-such-codec.so.0", "anything", "The codec library libvorelle-no-such-codec.so.0 could not be loaded:"},
      {"libz.so.1", "vorelle_no_such_function", "The codec library libz.so.1 lacks the function vorelle_no_such_function."},
  };
  for (const TCase& c : cases) {
    const std::string message = ErrorOf(c.Library, c.Symbol);
    if (c.Expected.back() == ':')
      EXPECT_EQ(message.substr(0, c.Expected.size()), c.Expected) << message;
    else
      EXPECT_EQ(message, c.Expected);
    // A failure is not remembered as a success: asking again fails again.
    EXPECT_EQ(ErrorOf(c.Library, c.Symbol), message);
  }
  // A function that is there is found, and found at the same address again.
  void* first = LazyLibrarySymbol("libz.so.1", "zlibVersion");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LazyLibrarySymbol("libz.so.1", "zlibVersion"), first);
}

// PPM to JPEG and back, the commonest conversions, run without HEIF, AVIF or
// JPEG XL in the process; the first AVIF and JPEG XL files open them.
TEST(LazyLibrary, RareCodecsOpenOnlyWhenUsed) {
  TestSupport::InitCore();
  const char* rare[] = {"libheif.so", "libavif.so", "libjxl.so", "libjxl_threads.so", "libde265.so", "libhwy.so"};
  std::string ppm = "P6\n4 2\n255\n";
  for (int i = 0; i < 4 * 2 * 3; ++i) ppm.push_back(char(i * 10));
  TDynImageDataArray images;
  ASSERT_TRUE(FindHandlerByExtension("ppm")->LoadFromMemory(ppm.data(), int32_t(ppm.size()), images));
  std::vector<uint8_t> out(1 << 20);
  int32_t size = int32_t(out.size());
  ASSERT_TRUE(FindHandlerByExtension("jpg")->SaveToMemory(out.data(), size, images, true));
  std::string maps = MappedObjects();
  for (const char* library : rare) EXPECT_FALSE(Mapped(maps, library)) << library << " is open after PPM and JPEG";

  for (const char* ext : {"avif", "jxl"}) {
    size = int32_t(out.size());
    ASSERT_TRUE(FindHandlerByExtension(ext)->SaveToMemory(out.data(), size, images, true)) << ext;
    TDynImageDataArray back;
    ASSERT_TRUE(FindHandlerByExtension(ext)->LoadFromMemory(out.data(), size, back)) << ext;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Width, 4);
    EXPECT_EQ(back[0].Height, 2);
    ReleaseImageArray(back);
  }
  maps = MappedObjects();
  EXPECT_TRUE(Mapped(maps, "libavif.so")) << "AVIF was written without libavif";
  EXPECT_TRUE(Mapped(maps, "libjxl.so")) << "JPEG XL was written without libjxl";
  ReleaseImageArray(images);
}
