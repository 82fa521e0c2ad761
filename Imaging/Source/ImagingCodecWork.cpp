// Whole-file I/O and cancellable library calls for the handlers over
// libavif and libheif.
#include "ImagingCodecWork.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace Imaging {

namespace {

constexpr int32_t IOPiece = 1 << 20;
// How often a waiting caller looks at the cancel flag.
constexpr auto CancelPollInterval = std::chrono::milliseconds(10);

// Never destroyed: abandoned workers may still count down while the process
// exits.
struct TAbandoned {
  std::mutex Lock;
  std::condition_variable Changed;
  int32_t Running = 0;
};
TAbandoned& Abandoned() {
  static TAbandoned* state = new TAbandoned;
  return *state;
}

}  // namespace

std::vector<uint8_t> ReadRemainingBytes(const TIOFunctions& IO, THandle Handle) {
  const int64_t start = IO.Tell(Handle);
  const int64_t size = int64_t(MeasureHandleSize(IO, Handle)) - start;
  std::vector<uint8_t> data;
  if (size <= 0) return data;
  data.resize(size_t(size));
  size_t done = 0;
  while (done < data.size()) {
    PollCancel();
    const int32_t want = int32_t(std::min<size_t>(IOPiece, data.size() - done));
    const int32_t got = IO.Read(Handle, data.data() + done, want);
    if (got <= 0) break;
    done += size_t(got);
  }
  data.resize(done);
  return data;
}

void WriteAllBytes(const TIOFunctions& IO, THandle Handle, const uint8_t* Data, size_t Size, const char* Format) {
  size_t done = 0;
  while (done < Size) {
    PollCancel();
    const int32_t want = int32_t(std::min<size_t>(IOPiece, Size - done));
    const int32_t put = IO.Write(Handle, Data + done, want);
    if (put != want) RaiseImagingError("%s: only %d of %d bytes could be written.", Format, (long long)(done + std::max(put, 0)), (long long)Size);
    done += size_t(want);
  }
}

namespace {

uint64_t BoxWord(const uint8_t* P, int Bytes) {
  uint64_t v = 0;
  for (int i = 0; i < Bytes; ++i) v = v << 8 | P[i];
  return v;
}

// Calls Visit(type, payload start, payload end) for each box in [Begin, End).
template <typename TVisit>
void ForEachBox(const uint8_t* Begin, const uint8_t* End, TVisit Visit) {
  const uint8_t* p = Begin;
  while (End - p >= 8) {
    uint64_t size = BoxWord(p, 4);
    size_t header = 8;
    if (size == 1) {
      if (End - p < 16) return;
      size = BoxWord(p + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = uint64_t(End - p);
    }
    if (size < header || size > uint64_t(End - p)) return;
    Visit(p + 4, p + header, p + size);
    p += size;
  }
}

}  // namespace

void CheckDeclaredSizes(const std::vector<uint8_t>& File) {
  const uint8_t* begin = File.data();
  ForEachBox(begin, begin + File.size(), [](const uint8_t* Type, const uint8_t* B, const uint8_t* E) {
    if (std::memcmp(Type, "meta", 4) != 0 || E - B < 4) return;
    ForEachBox(B + 4, E, [](const uint8_t* Type, const uint8_t* B, const uint8_t* E) {
      if (std::memcmp(Type, "iprp", 4) != 0) return;
      ForEachBox(B, E, [](const uint8_t* Type, const uint8_t* B, const uint8_t* E) {
        if (std::memcmp(Type, "ipco", 4) != 0) return;
        ForEachBox(B, E, [](const uint8_t* Type, const uint8_t* B, const uint8_t* E) {
          if (std::memcmp(Type, "ispe", 4) == 0 && E - B >= 12)
            CheckPixelLimit(int64_t(BoxWord(B + 4, 4)), int64_t(BoxWord(B + 8, 4)));
        });
      });
    });
  });
}

int32_t RunningAbandonedWork() {
  std::lock_guard<std::mutex> lock(Abandoned().Lock);
  return Abandoned().Running;
}

bool WaitForAbandonedWork(int32_t Milliseconds) {
  std::unique_lock<std::mutex> lock(Abandoned().Lock);
  return Abandoned().Changed.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                                      [] { return Abandoned().Running == 0; });
}

namespace Detail {

void RunOnWorker(std::function<void()> Work, const std::shared_ptr<TWorkSync>& Sync) {
  // Set under Sync->Lock by the waiting side when it gives up; the worker
  // then counts itself out of the abandoned ones when it ends.
  auto abandoned = std::make_shared<bool>(false);
  std::thread([Work = std::move(Work), Sync, abandoned]() mutable {
    std::exception_ptr failure;
    try {
      Work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Whatever the work holds goes here, on this thread, also when nobody
    // waits for it any more.
    Work = nullptr;
    bool wasAbandoned;
    {
      std::lock_guard<std::mutex> lock(Sync->Lock);
      Sync->Finished = true;
      Sync->Failure = failure;
      wasAbandoned = *abandoned;
    }
    Sync->Done.notify_all();
    if (wasAbandoned) {
      std::lock_guard<std::mutex> lock(Abandoned().Lock);
      --Abandoned().Running;
      Abandoned().Changed.notify_all();
    }
  }).detach();

  std::unique_lock<std::mutex> lock(Sync->Lock);
  while (!Sync->Finished) {
    Sync->Done.wait_for(lock, CancelPollInterval);
    if (!Sync->Finished && CancelRequested()) {
      *abandoned = true;
      {
        std::lock_guard<std::mutex> count(Abandoned().Lock);
        ++Abandoned().Running;
      }
      lock.unlock();
      PollCancel();
      throw EImagingError("Operation cancelled");
    }
  }
  if (Sync->Failure) std::rethrow_exception(Sync->Failure);
}

}  // namespace Detail

}  // namespace Imaging
