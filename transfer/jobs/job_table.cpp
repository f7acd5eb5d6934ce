#include "jobs/job_table.h"

#include <cstring>
#include <new>
#include <utility>

namespace quenlo {

void ClearSlot(DownloadJob& slot) {
  std::memset(slot.url, 0, sizeof slot.url);
  std::memset(slot.local_file, 0, sizeof slot.local_file);
  std::memset(slot.user, 0, sizeof slot.user);
  std::memset(slot.password, 0, sizeof slot.password);
  slot.error_target.store(0);
  slot.done_target.store(0);
  slot.progress_target.store(0);
  slot.mode.store(0);
}

SlotLease::SlotLease(SlotLease&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      handle_(std::exchange(other.handle_, -1)),
      clear_on_release_(std::exchange(other.clear_on_release_, false)) {}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = std::exchange(other.slot_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
    clear_on_release_ = std::exchange(other.clear_on_release_, false);
  }
  return *this;
}

void SlotLease::ReleaseAsIs() {
  clear_on_release_ = false;
  Release();
}

void SlotLease::Release() {
  if (slot_ == nullptr) return;
  if (clear_on_release_) ClearSlot(*slot_);
  std::exchange(slot_, nullptr)->in_use.store(0);
}

JobTable::JobTable() { slots_.push_back(std::make_unique<DownloadJob>()); }

SlotLease JobTable::Reserve() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->in_use.load() == 0) {
      slots_[i]->in_use.store(1);
      return SlotLease(*slots_[i], static_cast<int32_t>(i));
    }
  }
  try {
    if (slots_.size() >= static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
    slots_.reserve(slots_.size() + 1);  // may throw; the table is then unchanged
    slots_.push_back(std::make_unique<DownloadJob>());
  } catch (const std::bad_alloc&) {
    return SlotLease();
  }
  slots_.back()->in_use.store(1);
  return SlotLease(*slots_.back(), static_cast<int32_t>(slots_.size() - 1));
}

DownloadJob& JobTable::Slot(int32_t handle) {
  std::lock_guard lock(mutex_);
  return *slots_.at(static_cast<size_t>(handle));
}

size_t JobTable::Size() const {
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
  static JobTable* const table = new JobTable;
  return *table;
}

std::atomic<int32_t>& CancelMarker() {
  static std::atomic<int32_t> marker{kNoCancelRequest};
  return marker;
}

}  // namespace quenlo
