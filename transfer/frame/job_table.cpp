#include "frame/job_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/error_number.h"
#include "frame/log_error.h"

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

JobTable::JobTable() { slots_.push_back(std::make_unique<DownloadJob>()); }

int32_t JobTable::NextDn() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->in_use.load() == 0) {
      slots_[i]->in_use.store(1);
      return static_cast<int32_t>(i);
    }
  }
  try {
    if (slots_.size() >= static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
    slots_.reserve(slots_.size() + 1);  // may throw; the table is then unchanged
    slots_.push_back(std::make_unique<DownloadJob>());
  } catch (const std::bad_alloc&) {
    LogError("Error in NextDn: ", kOutOfMemory);
    return -1;
  }
  slots_.back()->in_use.store(1);
  return static_cast<int32_t>(slots_.size() - 1);
}

void JobTable::ClearDn(int32_t handle) {
  DownloadJob& slot = Slot(handle);
  CopyText(slot.url, "");
  CopyText(slot.local_file, "");
  CopyText(slot.user, "");
  CopyText(slot.password, "");
  slot.error_target.store(0);
  slot.done_target.store(0);
  slot.progress_target.store(0);
  slot.mode.store(0);
}

DownloadJob& JobTable::Slot(int32_t handle) {
  std::lock_guard lock(mutex_);
  return *slots_.at(static_cast<size_t>(handle));
}

size_t JobTable::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

bool JobTable::Reset() noexcept {
  // The allocation function is called by name: a checked nothrow new-expression may be folded
  // away by the optimiser, and with it the failure path.
  void* storage = ::operator new(sizeof(DownloadJob), std::nothrow);
  if (storage == nullptr) return false;
  std::unique_ptr<DownloadJob> fresh(new (storage) DownloadJob());
  std::lock_guard lock(mutex_);
  try {
    retired_.reserve(retired_.size() + slots_.size());  // then nothing below allocates
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (auto& slot : slots_) retired_.push_back(std::move(slot));
  slots_.clear();
  slots_.push_back(std::move(fresh));
  return true;
}

JobTable& Jobs() {
  // Never destroyed: detached job threads may still use their slots while the process exits.
  static JobTable* const table = new JobTable;
  return *table;
}

std::atomic<int32_t>& CancelMarker() {
  static std::atomic<int32_t> marker{kNoCancelRequest};
  return marker;
}

int32_t StartJob(std::string_view url, std::string_view local_file, std::string_view user,
                 std::string_view password, JobTargets targets, int32_t mode,
                 ThreadRoutine routine) {
  int32_t handle = Jobs().NextDn();
  if (handle < 0) return -1;
  DownloadJob& slot = Jobs().Slot(handle);
  CopyText(slot.url, url);
  CopyText(slot.local_file, local_file);
  CopyText(slot.user, user);
  CopyText(slot.password, password);
  slot.error_target.store(targets.error);
  slot.progress_target.store(targets.progress);
  slot.done_target.store(targets.done);
  slot.mode.store(mode);
  if (!ThreadStart(routine, handle)) {
    // Nothing will ever run in this slot or report: give it back rather than hold it forever.
    slot.in_use.store(0);
    return -1;
  }
  Pause(kStartPauseMs);
  return handle;
}

}  // namespace quenlo
