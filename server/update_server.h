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
// Every check copies what it and its job use into a JobRecord (job_record.h); the job reads only
// that. One job at a time per item and per target path in the whole server; per client
// connection at most kMaxItemsPerClient items and kMaxJobsPerClient running checks and jobs.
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
#include <vector>

#include "base/result.h"
#include "server/download_callbacks.h"
#include "server/download_collection.h"
#include "server/download_item.h"
#include "server/event_loop.h"
#include "server/job_record.h"
#include "server/progress_pacing.h"
#include "server/quenlo_binding.h"
#include "server/signature_fetch.h"
#include "server/update_check.h"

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
  static constexpr std::size_t kMaxItemsPerClient = 1024;
  static constexpr std::size_t kMaxJobsPerClient = 32;

  // The server with its loop (7 when no eventfd). It becomes the process's server, replacing any
  // earlier one for the callbacks.
  static Result<std::unique_ptr<UpdateServer>> Create(ServerOptions options = {});
  // Closes the loop (queued reports are dropped, their workers released with no cancel) and
  // unregisters for the callbacks. On the server thread, after the hosting has dropped its objects.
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

  // The update check of item (the bus's UpdateExecutable): given's empty texts stand for the
  // item's properties, copied with the item's checks into the check's JobRecord. Refuses (5) a
  // local file that is not absolute and a URL with a control byte. Reserves the record's
  // temporary file (an empty 0600 file, see update::ReserveTempFile), asks
  // HTTPRemoteFileInfoAuth with the record's credentials and, when the remote file is newer
  // (update::RemoteIsNewer) or the local file is missing, fetches the signature first when a
  // key is set (FetchSignature: a missing one fails the check), then starts the download into
  // the temporary file. Only a 200 reply with a readable Last-Modified value counts: any other
  // outcome is the verdict kFailed with the reason, and starts nothing. done gets the
  // CheckResult or the error (53, 453, 13, 5, 6, 7; 7 also when the library could start no
  // job); the item keeps the outcome for Zorvan.Update1 either way. A check that starts no job
  // removes its file again.
  //
  // While item's job runs, the check starts nothing and answers that job's handle; while its
  // check runs, done gets that check's answer. Another item's job or check for the same target
  // path, or kMaxJobsPerClient of client's running already, make it kFailed at once.
  //
  // HTTPRemoteFileInfoAuth runs off the server thread; done is called on the server thread when
  // the check ends: within this call for an early error, otherwise from a later loop task. done
  // is never called if the loop closes first. client decides where the job's reports go: the
  // collection that client created last (CreateCollection).
  //
  // With kLookOnly the check starts nothing: where it would start the download it ends as
  // kUpdate with no job (Zorvan.Update1.Check, a look that changes no file). While item's job or
  // check runs, a look answers only its caller and changes nothing of the item.
  enum class CheckMode { kUpdate, kLookOnly };
  using CheckDone = std::function<void(Result<update::CheckResult> result)>;
  void CheckForUpdate(const std::shared_ptr<DownloadItem>& item, const ClientId& client,
                      UpdateRequest given, CheckDone done, CheckMode mode = CheckMode::kUpdate);

  // Why a signed release is not downloaded, from its signature alone (fetched, the file not
  // yet): a good signature for another name or an older release (kFailed), or for a release
  // marked bad here (kCurrent, so that a periodic run does not fail). Nothing when the download
  // may start, and for a signature that does not verify (its DownloadError comes once the file
  // has, as before); the whole file is checked again when it has come.
  static std::optional<update::CheckResult> SignedReleaseRefusal(const JobRecord& record);

  // Marks the release of item's last committed job bad in the record of installed releases
  // (Zorvan.Update1.MarkBad): it is not installed on this machine again. 5 when item committed
  // no signed or manifest release, 75 when the record cannot be written.
  Status MarkBad(const DownloadItem& item) const;

  // Jobs started and not yet ended.
  std::size_t RunningJobs() const { return jobs_.size(); }
  // A job runs or an update check waits for its web server.
  bool Busy() const { return !jobs_.empty() || checksInFlight_ > 0; }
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

  // The work of the three callbacks, on the server thread. A job's reports match only the item
  // whose check started it (never another item with the same DownloadHandle), and only while
  // that item is in the routed collection. Done commits it, unless its finished file is empty or
  // of another size than the check found ("Webserver rejection. See details in '<file>'", the
  // file kept) or the target cannot be replaced (the reason): both are DownloadError. With a key
  // or a pin in the job's record, the finished file is checked first, on the job's worker
  // (StartChecks), against the signature fetched before the download, and only a file that
  // passes is committed. A progress report past the checked size (or at 2^31-1 bytes without
  // one) is answered cancel, and the job's error then says so. A failed job's temporary file is
  // removed.
  WorkerWork ReportDone(int32_t handle) override;
  void ReportError(int32_t handle, const std::string& message) override;
  void ReportProgress(int32_t handle, ProgressReport report,
                      std::function<void(bool cancel)> answer) override;
  void ReportReply(int32_t handle, ReplyFacts reply) override;
  void ReportLine(const int32_t* cancelWord, const std::string& line) override;

 private:
  struct Check;
  struct RemoteLook;
  struct Job {
    std::shared_ptr<DownloadItem> item;  // the item whose update check started the job
    ClientId client;
    std::shared_ptr<DownloadCollection> keepAlive;  // the client's collection when the check began
    std::shared_ptr<const JobRecord> record;        // what the job uses; its tempFile reserved
    std::string target;                             // its busy target (TargetKey)
    bool cancelled = false;        // by CancelJobOf: every report answers cancel
    bool answeredCancel = false;   // a report was answered cancel: the library ends the job
    int64_t bound = 0;  // the first byte count that cannot commit: checked size + 1, or the
                        // export's largest count (2^31-1 on the first exports)
    ReplyFacts reply;          // of the options export's reply (status 0 before one)
    bool resumedElsewhere = false;  // a 206 to the record's resume that starts at another byte
    bool overrun = false;  // a report reached the bound: cancelled, its error says why
    bool checksStarted = false;  // the finished file's checks run on the worker
    std::shared_ptr<std::atomic<bool>> stopChecks{};  // they stop at the next block once true
    // Set once a delta update assembled the file: bytes fetched and reused.
    std::optional<std::pair<uint64_t, uint64_t>> delta{};
  };

  explicit UpdateServer(std::shared_ptr<EventLoop> loop, ServerOptions options);

  // The check (update_server_check.cpp).
  // The second half of the check, on the server thread, with what the web server answered.
  void FinishCheck(Check check, RemoteLook look);
  // After the check said update: the signature when the record has a key, then StartDownload.
  void FetchSignatureFirst(Check check);
  void StartDownload(Check check);
  // A manifest's download (update_server_delta.cpp): a delta update from its chunk index where
  // one can run, else StartDownload.
  void StartManifestDownload(Check check);
  // The end of a check whose download was started off the server thread: handle is what
  // HTTPDownloadAsync gave, bound the first byte count that cannot commit.
  void FinishStart(Check check, int32_t handle, int64_t bound);
  // The manifest path of the check (update_server_manifest.cpp).
  // Reads the record of installed releases into a signed or manifest check's record: its
  // unreadable text fails the check.
  Status LoadInstalled(JobRecord& record) const;
  // A check with a ManifestUrl: the manifest and its signature in memory, then the decision.
  void CheckManifestRelease(Check check);
  // fetched: how the manifest came (a 200 or 304 over https, or the recorded one while fresh),
  // for the record and the next check's validators; none for the fetch without validators.
  void FinishManifestCheck(Check check, verify::Outcome<std::string> manifest,
                           verify::Outcome<std::string> signature,
                           std::optional<release::ManifestFetch> fetched = std::nullopt);
  // Keeps the manifest that a current check decided by, and how it came, in the target's entry.
  void RememberManifest(const JobRecord& record, const std::string& manifest, const std::string& signature,
                        const release::ManifestFetch& fetched) const;
  // The https manifest fetch through QuenloDownloadAsync, conditional on the recorded manifest.
  void FetchManifestConditional(Check check);
  // Ends a check that started no job: its temporary name and target are free again.
  void EndCheck(const Check& check, Result<update::CheckResult> result);
  // Tells item and caller (and the callers that waited for this check) how it ended.
  void Answer(const Check& check, const Result<update::CheckResult>& result);
  // Why client's check for target cannot start now; "" when it can.
  std::string StartRefusal(const ClientId& client, const std::string& target) const;
  void ReleaseCheckHolds(const ClientId& client, const std::string& target);  // target "": none held

  // The routing of reports to jobs (update_server_reports.cpp).
  std::shared_ptr<DownloadCollection> RegisteredFor(const ClientId& client) const;
  // A job's collection by its handle; nullptr when none is known or it is gone.
  std::shared_ptr<DownloadCollection> Route(int32_t handle) const;
  const Job* JobOf(const DownloadItem& item, int32_t* handle = nullptr) const;
  void JobStarted(int32_t handle, Job job);
  // Ends a job that did not commit: DownloadError with text, the item's state from outcome;
  // removeFile: the temporary file goes here (else it stays, or the library removes it).
  void FailJob(int32_t handle, JobOutcome outcome, const std::string& text, bool removeFile);
  // Keeps a failed job's bytes for a resume when they are worth it (partial_download.h).
  bool KeepForResume(const Job& job) const;
  void EndJob(int32_t handle);
  void CheckEnded();

  // The commit (update_server_commit.cpp).
  // A finished download with checks: they run on the job's worker, FinishChecks takes their
  // verdict back on the server thread. Only a file that passed is committed (CommitJob); any
  // other is removed and its job ends with DownloadError and the verdict's text.
  WorkerWork StartChecks(int32_t handle, Job& job);
  void FinishChecks(int32_t handle, const verify::Outcome<verify::CheckedDownload>& verdict);
  // The end of a Done report (see ReportDone); checked: what the checks found (its Verified
  // text the item keeps once committed).
  void CommitJob(int32_t handle, const std::optional<verify::CheckedDownload>& checked);

  // Temporary names of running checks and jobs: not chosen again while they are in use.
  bool TempFileReserved(const std::string& path) const {
    return reservedTempFiles_.count(path) > 0;
  }
  void ReleaseTempFile(const std::string& path);
  // kLimit when client has kMaxItemsPerClient live items; otherwise item counts as client's.
  Status AdmitItem(const ClientId& client, const std::shared_ptr<DownloadItem>& item);

  std::shared_ptr<EventLoop> loop_;
  QuenloBinding library_;
  std::map<ClientId, std::weak_ptr<DownloadCollection>> latestCollections_;
  std::map<int32_t, Job> jobs_;
  std::multiset<std::string> reservedTempFiles_;
  std::size_t checksInFlight_ = 0;
  // Per item, the callers of UpdateExecutable waiting for the check that runs for it.
  std::map<const DownloadItem*, std::vector<CheckDone>> waitingForCheck_;
  // Lines of jobs that came before the job was known, by their record's cancel word.
  std::map<const int32_t*, std::vector<std::string>> earlyLines_;
  std::set<std::string> busyTargets_;             // of running checks and jobs (kUpdate)
  std::map<ClientId, std::size_t> clientJobs_;    // running checks and jobs (kUpdate) per client
  std::map<ClientId, std::vector<std::weak_ptr<DownloadItem>>> clientItems_;
  bool cancelAll_ = false;
  std::shared_ptr<std::atomic<bool>> stopFetches_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> idleHandler_;
};

}  // namespace zorvan
