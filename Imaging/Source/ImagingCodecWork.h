// Helpers shared by the handlers over codec libraries that read and write
// whole files in memory and offer no way to stop a decode or encode that is
// under way (libavif, libheif).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Imaging.h"

namespace Imaging {

// Reads the rest of the handle into one block, checking for a cancel between
// pieces of a megabyte.
std::vector<uint8_t> ReadRemainingBytes(const TIOFunctions& IO, THandle Handle);
// Writes a block to the handle in pieces of a megabyte, checking for a cancel
// between them; a short write raises EImagingError with Format in its text.
void WriteAllBytes(const TIOFunctions& IO, THandle Handle, const uint8_t* Data, size_t Size, const char* Format);

// Applies the pixel limit (CheckPixelLimit) to every image size declared in
// the item properties of an ISO base media file (the ispe boxes of
// meta/iprp/ipco, as HEIF and AVIF files carry them), before any library
// parses the file.
void CheckDeclaredSizes(const std::vector<uint8_t>& File);

// Number of library calls that were left to finish alone after a cancel and
// are still running.
int32_t RunningAbandonedWork();
// Waits (at most Milliseconds) until no abandoned call runs any more; true
// when none does.
bool WaitForAbandonedWork(int32_t Milliseconds);

namespace Detail {
struct TWorkSync {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::exception_ptr Failure;
};
// Starts Work on a thread of its own and waits for it, checking for a cancel
// every few milliseconds. On a cancel it raises "Operation cancelled" at once
// and leaves the thread to finish alone.
void RunOnWorker(std::function<void()> Work, const std::shared_ptr<TWorkSync>& Sync);
}  // namespace Detail

// Runs Call(State) so that a cancel ends the wait within a few milliseconds,
// although the library call itself cannot be stopped. Without a cancel flag
// on this thread the call runs here. Otherwise it runs on a worker thread
// that shares State: after a cancel the caller raises "Operation cancelled"
// and the worker, which still owns State, finishes the call and releases
// State (and everything it holds) on its own. Call must therefore touch
// nothing but State and the library: no image memory of the core, no I/O
// handle, no thread-local setting of the core.
template <typename TState, typename TCall>
void RunCancellable(const std::shared_ptr<TState>& State, TCall Call) {
  if (!CancelFlag()) {
    Call(*State);
    return;
  }
  PollCancel();
  auto sync = std::make_shared<Detail::TWorkSync>();
  Detail::RunOnWorker([State, Call]() mutable { Call(*State); }, sync);
}

}  // namespace Imaging
