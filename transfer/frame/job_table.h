// The table of asynchronous jobs, the cancel marker and the common start of a job.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/thread.h"

namespace quenlo {

// One slot. Slots are allocated one by one and never move, so a worker may keep a reference to
// its slot while the table grows.
struct DownloadJob {
  char url[520];
  char local_file[260];
  char user[260];
  char password[260];
  std::atomic<intptr_t> error_target;
  std::atomic<intptr_t> done_target;
  std::atomic<intptr_t> progress_target;
  std::atomic<int32_t> mode;
  std::atomic<int32_t> in_use;
};

struct JobTargets {
  intptr_t error;
  intptr_t progress;
  intptr_t done;
};

class JobTable {
 public:
  // Reserves the lowest free slot, growing by one when all are in use; -1 when it cannot grow.
  int32_t NextDn();
  // Empties the texts and zeroes targets and mode; the in-use flag stays.
  void ClearDn(int32_t handle);
  // The slot of a handle that NextDn gave; the reference stays valid for the life of the
  // process, also across growth and Reset (a worker takes it once, when it starts).
  DownloadJob& Slot(int32_t handle);
  size_t size() const;
  // Back to one zeroed, free slot. The old slots stay allocated (a running job may still hold
  // one), but no handle names them any more. False, and the table as it was, without memory.
  bool Reset() noexcept;

  JobTable();

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DownloadJob>> slots_;
  std::vector<std::unique_ptr<DownloadJob>> retired_;
};

JobTable& Jobs();
std::atomic<int32_t>& CancelMarker();

inline constexpr int32_t kNoCancelRequest = -1;
inline constexpr int32_t kCancelWindowJobs = -100;

// Reserves and fills a slot (texts cut to their fields), starts routine(handle) on its own
// thread, pauses 5 ms and returns the handle. -1 when no slot could be reserved or no thread
// started; the slot is then free again and nothing runs.
int32_t StartJob(std::string_view url, std::string_view local_file, std::string_view user,
                 std::string_view password, JobTargets targets, int32_t mode,
                 ThreadRoutine routine);

}  // namespace quenlo
