// Arbitrary bytes through the portable map reader (PBM, PGM, PPM, PAM, PFM).
// The handler is picked by the magic's second byte so that every input gets
// past the content test of one of the five. Anything but EImagingError
// escaping a load is a bug and crashes the fuzzer. The same bytes are read
// by rows too, where the handler offers that: rows that differ from the
// whole image's pixels abort.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzLoad.h"

namespace {

// The rows of a map read band by band; empty when the handler reads this
// one whole or the rows fail.
std::vector<uint8_t> ReadByRows(Imaging::TImageFileFormat* Handler, const uint8_t* Data, size_t Size,
                                Imaging::TImageFormat& Format, bool& RedFirst) {
  using namespace Imaging;
  std::vector<uint8_t> pixels;
  TMemoryIOState state;
  InitMemoryIOState(const_cast<uint8_t*>(Data), int32_t(Size), state);
  UseMemoryIO();
  TIOFunctions io = CurrentIOTable();
  THandle handle = io.OpenRead(&state);
  try {
    if (Handler->TestFormat(handle))
      if (std::unique_ptr<TRowReader> rows = Handler->OpenRowReader(handle)) {
        TImageFormatInfo info;
        QueryFormatInfo(rows->Format, info);
        const size_t rowBytes = size_t(rows->Width) * size_t(info.BytesPerPixel);
        pixels.resize(rowBytes * size_t(rows->Height));
        for (int32_t y = 0; y < rows->Height; y += 16)
          rows->ReadRows(pixels.data() + size_t(y) * rowBytes, std::min(16, rows->Height - y));
        Format = rows->Format;
        RedFirst = rows->RedFirst;
      }
  } catch (const EImagingError&) {
    pixels.clear();
  }
  io.Close(handle);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const char* ext = "ppm";
  if (Size >= 2) {
    switch (Data[1]) {
      case '1':
      case '4':
        ext = "pbm";
        break;
      case '2':
      case '5':
        ext = "pgm";
        break;
      case '7':
        ext = "pam";
        break;
      case 'F':
      case 'f':
        ext = "pfm";
        break;
      default:
        break;
    }
  }
  Fuzz::Init();
  if (Size > Fuzz::MaxInput) return 0;
  Imaging::TImageFileFormat* handler = Imaging::FindHandlerByExtension(ext);
  Imaging::TImageFormat format = Imaging::fmtNone;
  bool redFirst = false;
  std::vector<uint8_t> rows = ReadByRows(handler, Data, Size, format, redFirst);
  Imaging::TDynImageDataArray images;
  try {
    handler->LoadFromMemory(Data, int32_t(Size), images);
  } catch (const Imaging::EImagingError&) {
  }
  if (!rows.empty()) {
    // What reads by rows also loads whole, with the same pixels.
    if (images.empty() || images[0].Format != format || size_t(images[0].Size) != rows.size()) std::abort();
    auto* whole = static_cast<const uint8_t*>(images[0].Bits);
    const size_t bpp = rows.size() / (size_t(images[0].Width) * size_t(images[0].Height));
    for (size_t i = 0; i < rows.size(); ++i) {
      // Colour rows hold R, G, B (, A); the image B, G, R (, A).
      const size_t c = i % bpp;
      const size_t j = redFirst && c < 3 ? i - c + 2 - c : i;
      if (rows[i] != whole[j]) std::abort();
    }
  }
  Imaging::ReleaseImageArray(images);
  return 0;
}
