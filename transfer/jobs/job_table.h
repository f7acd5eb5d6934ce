// The table of asynchronous jobs, the leases on its slots and the cancel marker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quenlo {

// One slot. Slots are allocated one by one and never move, so a lease may keep a reference to
// its slot while the table grows.
struct DownloadJob {
  char url[520];
  char localFile[260];
  char user[260];
  char password[260];
  std::atomic<intptr_t> errorTarget;
  std::atomic<intptr_t> doneTarget;
  std::atomic<intptr_t> progressTarget;
  std::atomic<int32_t> mode;
  std::atomic<int32_t> inUse;
};

// Empties the texts and zeroes targets and mode; the in-use flag stays.
void ClearSlot(DownloadJob& slot);

// A reserved slot, held by one job. The destructor hands the slot back (its in-use flag to 0),
// emptied first when ClearOnRelease was asked for; ReleaseAsIs hands it back at once, as it is.
// The slot stays allocated for the life of the process, also across the table's Reset.
class SlotLease {
 public:
  SlotLease() = default;
  SlotLease(DownloadJob& slot, int32_t handle) : slot_(&slot), handle_(handle) {}
  SlotLease(SlotLease&& other) noexcept;
  SlotLease& operator=(SlotLease&& other) noexcept;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() { Release(); }

  bool Held() const { return slot_ != nullptr; }
  DownloadJob& Slot() const { return *slot_; }
  int32_t Handle() const { return handle_; }

  // The slot is emptied (ClearSlot) before it is handed back.
  void ClearOnRelease() { clearOnRelease_ = true; }
  // Hands the slot back now without emptying it, whatever ClearOnRelease asked for: for a job
  // that ends before it has used its slot, whose texts then stay as they were.
  void ReleaseAsIs();

 private:
  void Release();

  DownloadJob* slot_ = nullptr;
  int32_t handle_ = -1;
  bool clearOnRelease_ = false;
};

class JobTable {
 public:
  // Leases the lowest free slot, growing by one when all are in use; no lease (Held() false)
  // when the table cannot grow.
  SlotLease Reserve();
  // The slot of a handle that Reserve gave; the reference stays valid for the life of the
  // process, also across growth and Reset.
  DownloadJob& Slot(int32_t handle);
  size_t Size() const;
  // Back to one zeroed, free slot. The old slots stay allocated (a running job may still hold
  // one), but no handle names them any more. False, and the table as it was, without memory.
  bool Reset() noexcept;

  JobTable();

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DownloadJob>> slots_;
  std::vector<std::unique_ptr<DownloadJob>> retired_;
};

// The table of the exported jobs. Never destroyed: detached job threads may still hold leases on
// its slots while the process exits.
JobTable& Jobs();

// The cancel marker: CancelJobs stores a request in it, window jobs look at it and take it over.
std::atomic<int32_t>& CancelMarker();

inline constexpr int32_t kNoCancelRequest = -1;
inline constexpr int32_t kCancelWindowJobs = -100;

}  // namespace quenlo
