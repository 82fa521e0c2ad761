// JPEG XL coding speed beside cjxl and djxl on the 4000 x 3000 photo.
//
// Encode: our handler (B, G, R rows to a file in memory) against cjxl from a
// PPM of the same picture (its PPM reading included, as a user runs it), at
// the same settings: lossy at distance 1.0 (quality 90) and effort 7, and
// lossless at effort 3. Decode: our handler (file to B, G, R rows) against
// djxl decoding without writing an output. Times are processor time (user
// and system): ours of the process, the peers' of the programs they ran, so
// that the machine's other work does not enter. A JPEG recompressed from
// its own data is timed beside `cjxl --lossless_jpeg=1` too.
//
// Cancel: the wall time from setting the cancel flag, at points spread
// evenly over a load or save, to its end; the worst case is reported.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCancel.h"
#include "BenchPhoto.h"
#include "ImagingCodecWork.h"

using namespace Imaging;

namespace {

const std::string& PhotoPpm() {
  static std::string path = [] {
    std::string p = TempPath("jxl_photo.ppm");
    std::ofstream os(p, std::ios::binary);
    os << "P6\n" << PhotoWidth << " " << PhotoHeight << "\n255\n";
    const auto* px = static_cast<const uint8_t*>(Photo().Bits);
    std::vector<uint8_t> row(size_t(PhotoWidth) * 3);
    for (int32_t y = 0; y < PhotoHeight; ++y) {
      const uint8_t* s = px + size_t(y) * PhotoWidth * 3;
      for (int32_t x = 0; x < PhotoWidth; ++x) {
        row[size_t(x) * 3] = s[x * 3 + 2];
        row[size_t(x) * 3 + 1] = s[x * 3 + 1];
        row[size_t(x) * 3 + 2] = s[x * 3];
      }
      os.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
    return p;
  }();
  return path;
}

const std::string& PhotoJpeg() {
  static std::string path = [] {
    std::string p = TempPath("jxl_photo.jpg");
    SetImagingOption(OptJpegQuality, 90);
    WriteImageFile(p, Photo());
    return p;
  }();
  return path;
}

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void RunTimed(benchmark::State& State, const std::string& Command) {
  for (auto _ : State) {
    double before = ChildrenCpuSeconds();
    if (std::system(Command.c_str()) != 0) {
      State.SkipWithError(("failed: " + Command).c_str());
      return;
    }
    State.SetIterationTime(ChildrenCpuSeconds() - before);
  }
}

// Range 0: lossless (0 or 1).
void Configure(int64_t Lossless) {
  Photo();
  SetImagingOption(OptJxlQuality, 90);
  SetImagingOption(OptJxlDistance, 0);
  SetImagingOption(OptJxlEffort, Lossless ? 3 : 7);
  SetImagingOption(OptJxlLossless, Lossless ? -1 : 0);
}
const char* PeerArgs(int64_t Lossless) { return Lossless ? "-d 0 -e 3" : "-d 1 -e 7"; }

std::vector<uint8_t> Encode(int64_t Lossless) {
  Configure(Lossless);
  std::vector<uint8_t> buf(128 << 20);
  int32_t size = int32_t(buf.size());
  FindHandlerByExtension("jxl")->SaveToMemory(buf.data(), size, {Photo()}, true);
  buf.resize(size_t(size));
  return buf;
}

const std::vector<uint8_t>& Encoded(int64_t Lossless) {
  static std::vector<uint8_t> lossy = Encode(0), lossless = Encode(1);
  return Lossless ? lossless : lossy;
}

const std::string& EncodedFile(int64_t Lossless) {
  static std::string lossy, lossless;
  std::string& path = Lossless ? lossless : lossy;
  if (path.empty()) {
    path = TempPath(Lossless ? "photo_lossless.jxl" : "photo_lossy.jxl");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Encoded(Lossless).data()), std::streamsize(Encoded(Lossless).size()));
  }
  return path;
}

void BM_JxlEncode_Ours(benchmark::State& State) {
  Configure(State.range(0));
  std::vector<uint8_t> buf(128 << 20);
  for (auto _ : State) {
    const double before = ProcessCpuSeconds();
    int32_t size = int32_t(buf.size());
    FindHandlerByExtension("jxl")->SaveToMemory(buf.data(), size, {Photo()}, true);
    benchmark::DoNotOptimize(size);
    State.SetIterationTime(ProcessCpuSeconds() - before);
  }
}

void BM_JxlEncode_Cjxl(benchmark::State& State) {
  RunTimed(State, std::string("cjxl --quiet ") + PeerArgs(State.range(0)) + " '" + PhotoPpm() + "' '" +
                      TempPath("cjxl.jxl") + "' >/dev/null 2>&1");
}

void BM_JxlDecode_Ours(benchmark::State& State) {
  const std::vector<uint8_t>& data = Encoded(State.range(0));
  for (auto _ : State) {
    const double before = ProcessCpuSeconds();
    TDynImageDataArray images;
    FindHandlerByExtension("jxl")->LoadFromMemory(data.data(), int32_t(data.size()), images);
    ReleaseImageArray(images);
    State.SetIterationTime(ProcessCpuSeconds() - before);
  }
}

void BM_JxlDecode_Djxl(benchmark::State& State) {
  RunTimed(State, "djxl '" + EncodedFile(State.range(0)) + "' >/dev/null 2>&1");
}

// A JPEG recompressed from its own data, as the job does for unchanged
// JPEG inputs.
void BM_JxlRecompressJpeg_Ours(benchmark::State& State) {
  Configure(0);
  TImageData loaded;
  ReadImageFile(PhotoJpeg(), loaded);
  for (auto _ : State) {
    const double before = ProcessCpuSeconds();
    TSourceFileScope source(PhotoJpeg(), loaded);
    if (!WriteImageFile(TempPath("ours_from_jpeg.jxl"), loaded)) State.SkipWithError("save failed");
    State.SetIterationTime(ProcessCpuSeconds() - before);
  }
  ReleaseImage(loaded);
}
void BM_JxlRecompressJpeg_Cjxl(benchmark::State& State) {
  RunTimed(State, "cjxl --quiet --lossless_jpeg=1 -e 7 '" + PhotoJpeg() + "' '" + TempPath("cjxl_from_jpeg.jxl") +
                      "' >/dev/null 2>&1");
}

// Range 0: lossless; range 1: 0 = load, 1 = save; range 2: the number of
// points.
void BM_JxlCancelLatency(benchmark::State& State) {
  const int64_t lossless = State.range(0);
  const bool save = State.range(1) != 0;
  const int64_t points = State.range(2);
  const std::vector<uint8_t>& data = Encoded(lossless);
  Configure(lossless);
  auto work = [&] {
    if (save) {
      std::vector<uint8_t> buf(128 << 20);
      int32_t size = int32_t(buf.size());
      FindHandlerByExtension("jxl")->SaveToMemory(buf.data(), size, {Photo()}, true);
    } else {
      TDynImageDataArray images;
      FindHandlerByExtension("jxl")->LoadFromMemory(data.data(), int32_t(data.size()), images);
      ReleaseImageArray(images);
    }
  };
  // An abandoned encode finishes before the next point starts.
  MeasureCancelLatency(State, points, work, [] { WaitForAbandonedWork(600000); });
}

BENCHMARK(BM_JxlEncode_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_JxlEncode_Cjxl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_JxlDecode_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_JxlDecode_Djxl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_JxlRecompressJpeg_Ours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_JxlRecompressJpeg_Cjxl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_JxlCancelLatency)->Args({0, 0, 12})->Iterations(12)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_JxlCancelLatency)->Args({1, 0, 12})->Iterations(12)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_JxlCancelLatency)->Args({0, 1, 8})->Iterations(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_JxlCancelLatency)->Args({1, 1, 8})->Iterations(8)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
