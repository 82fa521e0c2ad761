// AVIF and HEIC coding speed beside the peers, on a 4000 x 3000 photo.
//
// AVIF decode: our handler (file to B, G, R rows) against avifdec writing
// Y4M (decode only, no RGB) and PNG (decode, RGB and PNG coding). AVIF
// encode at quality 80 (quantizer 13), speed 6, 4:4:4, all cores, automatic
// tiles: our handler (B, G, R rows to file) against avifenc at the same
// settings from a Y4M of the same picture (no RGB conversion, no PNG
// decode) and from PNG. HEIC decode: our handler against heif-convert to
// Y4M and PNG. Peers run as programs; their start-up is part of their time.
// Encode on 2 busy cores (load 8), libavif 0.11.1 / libaom 3.6.0: ours
// 4952 ms (as a 1 x 3 grid), avifenc from Y4M 5135 ms whole and 4884 ms with
// the same grid, from PNG 6440 ms: 1.01 x avifenc with the same coding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Imaging.h"
#include "ImagingAvif.h"

#include "BenchPhoto.h"

using namespace Imaging;

namespace {

void RunTimed(benchmark::State& State, const std::string& Command) {
  for (auto _ : State) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(Command.c_str()) != 0) {
      State.SkipWithError(("failed: " + Command).c_str());
      return;
    }
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void OurOptions() {
  SetImagingOption(OptAvifQuality, 80);
  SetImagingOption(OptAvifSpeed, 6);
  SetImagingOption(OptAvifBitDepth, 0);
}

// The photo as PNG, and as 8-bit 4:4:4 Y4M converted by avifdec from an
// AVIF lossless in its YUV (so avifenc reads exactly what it codes).
const std::string& PhotoPng() {
  static const std::string path = [] {
    std::string p = TempPath("avif_photo.png");
    SetImagingOption(OptPngCompressLevel, 1);
    WriteImageFile(p, Photo());
    return p;
  }();
  return path;
}

const std::string& PhotoY4m() {
  static const std::string path = [] {
    std::string p = TempPath("avif_photo.y4m");
    std::string ll = TempPath("avif_photo_yuv.avif");
    std::string cmd = "avifenc -j all -s 10 --min 0 --max 0 -y 444 '" + PhotoPng() + "' '" + ll +
                      "' >/dev/null 2>&1 && avifdec '" + ll + "' '" + p + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return p;
  }();
  return path;
}

// Our AVIF of the photo at the benchmark's settings.
const std::string& PhotoAvif() {
  static const std::string path = [] {
    OurOptions();
    std::string p = TempPath("avif_photo.avif");
    WriteImageFile(p, Photo());
    return p;
  }();
  return path;
}

const std::string& PhotoHeic() {
  static const std::string path = [] {
    std::string p = TempPath("avif_photo.heic");
    if (std::system(("heif-enc -q 80 '" + PhotoPng() + "' -o '" + p + "' >/dev/null 2>&1").c_str()) != 0)
      return std::string();
    return p;
  }();
  return path;
}

void OurLoad(benchmark::State& State, const std::string& File) {
  if (File.empty()) {
    State.SkipWithError("no input file");
    return;
  }
  for (auto _ : State) {
    auto start = std::chrono::steady_clock::now();
    TImageData img;
    if (!ReadImageFile(File, img)) State.SkipWithError("load failed");
    ReleaseImage(img);
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_AvifDecodeOurs(benchmark::State& State) { OurLoad(State, PhotoAvif()); }
void BM_AvifDecodeAvifdecY4m(benchmark::State& State) {
  RunTimed(State, "avifdec -j all '" + PhotoAvif() + "' '" + TempPath("avifdec.y4m") + "' >/dev/null 2>&1");
}
void BM_AvifDecodeAvifdecPng(benchmark::State& State) {
  RunTimed(State, "avifdec -j all '" + PhotoAvif() + "' '" + TempPath("avifdec.png") + "' >/dev/null 2>&1");
}

void BM_AvifEncodeOurs(benchmark::State& State) {
  Photo();
  OurOptions();
  const std::string out = TempPath("ours_enc.avif");
  for (auto _ : State) {
    auto start = std::chrono::steady_clock::now();
    if (!WriteImageFile(out, Photo())) State.SkipWithError("save failed");
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
const char* const AvifencArgs = " -j all -s 6 --min 13 --max 13 --autotiling -y 444 ";
void BM_AvifEncodeAvifencY4m(benchmark::State& State) {
  if (PhotoY4m().empty()) return State.SkipWithError("no Y4M");
  RunTimed(State, std::string("avifenc") + AvifencArgs + "'" + PhotoY4m() + "' '" + TempPath("avifenc.avif") +
                      "' >/dev/null 2>&1");
}
// The same coding as ours: a picture above four megapixels goes as a grid
// of cells (1 x 3 for 4000 x 3000).
void BM_AvifEncodeAvifencY4mGrid(benchmark::State& State) {
  if (PhotoY4m().empty()) return State.SkipWithError("no Y4M");
  const TAVIFFileFormat::TGrid grid = TAVIFFileFormat::GridFor(uint32_t(Photo().Width), uint32_t(Photo().Height));
  RunTimed(State, std::string("avifenc") + AvifencArgs + "--grid " + std::to_string(grid.Columns) + "x" +
                      std::to_string(grid.Rows) + " '" + PhotoY4m() + "' '" + TempPath("avifenc.avif") +
                      "' >/dev/null 2>&1");
}
void BM_AvifEncodeAvifencPng(benchmark::State& State) {
  RunTimed(State, std::string("avifenc") + AvifencArgs + "'" + PhotoPng() + "' '" + TempPath("avifenc.avif") +
                      "' >/dev/null 2>&1");
}

void BM_HeicDecodeOurs(benchmark::State& State) { OurLoad(State, PhotoHeic()); }
void BM_HeicDecodeHeifConvertY4m(benchmark::State& State) {
  if (PhotoHeic().empty()) return State.SkipWithError("no HEIC");
  RunTimed(State, "heif-convert '" + PhotoHeic() + "' '" + TempPath("heif.y4m") + "' >/dev/null 2>&1");
}
void BM_HeicDecodeHeifConvertPng(benchmark::State& State) {
  if (PhotoHeic().empty()) return State.SkipWithError("no HEIC");
  RunTimed(State, "heif-convert '" + PhotoHeic() + "' '" + TempPath("heif.png") + "' >/dev/null 2>&1");
}

}  // namespace

BENCHMARK(BM_AvifDecodeOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AvifDecodeAvifdecY4m)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AvifDecodeAvifdecPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AvifEncodeOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AvifEncodeAvifencY4m)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AvifEncodeAvifencY4mGrid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AvifEncodeAvifencPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HeicDecodeOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HeicDecodeHeifConvertY4m)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HeicDecodeHeifConvertPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
