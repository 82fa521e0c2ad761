// How long a cancel takes to end a load or a save of the 4000 x 3000 photo,
// per format: the cancel is set after several delays into the work, and the
// counters give the longest and the mean time from the cancel to the end
// (milliseconds). HEIC files come from heif-enc when it is installed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "BenchPhoto.h"
#include "Imaging.h"
#include "ImagingCodecWork.h"

using namespace Imaging;
using TClock = std::chrono::steady_clock;

namespace {

struct TFormatCase {
  const char* Ext;
  std::vector<std::pair<int32_t, int32_t>> Options;
};

const TImageData& PhotoWithAlpha() {
  static TImageData img = [] {
    TImageData i;
    DuplicateImage(Photo(), i);
    ChangeImageFormat(i, fmtA8R8G8B8);
    auto* p = static_cast<uint8_t*>(i.Bits);
    for (int32_t y = 0; y < i.Height; ++y)
      for (int32_t x = 0; x < i.Width; ++x) p[(size_t(y) * i.Width + x) * 4 + 3] = uint8_t(255 - (x + y) / 28);
    return i;
  }();
  return img;
}

void SetOptions(const TFormatCase& C) {
  for (const auto& [id, value] : C.Options) SetImagingOption(id, value);
}

std::vector<uint8_t> Encoded(const TFormatCase& C) {
  SetOptions(C);
  if (std::string(C.Ext) == "heic") {
    const std::string png = TempPath("cancel.png"), heic = TempPath("cancel.heic");
    WriteImageFile(png, PhotoWithAlpha());
    if (std::system(("heif-enc -q 80 '" + png + "' -o '" + heic + "' >/dev/null 2>&1").c_str()) != 0) return {};
    TFileStream in(heic, TFileStream::fmOpenRead);
    std::vector<uint8_t> bytes(size_t(in.GetSize()));
    in.Read(bytes.data(), int32_t(bytes.size()));
    return bytes;
  }
  TMemoryStream stream;
  FindHandlerByExtension(C.Ext)->SaveToStream(&stream, {PhotoWithAlpha()}, true);
  return std::move(stream.Data());
}

// Runs Work on a thread with a cancel flag, sets the flag after Delay and
// returns the milliseconds from then to the end (-1: it ended first).
double CancelAfter(const std::function<void()>& Work, std::chrono::milliseconds Delay) {
  std::atomic<bool> cancel{false}, finished{false};
  TClock::time_point ended;
  std::thread worker([&] {
    SetCancelFlag(&cancel);
    try {
      Work();
    } catch (const EImagingError&) {
    }
    SetCancelFlag(nullptr);
    ended = TClock::now();
    finished = true;
  });
  const TClock::time_point until = TClock::now() + Delay;
  while (!finished && TClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool early = finished;
  const TClock::time_point set = TClock::now();
  cancel = true;
  worker.join();
  // Abandoned library calls finish in the background: wait for them so that
  // the next measurement has the machine to itself.
  WaitForAbandonedWork(120000);
  return early ? -1 : std::chrono::duration<double, std::milli>(ended - set).count();
}

void Measure(benchmark::State& State, const TFormatCase& C, bool Save) {
  InitImaging();
  const std::vector<uint8_t> file = Save ? std::vector<uint8_t>() : Encoded(C);
  if (!Save && file.empty()) {
    State.SkipWithError("no file to load (peer tool missing?)");
    return;
  }
  SetOptions(C);
  TImageFileFormat* handler = FindHandlerByExtension(C.Ext);
  auto work = [&] {
    if (Save) {
      TMemoryStream out;
      handler->SaveToStream(&out, {PhotoWithAlpha()}, true);
    } else {
      TDynImageDataArray images;
      handler->LoadFromMemory(file.data(), int32_t(file.size()), images, true);
      ReleaseImageArray(images);
    }
  };
  double worst = 0, sum = 0;
  int measured = 0;
  for (auto _ : State) {
    for (int delay : {5, 20, 60, 150, 400, 1000}) {
      const double ms = CancelAfter(work, std::chrono::milliseconds(delay));
      if (ms < 0) continue;
      worst = std::max(worst, ms);
      sum += ms;
      ++measured;
    }
  }
  State.counters["worst_ms"] = worst;
  State.counters["mean_ms"] = measured ? sum / measured : 0;
  State.counters["cancels"] = measured;
}

const TFormatCase Cases[] = {
    {"webp", {{OptWebPLossless, 0}, {OptWebPEffort, 4}}},
    {"webp", {{OptWebPLossless, 1}, {OptWebPEffort, 6}}},
    {"avif", {{OptAvifSpeed, 6}}},
    {"heic", {}},
    {"qoi", {}},
    {"ico", {}},
    {"png", {{OptPngCompressLevel, 5}}},
};

void RegisterAll() {
  for (const TFormatCase& c : Cases) {
    const std::string name = std::string(c.Ext) + (c.Options.size() > 1 && c.Options[0].second == 1 ? "-lossless" : "");
    benchmark::RegisterBenchmark(("CancelLoad/" + name).c_str(), [c](benchmark::State& S) { Measure(S, c, false); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    if (std::string(c.Ext) != "heic")
      benchmark::RegisterBenchmark(("CancelSave/" + name).c_str(), [c](benchmark::State& S) { Measure(S, c, true); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  }
}
const bool Registered = (RegisterAll(), true);

}  // namespace
