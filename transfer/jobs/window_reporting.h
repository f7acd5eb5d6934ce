// Reports of a window job: texts set on the host windows stored in the job's slot, each starting
// with the job's handle. Each window is read from the slot when its text is sent; 0 sends nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/jobs/job_table.h"

namespace quenlo {

inline constexpr size_t kMaxWindowText = 259;

class WindowReports {
 public:
  WindowReports(const DownloadJob& slot, int32_t handle, std::atomic<int32_t>& cancelMarker)
      : slot_(slot), handle_(handle), cancelMarker_(cancelMarker) {}

  // handle|message to the error window, cut to 259 characters.
  void ErrorText(std::string_view message) const;
  // handle|total|received to the progress window; then, when there is a progress window, takes a
  // pending request from the cancel marker into cancel. Allocates nothing.
  void ProgressText(int32_t total, int32_t received, int32_t& cancel) const;
  // Takes a pending request from the cancel marker into cancel, as ProgressText does, when
  // there is a progress window. Allocates nothing.
  void TakeCancelRequest(int32_t& cancel) const;
  // handle to the done window.
  void DoneText() const;
  // Puts body into ResponseBuffer (whether or not there is a done window), sends
  // handle|address|length to the done window, never cut, then the report pause. Throws
  // std::bad_alloc, before anything is sent, when the buffer cannot take the body.
  void DoneData(std::string&& body) const;

 private:
  const DownloadJob& slot_;
  int32_t handle_;
  std::atomic<int32_t>& cancelMarker_;
};

}  // namespace quenlo
