#include "transfer/jobs/job_start.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "transfer/common/error_number.h"
#include "transfer/jobs/thread.h"

namespace quenlo {
namespace {

constexpr int32_t kStartPauseMs = 5;

template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  size_t length = std::min(text.size(), N - 1);  // cut without notice
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, N - length);
}

}  // namespace

int32_t StartJob(JobTable& table, std::atomic<int32_t>& cancelMarker, LogLine log,
                 std::string_view url, std::string_view localFile, std::string_view user,
                 std::string_view password, JobTargets targets, int32_t mode, Worker worker,
                 std::shared_ptr<const JobSettings> settings) {
  SlotLease lease = table.Reserve();
  if (!lease.Held()) {
    LogError(log, "Error in NextDn: ", kOutOfMemory);
    return -1;
  }
  const int32_t handle = lease.Handle();
  DownloadJob& slot = lease.Slot();
  CopyText(slot.url, url);
  CopyText(slot.localFile, localFile);
  CopyText(slot.user, user);
  CopyText(slot.password, password);
  slot.errorTarget.store(targets.error);
  slot.progressTarget.store(targets.progress);
  slot.doneTarget.store(targets.done);
  slot.mode.store(mode);
  // Without a thread the lease comes back here (or dies with the thread's state) and hands the
  // slot back: nothing will ever run in it or report.
  if (!StartThread(worker, WorkerStart{std::move(lease), &cancelMarker, log, std::move(settings)}))
    return -1;
  Pause(kStartPauseMs);
  return handle;
}

}  // namespace quenlo
