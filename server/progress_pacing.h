// Which progress reports of a download job are raised as DownloadProgress. The library reports
// every 4096-byte block (65,536 reports for 256 MiB), and each raised report costs a hand-over
// to the server thread and a round trip to every sink, far more than the block itself. So the
// worker decides before any hand-over: a report is raised when its percentage differs from the
// one last raised for the job (without a length: its byte count) and at least kInterval has
// passed since then, and always for the job's first report and its last (the repeat of the final
// count that comes with the empty block at the end of the stream, or received >= total when the
// total is known). A download of a second or less raises a handful of events, a slow one one per
// percent, or one per kInterval without a length. A report that is not raised gets the cancel
// answer of the last raised one at once, so a sink's cancel ends the job after the current block.
//
// Any thread; one worker reports per job at a time. No allocation per report: a job's entry is
// made with its first report and goes with its last one or its done or error report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace zorvan {

class ProgressPacing {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  explicit ProgressPacing(Now now = &Clock::now) : now_(std::move(now)) {}

  // What becomes of one report: raised (the server's answer goes into the cancel word), or
  // answered at once with cancel.
  struct PaceDecision {
    bool raise;
    bool cancel;  // when not raised
  };
  PaceDecision Report(int32_t handle, int64_t total, int64_t received, int32_t percentage);
  // The answer to the job's raised report; it stays in force until the next one is raised. Gives
  // the answer in force, the one that goes into the cancel word: cancel after Cancel (which may
  // come while the sinks answer).
  bool Answered(int32_t handle, bool cancel);
  // Every running job's answer in force becomes cancel (shutdown).
  void CancelAll();
  // Every later report of one job answers cancel, whatever the sinks say (nothing when it has not
  // reported yet: its first report is raised, and the server answers it).
  void Cancel(int32_t handle);
  // Raises every report of the job from received >= bytes on (the server then answers cancel),
  // until Unbound: the bound outlives End, for the server sets and clears it on its own thread.
  void Bound(int32_t handle, int64_t bytes);
  void Unbound(int32_t handle);
  // The job ended: its handle's next report is a new job's first.
  void End(int32_t handle);
  // Forgets every job and reads the time from now from here on.
  void Restart(Now now);

 private:
  struct PacedJob {
    int32_t percentage = 0;      // of the report raised last
    int64_t raisedReceived = 0;  // of the report raised last
    Clock::time_point raisedAt;
    int64_t received = 0;    // of the report received last
    bool cancel = false;     // the answer in force
    bool cancelled = false;  // by Cancel, for good
  };
  std::mutex mutex_;
  Now now_;                                      // guarded by mutex_
  std::unordered_map<int32_t, PacedJob> jobs_;   // guarded by mutex_
  std::unordered_map<int32_t, int64_t> bounds_;  // guarded by mutex_
};

}  // namespace zorvan
