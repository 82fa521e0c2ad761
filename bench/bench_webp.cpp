// WebP coding speed beside the peers, on the 12 MP photo: our encoder
// against cwebp at the same quality and method, our decoder against dwebp
// (decoding only, no output file written), lossy and lossless. cwebp's time
// includes reading its PPM input and dwebp's reading the file, as a user
// running them has it; both run single-threaded, as we do. The peers' times
// are processor times (see RunTimed): compare them with our CPU column.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BenchCancel.h"
#include "BenchPhoto.h"

using namespace Imaging;

namespace {

const std::string& PhotoPpm() {
  static std::string path = [] {
    std::string p = TempPath("webp_photo.ppm");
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

// Times one shell command per iteration by the processor time (user and
// system) of the programs it ran: on a machine shared with other work the
// wall time says more about the neighbours than about the peer. Compare it
// with the CPU column of our own cases.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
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

// Range 0: lossless (0 or 1); the quality is 90 and the method 4.
void Configure(int64_t Lossless) {
  Photo();
  SetImagingOption(OptWebPQuality, 90);
  SetImagingOption(OptWebPEffort, 4);
  SetImagingOption(OptWebPLossless, Lossless ? -1 : 0);
}

std::vector<uint8_t> Encode(int64_t Lossless) {
  Configure(Lossless);
  std::vector<uint8_t> buf(64 << 20);
  int32_t size = int32_t(buf.size());
  FindHandlerByExtension("webp")->SaveToMemory(buf.data(), size, {Photo()}, true);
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
    path = TempPath(Lossless ? "photo_lossless.webp" : "photo_lossy.webp");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Encoded(Lossless).data()), std::streamsize(Encoded(Lossless).size()));
  }
  return path;
}

void BM_WebPEncode_Ours(benchmark::State& State) {
  Configure(State.range(0));
  std::vector<uint8_t> buf(64 << 20);
  for (auto _ : State) {
    int32_t size = int32_t(buf.size());
    FindHandlerByExtension("webp")->SaveToMemory(buf.data(), size, {Photo()}, true);
    benchmark::DoNotOptimize(size);
  }
}

void BM_WebPEncode_Cwebp(benchmark::State& State) {
  RunTimed(State, std::string("cwebp -quiet -q 90 -m 4 ") + (State.range(0) ? "-lossless " : "") + "'" + PhotoPpm() +
                      "' -o /dev/null");
}

void BM_WebPDecode_Ours(benchmark::State& State) {
  const std::vector<uint8_t>& data = Encoded(State.range(0));
  for (auto _ : State) {
    TDynImageDataArray images;
    FindHandlerByExtension("webp")->LoadFromMemory(data.data(), int32_t(data.size()), images);
    ReleaseImageArray(images);
  }
}

void BM_WebPDecode_Dwebp(benchmark::State& State) {
  RunTimed(State, "dwebp -quiet '" + EncodedFile(State.range(0)) + "'");
}

// Cancel: the time from setting the cancel flag, at points spread evenly
// over the work, to the load or save ending (wall time: what the user
// waits). Reported as the worst case in milliseconds (manual time, one
// iteration per point). Range 0: lossless; range 1: 0 = load, 1 = save;
// range 2: the number of points.
void BM_WebPCancelLatency(benchmark::State& State) {
  const int64_t lossless = State.range(0);
  const bool save = State.range(1) != 0;
  const int64_t points = State.range(2);
  const std::vector<uint8_t>& data = Encoded(lossless);
  Configure(lossless);
  auto work = [&] {
    if (save) {
      std::vector<uint8_t> buf(64 << 20);
      int32_t size = int32_t(buf.size());
      FindHandlerByExtension("webp")->SaveToMemory(buf.data(), size, {Photo()}, true);
    } else {
      TDynImageDataArray images;
      FindHandlerByExtension("webp")->LoadFromMemory(data.data(), int32_t(data.size()), images);
      ReleaseImageArray(images);
    }
  };
  MeasureCancelLatency(State, points, work, [] {});
}

// (The lossless save of the photo takes tens of seconds: fewer points.)
BENCHMARK(BM_WebPCancelLatency)->Args({0, 0, 25})->Iterations(25)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WebPCancelLatency)->Args({1, 0, 25})->Iterations(25)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WebPCancelLatency)->Args({0, 1, 25})->Iterations(25)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WebPCancelLatency)->Args({1, 1, 6})->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();

// The encoder runs on a thread of its own: its processor time is the process's.
BENCHMARK(BM_WebPEncode_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WebPEncode_Cwebp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WebPDecode_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebPDecode_Dwebp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
