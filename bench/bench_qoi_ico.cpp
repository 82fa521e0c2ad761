// QOI encoding and decoding of the 4000 x 3000 photo (RGB, and RGBA with an
// alpha ramp) beside our PNG at compression level 0 (stored deflate blocks,
// no row filter): the counters give both times in thread CPU time and the
// ratio QOI / PNG, which should stay at or below 1, and the same in wall
// time (a large QOI picture is encoded in two parts when a core is spare,
// so its thread CPU time alone says less). Also the icon writer
// (seven sizes resampled from the photo) and reader, for reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "BenchPhoto.h"
#include "Imaging.h"
#include "ImagingDeflate.h"

using namespace Imaging;

namespace {

const TImageData& Source(bool Alpha) {
  static TImageData images[2];
  TImageData& img = images[Alpha ? 1 : 0];
  if (!img.Bits) {
    DuplicateImage(Photo(), img);
    if (Alpha) {
      ChangeImageFormat(img, fmtA8R8G8B8);
      auto* p = static_cast<uint8_t*>(img.Bits);
      for (int32_t y = 0; y < img.Height; ++y)
        for (int32_t x = 0; x < img.Width; ++x) p[(size_t(y) * img.Width + x) * 4 + 3] = uint8_t(255 - (x + y) / 28);
    }
  }
  return img;
}

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> Encode(const char* Ext, const TImageData& Image) {
  TMemoryStream stream;
  FindHandlerByExtension(Ext)->SaveToStream(&stream, {Image}, true);
  return std::move(stream.Data());
}

void Decode(const char* Ext, const std::vector<uint8_t>& File) {
  TDynImageDataArray images;
  FindHandlerByExtension(Ext)->LoadFromMemory(File.data(), int32_t(File.size()), images, true);
  ReleaseImageArray(images);
}

// Both sides each iteration, one after the other; with the third argument
// 1, every core is held as by busy conversions, so neither side borrows one.
void QoiBesidePng(benchmark::State& State) {
  const bool alpha = State.range(0) != 0;
  const bool encode = State.range(1) != 0;
  std::vector<std::unique_ptr<TBusyCore>> held;
  while (State.range(2) != 0 && SpareCores() > 0) held.push_back(std::make_unique<TBusyCore>());
  const TImageData& image = Source(alpha);
  SetImagingOption(OptPngCompressLevel, 0);
  SetImagingOption(OptPngPreFilter, 0);
  const std::vector<uint8_t> qoi = Encode("qoi", image), png = Encode("png", image);
  double qoiTime = 0, pngTime = 0, qoiWall = 0, pngWall = 0;
  for (auto _ : State) {
    double t0 = ThreadSeconds(), w0 = WallSeconds();
    if (encode) benchmark::DoNotOptimize(Encode("qoi", image));
    else Decode("qoi", qoi);
    double t1 = ThreadSeconds(), w1 = WallSeconds();
    if (encode) benchmark::DoNotOptimize(Encode("png", image));
    else Decode("png", png);
    double t2 = ThreadSeconds(), w2 = WallSeconds();
    qoiTime += t1 - t0;
    pngTime += t2 - t1;
    qoiWall += w1 - w0;
    pngWall += w2 - w1;
  }
  const double n = double(State.iterations());
  State.counters["qoi_ms"] = qoiTime / n * 1000;
  State.counters["png0_ms"] = pngTime / n * 1000;
  State.counters["qoi/png0"] = qoiTime / pngTime;
  State.counters["qoi_wall_ms"] = qoiWall / n * 1000;
  State.counters["png0_wall_ms"] = pngWall / n * 1000;
  State.counters["qoi/png0_wall"] = qoiWall / pngWall;
  State.counters["qoi_MB"] = double(qoi.size()) / 1e6;
  State.counters["png0_MB"] = double(png.size()) / 1e6;
  State.SetLabel(std::string(alpha ? "RGBA " : "RGB ") + (encode ? "encode" : "decode") +
                 (held.empty() ? "" : ", no spare core"));
}
BENCHMARK(QoiBesidePng)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void IconFromPhoto(benchmark::State& State) {
  const TImageData& image = Source(true);
  std::vector<uint8_t> ico;
  for (auto _ : State) ico = Encode("ico", image);
  State.counters["ico_KB"] = double(ico.size()) / 1e3;
  double t0 = ThreadSeconds();
  Decode("ico", ico);
  State.counters["read_ms"] = (ThreadSeconds() - t0) * 1000;
}
BENCHMARK(IconFromPhoto)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
