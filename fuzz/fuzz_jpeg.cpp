// libFuzzer target: arbitrary bytes through the JPEG reader (libjpeg behind our
// source manager and error handling), whole and by rows. Rows that a reader
// delivers in full must be the pixels of the whole load (colour in R, G, B
// order); anything else aborts.
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace Imaging;
  Fuzz::Init();
  if (Size > Fuzz::MaxInput) return 0;
  TImageFileFormat* handler = FindHandlerByExtension("jpg");
  std::vector<uint8_t> rows;
  int32_t channels = 0;
  {
    TMemoryIOState state;
    InitMemoryIOState(const_cast<uint8_t*>(Data), int32_t(Size), state);
    UseMemoryIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenRead(&state);
    try {
      if (handler->TestFormat(handle))
        if (std::unique_ptr<TRowReader> reader = handler->OpenRowReader(handle)) {
          channels = reader->Format == fmtGray8 ? 1 : 3;
          const size_t rowBytes = size_t(reader->Width) * size_t(channels);
          rows.resize(rowBytes * size_t(reader->Height));
          // Bands of uneven sizes: 1, 2, ... 17 rows, then again.
          for (int32_t y = 0, band = 1; y < reader->Height; y += band, band = band % 17 + 1)
            reader->ReadRows(rows.data() + size_t(y) * rowBytes, std::min(band, reader->Height - y));
        }
    } catch (const EImagingError&) {
      rows.clear();
    }
    io.Close(handle);
  }
  TDynImageDataArray images;
  try {
    handler->LoadFromMemory(Data, int32_t(Size), images);
  } catch (const EImagingError&) {
  }
  if (!rows.empty()) {
    if (images.empty() || size_t(images[0].Size) != rows.size()) std::abort();
    auto* whole = static_cast<const uint8_t*>(images[0].Bits);
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t j = channels == 3 ? i / 3 * 3 + 2 - i % 3 : i;
      if (rows[i] != whole[j]) std::abort();
    }
  }
  ReleaseImageArray(images);
  return 0;
}
