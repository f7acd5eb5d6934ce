// modDownload: the server's state and the three functions every download hands to the transfer
// library. One DownloadServer per process; the callbacks find it process-wide.
//
// Registration (ActiveDownloads) is kept per client: a job's reports go to the collection most
// recently created by the client whose UpdateExecutable started it, looked up when the report
// comes. A collection whose client had started a running job stays alive (held here) until that
// job ends; a report whose collection is gone does nothing (progress answers no cancel).
//
// Threads: every member runs on the server thread, the one that runs Loop(). The callbacks run
// on the library's workers; each hands its work to the loop and waits (progress reports only
// when they are raised, see ProgressPacing), the server thread never waits for a worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "clsDownload.h"
#include "clsDownloads.h"
#include "event_loop.h"
#include "progress_pacing.h"
#include "quenlo_binding.h"
#include "result.h"

namespace zorvan {

struct ServerOptions {
  std::string libraryName = kQuenloLibraryName;  // what the binding dlopens
  // The time the callbacks pace progress reports by (see ProgressPacing).
  ProgressPacing::Now progressClock = &ProgressPacing::Clock::now;
};

class DownloadServer {
 public:
  // The server with its loop (7 when no eventfd). It becomes the process's server, replacing any
  // earlier one for the callbacks.
  static Result<std::unique_ptr<DownloadServer>> Create(ServerOptions options = {});
  // Closes the loop (queued reports are dropped, their workers released with no cancel) and
  // unregisters for the callbacks. On the server thread, after the hosting has dropped its objects.
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  EventLoop& Loop() { return *loop_; }
  QuenloBinding& Library() { return library_; }

  // A new collection, registered as client's ActiveDownloads (replacing its earlier one).
  std::shared_ptr<clsDownloads> CreateDownloads(const ClientId& client);
  // A new item outside any collection.
  std::shared_ptr<clsDownload> CreateDownload();

  // Jobs started and not yet ended.
  std::size_t RunningJobs() const { return jobs_.size(); }
  // A job runs or an update check waits for its web server.
  bool Busy() const { return !jobs_.empty() || checksInFlight_ > 0; }
  // Called on the server thread whenever Busy() turns false (for the idle exit).
  void SetIdleHandler(std::function<void()> handler) { idleHandler_ = std::move(handler); }
  // Shutdown: from now on every progress report answers cancel, whatever the sinks say, and a
  // job's error report removes its temporary file (the process may end before the worker does).
  void CancelAllJobs();

  // The work of the three callbacks, on the server thread (public for tests of the routing).
  void ReportDone(int32_t handle);
  void ReportError(int32_t handle, const std::string& message);
  void ReportProgress(int32_t handle, int32_t percentage, std::function<void(bool cancel)> answer);

 private:
  friend class clsDownload;
  struct Job {
    ClientId client;
    std::shared_ptr<clsDownloads> keepAlive;  // the client's collection when the check began
    std::string tempFile;                     // reserved until the job ends
  };

  explicit DownloadServer(std::shared_ptr<EventLoop> loop, ServerOptions options);
  std::shared_ptr<clsDownloads> RegisteredFor(const ClientId& client) const;
  // A job's collection by its handle; nullptr when none is known or it is gone.
  std::shared_ptr<clsDownloads> Route(int32_t handle) const;
  void EndJob(int32_t handle);
  void CheckStarted() { ++checksInFlight_; }
  void CheckEnded();
  void JobStarted(int32_t handle, Job job);
  // Temporary names of running checks and jobs: not chosen again while they are in use.
  bool TempFileReserved(const std::string& path) const { return reservedTempFiles_.count(path) > 0; }
  void ReserveTempFile(const std::string& path) { reservedTempFiles_.insert(path); }
  void ReleaseTempFile(const std::string& path);

  std::shared_ptr<EventLoop> loop_;
  QuenloBinding library_;
  std::map<ClientId, std::weak_ptr<clsDownloads>> activeDownloads_;
  std::map<int32_t, Job> jobs_;
  std::multiset<std::string> reservedTempFiles_;
  std::size_t checksInFlight_ = 0;
  bool cancelAll_ = false;
  std::function<void()> idleHandler_;
};

// The callbacks handed to HTTPDownloadAsync. Each returns 0 once the server thread has done its
// work; the progress callback writes -1 (cancel) or 0 into *cancel before it returns. Progress
// reports are paced on the worker (ProgressPacing): only a raised one goes to the server thread
// and waits for its answer; any other gets the answer in force at once.
int32_t OnDownloadError(int32_t handle, const char* message, int32_t length);
int32_t OnDownloadProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel);
int32_t OnDownloadDone(int32_t handle);

// received / total * 100, rounded half to even; 0 when total is 0; clamped to the int32 range.
int32_t Percentage(int32_t total, int32_t received);

}  // namespace zorvan
