#include "server/quenlo/library_calls.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace zorvan::binding {
namespace {

struct Tracked {
  std::mutex mutex;
  std::condition_variable listed;
  int startsUnderWay = 0;                                          // guarded by mutex
  std::unordered_map<int32_t, std::shared_ptr<ReportSink>> sinks;  // guarded by mutex
};
// Never destroyed: a job's worker may still report while the process ends.
Tracked& TheTracked() {
  static Tracked& tracked = *new Tracked;
  return tracked;
}

// The sink of handle (taken out of the table with a final report), waiting while a start that may
// list it is under way; nullptr for a job nobody tracks.
std::shared_ptr<ReportSink> SinkOf(int32_t handle, bool final) noexcept {
  try {
    auto& tracked = TheTracked();
    std::unique_lock lock(tracked.mutex);
    tracked.listed.wait(
        lock, [&] { return tracked.startsUnderWay == 0 || tracked.sinks.count(handle) > 0; });
    const auto found = tracked.sinks.find(handle);
    if (found == tracked.sinks.end()) return nullptr;
    auto sink = found->second;
    if (final) tracked.sinks.erase(found);
    return sink;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

int32_t StartTracked(const std::function<int32_t()>& start, std::shared_ptr<ReportSink> sink) {
  auto& tracked = TheTracked();
  {
    std::lock_guard lock(tracked.mutex);
    ++tracked.startsUnderWay;
  }
  const int32_t handle = start();
  {
    std::lock_guard lock(tracked.mutex);
    if (handle >= 0) {
      sink->Started(handle);
      try {
        tracked.sinks[handle] = std::move(sink);
      } catch (const std::bad_alloc&) {  // its reports then go nowhere; the job ends by itself
      }
    }
    --tracked.startsUnderWay;
  }
  tracked.listed.notify_all();
  return handle;
}

int32_t OnTrackedError(int32_t handle, const char* message, int32_t length) {
  if (auto sink = SinkOf(handle, true)) sink->Failed(message, length);
  return 0;
}

int32_t OnTrackedProgress64(int32_t handle, int64_t total, int64_t received, int32_t* cancel) {
  const auto sink = SinkOf(handle, false);
  const bool stop = sink && sink->Progress(total, received);
  if (cancel) *cancel = stop ? -1 : 0;
  return 0;
}

int32_t OnTrackedProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel) {
  return OnTrackedProgress64(handle, total, received, cancel);
}

int32_t OnTrackedDone(int32_t handle) {
  if (auto sink = SinkOf(handle, true)) sink->Finished(nullptr, 0);
  return 0;
}

int32_t OnTrackedDoneData(int32_t handle, const char* body, int32_t length) {
  if (auto sink = SinkOf(handle, true)) sink->Finished(body, length);
  return 0;
}

void OnTrackedReply(int32_t handle, const QuenloReply* reply) {
  if (!reply) return;
  if (auto sink = SinkOf(handle, false)) sink->Reply(*reply);
}

void OnTrackedDigests(int32_t handle, const QuenloDigests* digests) {
  if (!digests) return;
  if (auto sink = SinkOf(handle, false)) sink->Digests(*digests);
}

QuenloCallbacks TrackedCallbacks() {
  QuenloCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.onError = OnTrackedError;
  callbacks.onProgress = OnTrackedProgress64;
  callbacks.onDone = OnTrackedDone;
  callbacks.onDoneData = OnTrackedDoneData;
  callbacks.onReply = OnTrackedReply;
  callbacks.onDigests = OnTrackedDigests;
  return callbacks;
}

}  // namespace zorvan::binding
