// How long a cancel takes to end a load or a save: the cancel flag is set at
// points spread evenly over the work (timed once first), and each iteration
// reports the wall time from setting it to the work ending (manual time),
// with the worst case and the whole work's time as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Imaging.h"

namespace {

// Work runs the load or save; AfterPoint runs untimed after each point (for
// work a cancel leaves running in the background).
template <typename TWork, typename TAfterPoint>
void MeasureCancelLatency(benchmark::State& State, int64_t Points, TWork Work, TAfterPoint AfterPoint) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  Work();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  double worst = 0;
  int point = 0;
  for (auto _ : State) {
    std::atomic<bool> cancel{false};
    Imaging::SetCancelFlag(&cancel);
    Clock::time_point set{};
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(total * double(point % Points + 0.5) / double(Points)));
      set = Clock::now();
      cancel = true;
    });
    try {
      Work();
    } catch (const Imaging::EImagingError&) {
    }
    auto end = Clock::now();
    setter.join();
    Imaging::SetCancelFlag(nullptr);
    const double latency = std::max(0.0, std::chrono::duration<double>(end - set).count());
    worst = std::max(worst, latency);
    State.SetIterationTime(latency);
    ++point;
    State.PauseTiming();
    AfterPoint();
    State.ResumeTiming();
  }
  State.counters["worst_ms"] = worst * 1000;
  State.counters["work_ms"] = total * 1000;
}

}  // namespace
