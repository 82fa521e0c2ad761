// What a handler's fuzz target does: arbitrary bytes through one handler's
// LoadFromMemory. A load may fail only with EImagingError; any other
// exception escaping, a crash, a hang or a sanitizer report is a bug.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Imaging.h"

namespace Fuzz {

// Larger inputs only slow the search down.
inline constexpr size_t MaxInput = size_t(1) << 22;

// Images are held to 4 million pixels here. The program's own limit (178
// million) bounds memory but still lets a few hundred hostile bytes ask for
// seconds of honest work, which under the sanitizers' instrumentation
// becomes minutes and stalls the search; the limit's check itself is what
// larger sizes would exercise.
inline constexpr int32_t MaxFuzzPixels = 4000000;

inline void Init() {
  static bool ready = (Imaging::InitImaging(), Imaging::SetImagingOption(Imaging::OptMaxPixels, MaxFuzzPixels), true);
  (void)ready;
}

inline void LoadWith(Imaging::TImageFileFormat* Handler, const uint8_t* Data, size_t Size) {
  Imaging::TDynImageDataArray images;
  try {
    Handler->LoadFromMemory(Data, int32_t(Size), images);
  } catch (const Imaging::EImagingError&) {
  }
  Imaging::ReleaseImageArray(images);
}

// Reads Data by rows through Handler, in bands of 16 rows (or of 1, 2, ...
// 17 rows in turn when UnevenBands), and loads it whole. Rows a reader
// delivers in full must be the pixels of the whole load (colour rows in
// R, G, B order where the reader says so); anything else aborts.
inline void CheckRowsMatchLoad(Imaging::TImageFileFormat* Handler, const uint8_t* Data, size_t Size,
                               bool UnevenBands) {
  using namespace Imaging;
  std::vector<uint8_t> rows;
  TImageFormat format = fmtNone;
  bool redFirst = false;
  {
    TMemoryIOState state;
    InitMemoryIOState(const_cast<uint8_t*>(Data), int32_t(Size), state);
    UseMemoryIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenRead(&state);
    try {
      if (Handler->TestFormat(handle))
        if (std::unique_ptr<TRowReader> reader = Handler->OpenRowReader(handle)) {
          TImageFormatInfo info;
          QueryFormatInfo(reader->Format, info);
          const size_t rowBytes = size_t(reader->Width) * size_t(info.BytesPerPixel);
          rows.resize(rowBytes * size_t(reader->Height));
          for (int32_t y = 0, band = UnevenBands ? 1 : 16; y < reader->Height;
               y += band, band = UnevenBands ? band % 17 + 1 : band)
            reader->ReadRows(rows.data() + size_t(y) * rowBytes, std::min(band, reader->Height - y));
          format = reader->Format;
          redFirst = reader->RedFirst;
        }
    } catch (const EImagingError&) {
      rows.clear();
    }
    io.Close(handle);
  }
  TDynImageDataArray images;
  try {
    Handler->LoadFromMemory(Data, int32_t(Size), images);
  } catch (const EImagingError&) {
  }
  if (!rows.empty()) {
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
  ReleaseImageArray(images);
}

// The handler registered for extension Ext.
inline int Load(const char* Ext, const uint8_t* Data, size_t Size) {
  Init();
  if (Size <= MaxInput) LoadWith(Imaging::FindHandlerByExtension(Ext), Data, Size);
  return 0;
}

}  // namespace Fuzz
