// UpdateServer: the server's state and its work. It runs the update checks of items (temporary
// names, the web server's answer, the comparison, the download's start), knows the running jobs
// and the collection each reports to, and finishes a job's items when it ends. One UpdateServer
// per process: the library's callbacks (download_callbacks.h) find it process-wide and hand it
// their reports.
//
// Registration is kept per client, so that two clients never see each other's reports: a job's
// reports go to the collection most recently created by the client whose update check started
// it, looked up when the report comes. A collection whose client had started a running job
// stays alive (held here) until that job ends; a report whose collection is gone does nothing
// (progress answers no cancel).
//
// Threads: every member runs on the server thread, the one that runs Loop(). The callbacks run
// on the library's workers; each hands its work to the loop and waits (progress reports only
// when they are raised, see ProgressPacing), the server thread never waits for a worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "download_callbacks.h"
#include "download_checks.h"
#include "download_collection.h"
#include "download_item.h"
#include "event_loop.h"
#include "progress_pacing.h"
#include "quenlo_binding.h"
#include "result.h"
#include "update_check.h"

namespace zorvan {

// The calling client's identity: its unique name on the bus (any stable text without a bus).
using ClientId = std::string;

struct ServerOptions {
  std::string libraryName = kQuenloLibraryName;  // what the binding dlopens
  // The time the callbacks pace progress reports by (see ProgressPacing).
  ProgressPacing::Now progressClock = &ProgressPacing::Clock::now;
};

class UpdateServer final : public JobReports {
 public:
  // The server with its loop (7 when no eventfd). It becomes the process's server, replacing any
  // earlier one for the callbacks.
  static Result<std::unique_ptr<UpdateServer>> Create(ServerOptions options = {});
  // Closes the loop (queued reports are dropped, their workers released with no cancel) and
  // unregisters for the callbacks. On the server thread, after the hosting has dropped its objects.
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  EventLoop& Loop() { return *loop_; }

  // A new collection, registered as client's latest (replacing its earlier one).
  std::shared_ptr<DownloadCollection> CreateCollection(const ClientId& client);

  // The update check of item (the bus's UpdateExecutable): given's empty texts stand for the
  // item's properties. Refuses (5) a local file that is not absolute and a URL with a control
  // byte. Reserves the item's TempFile (an empty 0600 file, see update::ReserveTempFile), asks
  // HTTPRemoteFileInfoAuth with the item's credentials and, when the remote file is newer
  // (update::RemoteIsNewer) or the local file is missing, starts the download into TempFile.
  // Only a 200 reply with a readable Last-Modified value counts: any other outcome is the
  // verdict kFailed with the reason, and starts nothing. done gets the CheckResult or the error
  // (53, 453, 13, 5, 6, 7; 7 also when the library could start no job); the item keeps the
  // outcome for Zorvan.Update1 either way. A check that starts no job removes its file again.
  //
  // HTTPRemoteFileInfoAuth runs off the server thread; done is called on the server thread when
  // the check ends: within this call for an early error, otherwise from a later loop task. done
  // is never called if the loop closes first. client decides where the job's reports go: the
  // collection that client created last (CreateCollection).
  //
  // With kLookOnly the check starts nothing: where it would start the download it ends as
  // kUpdate with no job (Zorvan.Update1.Check, a look that changes no file).
  enum class CheckMode { kUpdate, kLookOnly };
  using CheckDone = std::function<void(Result<update::CheckResult> result)>;
  void CheckForUpdate(const std::shared_ptr<DownloadItem>& item, const ClientId& client,
                      UpdateRequest given, CheckDone done, CheckMode mode = CheckMode::kUpdate);

  // Jobs started and not yet ended.
  std::size_t RunningJobs() const { return jobs_.size(); }
  // A job runs or an update check waits for its web server.
  bool Busy() const { return !jobs_.empty() || checksInFlight_ > 0; }
  // Called on the server thread whenever Busy() turns false (for the idle exit).
  void SetIdleHandler(std::function<void()> handler) { idleHandler_ = std::move(handler); }
  // Shutdown: from now on every progress report answers cancel, whatever the sinks say, and a
  // job's error report removes its temporary file (the process may end before the worker does).
  void CancelAllJobs();
  // Ends the running job that item's update check started: its next progress report answers
  // cancel, and the job reports "Transfer cancelled". Nothing when no such job runs. The library
  // has no per-job cancel: a job whose connection has stalled ends by the library's time-out.
  void CancelJobOf(const DownloadItem& item);

  // The work of the three callbacks, on the server thread. A job's reports match only the item
  // whose check started it (never another item with the same DownloadHandle), and only while
  // that item is in the routed collection. Done commits it, unless its finished file is empty or
  // of another size than the check found ("Webserver rejection. See details in '<file>'", the
  // file kept) or the target cannot be replaced (the reason): both are DownloadError. With a key
  // or a pin on the item, the finished file is checked first, on the job's worker (StartChecks),
  // and only a file that passes is committed. A progress report past the checked size (or at
  // 2^31-1 bytes without one) is answered cancel, and the job's error then says so. A failed
  // job's temporary file is removed.
  WorkerWork ReportDone(int32_t handle) override;
  void ReportError(int32_t handle, const std::string& message) override;
  void ReportProgress(int32_t handle, ProgressReport report,
                      std::function<void(bool cancel)> answer) override;

 private:
  struct Check;
  struct Job {
    std::shared_ptr<DownloadItem> item;  // the item whose update check started the job
    ClientId client;
    std::shared_ptr<DownloadCollection> keepAlive;  // the client's collection when the check began
    std::string tempFile;                           // reserved until the job ends
    bool cancelled = false;                         // by CancelJobOf: every report answers cancel
    int32_t bound = 0;     // the first byte count that cannot commit: checked size + 1, or 2^31-1
    bool overrun = false;  // a report reached the bound: cancelled, its error says why
    // What the finished file must pass before Commit; none: it is committed as it is. Taken
    // when its checks start, which then stop at the next block once stopChecks is true.
    std::optional<DownloadChecks> checks{};
    std::shared_ptr<std::atomic<bool>> stopChecks{};
  };

  explicit UpdateServer(std::shared_ptr<EventLoop> loop, ServerOptions options);
  // The second half of the check, on the server thread, with what the web server answered.
  void FinishCheck(const Check& check, std::string reference, int32_t size);
  // The end of a check whose download was started off the server thread: handle is what
  // HTTPDownloadAsync gave, bound the first byte count that cannot commit.
  void FinishStart(const Check& check, int32_t handle, int32_t bound);
  // Ends a check that started no job: its temporary name is free again.
  void EndCheck(const Check& check, Result<update::CheckResult> result);
  // A finished download with checks: they run on the job's worker, FinishChecks takes their
  // verdict back on the server thread. Only a file that passed is committed (CommitJob); any
  // other is removed and its job ends with DownloadError and the verdict's text.
  WorkerWork StartChecks(int32_t handle, Job& job);
  void FinishChecks(int32_t handle, const verify::Outcome<std::string>& verdict);
  // The end of a Done report (see ReportDone); verified: the Verified text its item keeps once
  // committed.
  void CommitJob(int32_t handle, const std::optional<std::string>& verified);

  std::shared_ptr<DownloadCollection> RegisteredFor(const ClientId& client) const;
  // A job's collection by its handle; nullptr when none is known or it is gone.
  std::shared_ptr<DownloadCollection> Route(int32_t handle) const;
  void JobStarted(int32_t handle, Job job);
  void EndJob(int32_t handle);
  void CheckEnded();
  // Temporary names of running checks and jobs: not chosen again while they are in use.
  bool TempFileReserved(const std::string& path) const {
    return reservedTempFiles_.count(path) > 0;
  }
  void ReleaseTempFile(const std::string& path);

  std::shared_ptr<EventLoop> loop_;
  QuenloBinding library_;
  std::map<ClientId, std::weak_ptr<DownloadCollection>> latestCollections_;
  std::map<int32_t, Job> jobs_;
  std::multiset<std::string> reservedTempFiles_;
  std::size_t checksInFlight_ = 0;
  bool cancelAll_ = false;
  std::function<void()> idleHandler_;
};

}  // namespace zorvan
