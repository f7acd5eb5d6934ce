#include "transfer/jobs/job_table.h"

#include <cstring>
#include <new>
#include <utility>

namespace quenlo {

void ClearSlot(DownloadJob& slot) {
  std::memset(slot.url, 0, sizeof slot.url);
  std::memset(slot.localFile, 0, sizeof slot.localFile);
  std::memset(slot.user, 0, sizeof slot.user);
  std::memset(slot.password, 0, sizeof slot.password);
  slot.errorTarget.store(0);
  slot.doneTarget.store(0);
  slot.progressTarget.store(0);
  slot.mode.store(0);
}

SlotLease::SlotLease(SlotLease&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      handle_(std::exchange(other.handle_, -1)),
      clearOnRelease_(std::exchange(other.clearOnRelease_, false)) {}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  // Without this test a self-move would release the slot and leave the lease empty.
  if (this != &other) {
    Release();
    slot_ = std::exchange(other.slot_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
    clearOnRelease_ = std::exchange(other.clearOnRelease_, false);
  }
  return *this;
}

void SlotLease::ReleaseAsIs() {
  clearOnRelease_ = false;
  Release();
}

void SlotLease::Release() {
  if (slot_ == nullptr) return;
  // Clearing comes first: once the flag is 0, Reserve may give the slot to another job, whose
  // fields a late clear would wipe.
  if (clearOnRelease_) ClearSlot(*slot_);
  std::exchange(slot_, nullptr)->inUse.store(0);
}

JobTable::JobTable() { slots_.push_back(std::make_unique<DownloadJob>()); }

SlotLease JobTable::Reserve() {
  std::lock_guard lock(mutex_);
  // With slots 0 and 2 of three taken, this gives handle 1; with all three taken, the growth below
  // gives 3.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->inUse.load() == 0) {
      slots_[i]->inUse.store(1);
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
  slots_.back()->inUse.store(1);
  return SlotLease(*slots_.back(), static_cast<int32_t>(slots_.size() - 1));
}

DownloadJob& JobTable::Slot(int32_t handle) {
  std::lock_guard lock(mutex_);
  // A handle of -1 converts to a huge index, so at() throws std::out_of_range.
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
  // clear() keeps the vector's capacity, at least one since the constructor, so this push_back
  // cannot throw.
  slots_.push_back(std::move(fresh));
  return true;
}

JobTable& Jobs() {
  static JobTable* const kTable = new JobTable;
  return *kTable;
}

std::atomic<int32_t>& CancelMarker() {
  static std::atomic<int32_t> marker{kNoCancelRequest};
  return marker;
}

}  // namespace quenlo
