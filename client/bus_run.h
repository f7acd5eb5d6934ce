// zorvan-update's run on the bus: one connection, one collection, one sink object for the whole
// run. The sink and the collection's Transferred signal carry the job handle, by which each
// event is routed to the target it belongs to. At most `jobs` targets are in flight; each one's
// outcome is told in the order of the file as its predecessors are done, and its item then
// leaves the server (Remove, ReleaseObject), so that a file of any length fits the server's
// per-client limits.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client/outcome.h"
#include "client/progress_view.h"
#include "client/request.h"
#include "client/retry.h"
#include "client/run_schedule.h"
#include "client/target_update.h"

namespace zorvan_update {

// Marks the release a --rollback took back, by the sha256 of the file it was, refused in the
// server's record (Zorvan.Update1.MarkRefused on a collection of its own). The error's words when
// that fails.
std::optional<std::string> MarkRolledBack(const std::string& localFile, const std::string& sha256);

// Our timer object, for the waits of retries (BusRun::After).
inline constexpr const char* kTimerPath = "/Zorvan/Update/Timer";
inline constexpr const char* kTimerInterface = "Zorvan.Update.Timer";
inline constexpr const char* kTimerWait = "Wait";

struct RunSettings {
  bool checkOnly = false;
  std::size_t jobs = 1;
  ProgressView::Mode progress = ProgressView::Mode::Quiet;
  ProgressView::Columns columns{};
  // What a target's outcome becomes before it counts, on the bus thread (the health check of
  // an updated target, which may roll it back); none: as it is.
  // marks: where a release that failed its health check is marked (the target's item), or null.
  std::function<Outcome(const Request&, Outcome, BadReleaseMarks* marks)> settle{};
  // --retry N: a failure that may pass is tried again up to N times (retry.h).
  int retries = 0;
  // -v: the server's RequestLine signals (an https item's request and status lines) on
  // standard error.
  bool verbose = false;
  std::uint64_t retrySeed = std::random_device{}();  // the back-off's jitter
};

// Where each target's outcome goes, on the bus thread or, after a stop, the main thread.
using TellTarget = std::function<void(const Request&, const Outcome&)>;

class BusRun final : public TargetRun {
 public:
  BusRun(std::span<const Request> targets, RunSettings settings, TellTarget tell);
  ~BusRun() override;

  // Opens the connection, the collection and the sink. On a fault returns what the user should
  // be told (what is wrong and what to do); nothing has started then.
  std::optional<std::string> Open();
  // Runs every target; returns the worst status, or exit_status::ForSignal(N) when signal N
  // stopped the run.
  int Run();

  // The signal watcher's news (SIGINT, SIGTERM, SIGHUP; SIGWINCH redraws the progress).
  void Signal(int signal);
  // Zorvan.Update1.Cancel of each item, waiting for each answer; outside the run's lock.
  void CancelItems(const std::vector<sdbus::ObjectPath>& items);

  // TargetRun
  std::unique_lock<std::recursive_mutex> Hold() override { return std::unique_lock(mutex_); }
  sdbus::IConnection& Connection() override { return *connection_; }
  sdbus::IProxy& Collection() override { return *collection_; }
  bool CheckOnly() const override { return settings_.checkOnly; }
  bool CancelRequested() const override { return firstSignal_ != 0; }
  bool ServerLeft() const override { return serverLeft_; }
  TargetUpdate* Find(std::size_t index) override;
  void Downloading(std::size_t index, int32_t handle) override;
  void Finished(std::size_t index, Outcome outcome) override;

 private:
  struct End {
    bool done;
    std::string text;
  };
  void MakeTimer();
  void CollectionSignal(sdbus::Message& message);
  // Starts the targets the schedule allows; with deferred, their first calls are left to the
  // caller (listed there).
  void StartMore(std::vector<TargetUpdate*>* deferred = nullptr);
  void TellReady();
  void Ended(int32_t handle, End end);
  void Transferred(int32_t handle, int64_t received, int64_t total);
  void OnServerLeft();
  bool Parallel() const;
  RunState RunNow() const;
  void ShowRun();
  // -v: a RequestLine, named by its target in a run of several.
  void ShowLine(const std::string& line, const std::string& key);
  // The file of the running target whose item has key, in a run of several; null otherwise.
  const std::string* LineTarget(const std::string& key) const;
  // A failed target's next try, when DecideNextTry gives it one, said on standard error and
  // started (at once or After its wait). The target stays running.
  bool TryAgain(std::size_t index, const Outcome& outcome);
  // Runs step on the bus thread under the run's lock once delay (at least 1 s) has passed.
  void After(std::chrono::seconds delay, std::function<void()> step);
  // The item of a target leaves the collection and the server.
  void ReleaseItem(const TargetUpdate& target);

  const std::span<const Request> targets_;
  const RunSettings settings_;
  const TellTarget tell_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> server_;
  std::unique_ptr<sdbus::IProxy> collection_;
  sdbus::ObjectPath collectionPath_;
  std::string serverName_;  // the unique name of the server that made the collection
  sdbus::Slot leaving_;
  sdbus::Slot collectionSignals_;

  // Everything below is the bus thread's while it runs; the main thread and the signal watcher
  // look at it under mutex_.
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  RunSchedule schedule_;
  std::map<std::size_t, std::unique_ptr<TargetUpdate>> live_;
  std::vector<std::unique_ptr<TargetUpdate>> told_;  // destroyed at the next reply, not in theirs
  std::vector<std::unique_ptr<TargetUpdate>> abandoned_;  // by the server: kept to the end
  std::map<int32_t, std::size_t> byHandle_;
  std::map<int32_t, End> earlyEnds_;  // an end that came before UpdateExecutable's answer
  std::uint64_t bytesDone_ = 0;       // of the targets told
  std::map<std::size_t, std::uint64_t> totals_;  // of the running targets, as last transferred
  std::shared_ptr<ProgressView> view_;
  // Per target: its tries so far; the requests of tries on another URL (kept to the end: a
  // TargetUpdate refers to its request).
  std::map<std::size_t, TargetTries> tries_;
  std::list<Request> otherUrls_;
  std::mt19937_64 jitter_;
  std::unique_ptr<sdbus::IObject> timer_;  // see After
  std::unique_ptr<sdbus::IProxy> timerProxy_;
  std::atomic<bool> serverLeft_ = false;
  std::atomic<int> firstSignal_ = 0;
  int stopSignal_ = 0;
  int interrupts_ = 0;
};

// Blocks SIGINT, SIGTERM, SIGHUP and SIGWINCH in every thread made from here on, and hands them
// to run.Signal on a thread of their own (no work in a signal handler).
void WatchSignals(BusRun& run);

}  // namespace zorvan_update
