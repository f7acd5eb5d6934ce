// The start of an asynchronous job: its slot is leased and filled, and a worker thread is
// handed everything it works with, so that nothing below this layer reaches back for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "transfer/common/log_error.h"
#include "transfer/jobs/job_table.h"

namespace quenlo {

struct JobTargets {
  intptr_t error;
  intptr_t progress;
  intptr_t done;
};

// What a worker is handed when it starts: the lease on its slot (filled), the cancel marker it
// obeys, and where its diagnostic lines go.
struct JobSettings;

struct WorkerStart {
  SlotLease lease;
  std::atomic<int32_t>* cancelMarker;
  LogLine log;
  std::shared_ptr<const JobSettings> settings{};  // the new exports' job; null for the first ones
};

// A worker: the reporting rules of a job, run on the job's own thread.
using Worker = void (*)(WorkerStart start);

// Leases a slot of table and fills it (texts cut to their fields), starts worker on its own
// thread, pauses 5 ms and returns the handle. -1 when no slot could be leased (logged) or no
// thread started; the slot is then free again and nothing runs.
int32_t StartJob(JobTable& table, std::atomic<int32_t>& cancelMarker, LogLine log,
                 std::string_view url, std::string_view localFile, std::string_view user,
                 std::string_view password, JobTargets targets, int32_t mode, Worker worker,
                 std::shared_ptr<const JobSettings> settings = nullptr);

}  // namespace quenlo
