// UpdateServer: owns the jobs of the process, their limits and the routing of their events. An
// update is one UpdateJob (server/job/update_job.h) in one table, keyed by id, and it passes the
// stages that server/job/update_stages.h lists; this class starts a job, hands each report to its
// job's stage, and ends it.
//
// Registration is kept per client, so that two clients never see each other's reports: a job's
// reports go to the collection most recently created by the client whose update check started
// it, looked up when the report comes. A collection whose client had started a running job
// stays alive (held by the job) until that job ends; a report whose collection is gone does
// nothing (progress answers no cancel).
//
// One job at a time per item and per target path in the whole server; per client connection at
// most kMaxItemsPerClient items and kMaxJobsPerClient running checks and jobs.
//
// Threads: every member runs on the server thread, the one that runs Loop(). The reports come
// from the library's workers; each hands its work to the loop and waits (progress reports only
// when they are raised, see ProgressPacing), the server thread never waits for a worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/download_collection.h"
#include "server/download_item.h"
#include "server/event_loop.h"
#include "server/job/job_calls.h"
#include "server/job/update_job.h"
#include "server/job/update_stages.h"
#include "server/job_record.h"
#include "server/progress_pacing.h"
#include "server/quenlo/quenlo_binding.h"
#include "server/update_check.h"

namespace zorvan {

struct ServerOptions {
  std::string libraryName = kQuenloLibraryName;  // what the binding dlopens
  // The time the reports pace progress by (see ProgressPacing).
  ProgressPacing::Now progressClock = &ProgressPacing::Clock::now;
};

class UpdateServer final : public JobReports, private StageHost {
 public:
  static constexpr std::size_t kMaxItemsPerClient = 1024;
  static constexpr std::size_t kMaxJobsPerClient = 32;
  using CheckMode = zorvan::CheckMode;
  using CheckDone = zorvan::CheckDone;

  // The server with its loop (7 when no eventfd). It becomes the process's server, replacing any
  // earlier one for the reports.
  static Result<std::unique_ptr<UpdateServer>> Create(ServerOptions options = {});
  // Closes the loop (queued reports are dropped, their workers released with no cancel) and
  // stops the reports. On the server thread, after the hosting has dropped its objects.
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  EventLoop& Loop() { return *loop_; }

  // A new collection, registered as client's latest (replacing its earlier one). Its Add counts
  // against client's items.
  std::shared_ptr<DownloadCollection> CreateCollection(const ClientId& client);
  // A new item of client's, outside any collection; kLimit past kMaxItemsPerClient live items.
  Result<std::shared_ptr<DownloadItem>> CreateItem(const ClientId& client);
  // The client left the bus: its count of items goes (its items live on only with their jobs).
  void ForgetClient(const ClientId& client);

  // The update check of item (the bus's UpdateExecutable): a new job through the stages, given's
  // empty texts standing for the item's properties. done gets the CheckResult (kUpdate with the
  // JobHandle once the download started) or the error (53, 453, 13, 5, 6, 7); the item keeps the
  // outcome for Zorvan.Update1 either way. done is called on the server thread: within this call
  // for an early error, otherwise from a later loop task, and never if the loop closes first.
  // client decides where the job's reports go: the collection that client created last.
  //
  // While item's job runs, the check starts nothing and answers that job's handle; while its
  // check runs, done gets that check's answer. Another item's job or check for the same target
  // path, or kMaxJobsPerClient of client's running already, make it kFailed at once.
  //
  // With kLookOnly the check starts nothing: where it would start the download it ends as
  // kUpdate with no job (Zorvan.Update1.Check, a look that changes no file). While item's job or
  // check runs, a look answers only its caller and changes nothing of the item.
  void CheckForUpdate(const std::shared_ptr<DownloadItem>& item, const ClientId& client,
                      UpdateRequest given, CheckDone done, CheckMode mode = CheckMode::kUpdate);

  // Marks the release of item's last committed job bad (Zorvan.Update1.MarkBad), see
  // MarkReleaseBad.
  Status MarkBad(const DownloadItem& item) const;

  // Transfers started and not yet ended.
  std::size_t RunningJobs() const;
  // A job runs or an update check waits for its web server.
  bool Busy() const { return !jobs_.empty(); }
  // The transfer library gives back its kept connections and caches (the idle trim); it is not
  // loaded for this.
  void ReleaseIdleTransfers() { library_.ReleaseIdle(); }
  // Called on the server thread whenever Busy() turns false (for the idle exit).
  void SetIdleHandler(std::function<void()> handler) { idleHandler_ = std::move(handler); }
  // Shutdown: from now on every progress report answers cancel, whatever the sinks say, and a
  // job's error report removes its temporary file (the process may end before the worker does).
  void CancelAllJobs();
  // Ends the running job that item's update check started: its cancel word is set (an https job
  // ends within a block, or within a second while nothing arrives), its next progress report
  // answers cancel, and the job reports "Transfer cancelled". Nothing when no such job runs. A
  // job on the first exports (http://) has no per-job word: a stalled one ends by its time-out.
  void CancelJobOf(const DownloadItem& item);

  // The reports of a job, handed to its stage on the server thread. A job's reports match only
  // the item whose check started it, and only while that item is in the routed collection.
  WorkerWork ReportDone(JobId id) override;
  void ReportError(JobId id, const std::string& message) override;
  void ReportProgress(JobId id, ProgressReport report,
                      std::function<void(bool cancel)> answer) override;
  void ReportReply(JobId id, ReplyFacts reply) override;
  void ReportDigests(JobId id, verify::WrittenDigests digests) override;
  void ReportLine(JobId id, const std::string& line) override;
  void ReportStarted(JobId id, int32_t handle) override;

 private:
  explicit UpdateServer(std::shared_ptr<EventLoop> loop, ServerOptions options);

  // StageHost
  QuenloBinding& Library() override { return library_; }
  HoldRegistry& Holds() override { return holds_; }
  std::string Admit(UpdateJob& job) override;
  bool PostToJob(JobId id, std::function<void(UpdateJob&)> then) override;
  void RunForJob(JobId id, const std::function<void(UpdateJob&)>& then) override;
  std::shared_ptr<DownloadCollection> Route(const UpdateJob& job) const override;
  void Forget(JobId id) override;
  bool Stopping() const override { return cancelAll_; }
  const std::shared_ptr<std::atomic<bool>>& StopFetches() const override { return stopFetches_; }

  UpdateJob* Find(JobId id);
  // The job of item (a check or a transfer); nullptr when none runs.
  UpdateJob* JobOf(const DownloadItem& item);
  std::shared_ptr<DownloadCollection> RegisteredFor(const ClientId& client) const;
  // kLimit when client has kMaxItemsPerClient live items; otherwise item counts as client's.
  Status AdmitItem(const ClientId& client, const std::shared_ptr<DownloadItem>& item);

  std::shared_ptr<EventLoop> loop_;
  QuenloBinding library_;
  UpdateStages stages_{*this};
  HoldRegistry holds_;
  std::map<JobId, std::unique_ptr<UpdateJob>> jobs_;  // declared after holds_: jobs go first
  JobId nextJob_ = 1;
  std::map<ClientId, std::weak_ptr<DownloadCollection>> latestCollections_;
  std::map<ClientId, std::vector<std::weak_ptr<DownloadItem>>> clientItems_;
  bool cancelAll_ = false;
  std::shared_ptr<std::atomic<bool>> stopFetches_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> idleHandler_;
};

}  // namespace zorvan
