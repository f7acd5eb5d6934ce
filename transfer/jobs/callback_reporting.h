// Reports of a callback job: calls of the host functions stored in the job's slot. Each target is
// read from the slot when its report is made; a target of 0 makes no report.
#pragma once

#include <cstdint>
#include <string_view>

#include "transfer/jobs/job_table.h"

namespace quenlo {

class CallbackReports {
 public:
  CallbackReports(const DownloadJob& slot, int32_t handle) : slot_(slot), handle_(handle) {}

  // error(handle, message, its length), then the report pause.
  void Error(const char* message) const;
  // progress(handle, total, received, cancel); allocates nothing.
  void Progress(int32_t total, int32_t received, int32_t* cancel) const;
  // done(handle).
  void Done() const;
  // done(handle, body, length), then the report pause.
  void DoneData(std::string_view body) const;

 private:
  const DownloadJob& slot_;
  int32_t handle_;
};

}  // namespace quenlo
