// zorvan-update: keeps one local file up to date through the Zorvan server on the session bus.
// It creates a collection, adds the request, advises its own sink object, calls
// UpdateExecutable and follows the events until Done or DownloadError.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <thread>

#include "bus_names.h"
#include "exit_status.h"
#include "options.h"
#include "progress_view.h"

namespace zorvan_update {
namespace {

using namespace zorvan::bus;

// Our own sink object, on our own connection.
constexpr const char* kSinkPath = "/Zorvan/Update/Sink";
// The update check waits up to 15 s for the web server, and the server may be busy with others.
constexpr auto kCallTimeout = std::chrono::seconds(60);

// Local names of the shared statuses.
enum ExitStatus : int {
  kUpdated = exit_status::kSuccess,
  kDownloadFailed = exit_status::kFailed,
  kFailure = exit_status::kUsage,
};

// What the event loop thread and the signal watcher tell the main thread.
class Session {
 public:
  struct End {
    bool done = false;  // Done, else DownloadError
    std::string text;   // the local file, or the server's error text
  };

  void Finish(End end) {
    std::lock_guard lock(mutex_);
    if (!end_) end_ = std::move(end);
    changed_.notify_all();
  }
  void ServerLeft() {
    std::lock_guard lock(mutex_);
    serverLeft_ = true;
    changed_.notify_all();
  }
  // A first Ctrl-C asks for cancel at the next progress event; a second one, SIGTERM or SIGHUP
  // stop the run now.
  void Interrupt(int signal) {
    std::lock_guard lock(mutex_);
    if (signal != SIGINT || ++interrupts_ > 1) stopSignal_ = signal;
    if (firstSignal_ == 0) firstSignal_ = signal;
    changed_.notify_all();
  }
  bool CancelRequested() const {
    std::lock_guard lock(mutex_);
    return firstSignal_ != 0;
  }
  // The signal that ends the run now, 0 while none.
  int StopSignal() const {
    std::lock_guard lock(mutex_);
    return stopSignal_;
  }
  // The exit status of a run that a signal ended: 128 + its number (130 for Ctrl-C).
  int SignalStatus() const {
    std::lock_guard lock(mutex_);
    return exit_status::ForSignal(stopSignal_ != 0 ? stopSignal_ : firstSignal_);
  }

  // Waits for the end of the job, the server's departure or a signal that stops the run now.
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return end_ || serverLeft_ || stopSignal_ != 0; });
  }
  std::optional<End> Ended() const {
    std::lock_guard lock(mutex_);
    return end_;
  }
  bool HasServerLeft() const {
    std::lock_guard lock(mutex_);
    return serverLeft_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<End> end_;
  bool serverLeft_ = false;
  int interrupts_ = 0;
  int firstSignal_ = 0;
  int stopSignal_ = 0;
};

// Ctrl-C asks for cancel at the next progress event; a second one, SIGTERM or SIGHUP end the run
// at once (after the job's Cancel).
void WatchInterrupts(Session& session, const sigset_t& signals) {
  std::thread([&session, signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) session.Interrupt(signal);
    }
  }).detach();
}

// What the check found when it started nothing: Zorvan.Update1's CheckResult and CheckDetail.
std::pair<std::string, std::string> CheckOutcome(sdbus::IProxy& item) {
  const std::string result = item.getProperty(kCheckResult).onInterface(kUpdateInterface);
  const std::string detail = item.getProperty(kCheckDetail).onInterface(kUpdateInterface);
  return {result, detail};
}

// The object on our own connection that the server calls with the collection's events.
std::unique_ptr<sdbus::IObject> MakeSink(sdbus::IConnection& connection, Session& session,
                                         ProgressView& view) {
  auto sink = sdbus::createObject(connection, kSinkPath);
  sink->registerMethod(kDownloadProgress)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "percentage", "cancel")
      .withOutputParamNames("cancel")
      .implementedAs([&session, &view](int32_t, int32_t percentage, bool cancel) {
        view.Show(percentage);
        return cancel || session.CancelRequested();
      });
  sink->registerMethod(kDone)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "sLocalFile")
      .implementedAs([&session](int32_t, const std::string& localFile) {
        session.Finish({true, localFile});
      });
  sink->registerMethod(kDownloadError)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "sErrMsg", "sLocalFile")
      .implementedAs([&session](int32_t, const std::string& message, const std::string&) {
        session.Finish({false, message});
      });
  sink->finishRegistration();
  return sink;
}

// The calls of one update on an open connection; the exit status.
int Update(sdbus::IConnection& connection, const Options& options, Session& session,
           ProgressView& view) {
  auto server = sdbus::createProxy(connection, kBusName, kServerPath);
  sdbus::ObjectPath collectionPath, itemPath;
  server->callMethod(kCreateObject)
      .onInterface(kServerInterface)
      .withTimeout(kCallTimeout)
      .withArguments(kCollectionProgId)
      .storeResultsTo(collectionPath);
  auto collection = sdbus::createProxy(connection, kBusName, collectionPath);
  collection->callMethod(kAdd)
      .onInterface(kCollectionInterface)
      .withArguments(options.request.url, options.request.localFile, options.request.user,
                     options.request.password, std::string())
      .storeResultsTo(itemPath);
  uint32_t cookie = 0;
  collection->callMethod(kAdvise)
      .onInterface(kConnectionPointInterface)
      .withArguments(sdbus::ObjectPath(kSinkPath))
      .storeResultsTo(cookie);
  auto item = sdbus::createProxy(connection, kBusName, itemPath);
  int32_t handle = -1;
  item->callMethod(kUpdateExecutable)
      .onInterface(kItemInterface)
      .withTimeout(kCallTimeout)
      .withArguments("", "", "", "")
      .storeResultsTo(handle);

  int status = kUpdated;
  if (handle == -1) {
    const auto [result, detail] = CheckOutcome(*item);
    if (result == "current") {
      if (!options.quiet) std::printf("%s is up to date\n", options.request.localFile.c_str());
    } else {
      std::fprintf(stderr, "zorvan-update: the update check failed: %s\n",
                   result == "failed" ? detail.c_str() : "no result");
      status = kDownloadFailed;
    }
    if (session.CancelRequested()) status = session.SignalStatus();
  } else {
    session.Wait();
    auto end = session.Ended();
    if (!end && session.StopSignal() != 0) {
      // The job must not replace the target after we are gone.
      try {
        item->callMethod(kCancel).onInterface(kUpdateInterface).withTimeout(kCallTimeout);
      } catch (const sdbus::Error&) {
      }
      end = session.Ended();
    }
    view.Finish();
    if (end && end->done) {
      if (!options.quiet)
        std::printf("Updated %s\n", end->text.empty() ? options.request.localFile.c_str()
                                                      : end->text.c_str());
    } else if (session.CancelRequested()) {
      std::fprintf(stderr, "zorvan-update: cancelled%s%s\n", end ? ": " : "",
                   end ? end->text.c_str() : "");
      status = session.SignalStatus();
    } else if (end) {
      std::fprintf(stderr, "zorvan-update: download failed: %s\n", end->text.c_str());
      status = kDownloadFailed;
    } else {
      std::fprintf(stderr, "zorvan-update: the Zorvan server left the bus\n");
      return kFailure;
    }
  }
  // Leaving the bus would release them too; saying so lets the server go idle at once.
  for (const auto& path : {itemPath, collectionPath}) {
    try {
      server->callMethod(kReleaseObject).onInterface(kServerInterface).withArguments(path);
    } catch (const sdbus::Error&) {
    }
  }
  return status;
}

int Run(const Options& options) {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  ProgressView view(options.quiet ? ProgressView::Mode::Quiet
                    : terminal    ? ProgressView::Mode::Bar
                                  : ProgressView::Mode::Lines,
                    stdout);
  Session session;

  // Every thread made from here on leaves these signals to the watcher.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  sigaddset(&interrupt, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  WatchInterrupts(session, interrupt);

  auto connection = sdbus::createSessionBusConnection();
  auto sink = MakeSink(*connection, session, view);
  // Once the server has the name, losing its owner means it left (or crashed): stop waiting.
  auto leaving = connection->addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" + std::string(kBusName) + "'",
      [&session](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        message >> name >> oldOwner >> newOwner;
        if (!oldOwner.empty()) session.ServerLeft();
      });
  connection->enterEventLoopAsync();
  int status = kFailure;
  try {
    status = Update(*connection, options, session, view);
  } catch (const sdbus::Error& error) {
    view.Finish();
    // A call the server could not answer because it went counts as its leaving.
    const bool left =
        session.HasServerLeft() || error.getName() == "org.freedesktop.DBus.Error.NoReply";
    std::fprintf(stderr, "zorvan-update: %s%s (%s)\n",
                 left ? "the Zorvan server left the bus: " : "", error.getMessage().c_str(),
                 error.getName().c_str());
  }
  connection->leaveEventLoop();
  return status;
}

// The options that need Zorvan.Update1 (check results, signatures, byte counts): refused
// rather than ignored, since an ignored key would let an unverified file through.
const char* NotYetServed(const Options& options) {
  if (options.check) return "--check";
  if (options.json) return "--json";
  if (options.all) return "--all";
  if (!options.request.publicKey.empty()) return "--public-key";
  if (!options.request.sha256.empty()) return "--sha256";
  if (!options.request.signatureUrl.empty()) return "--signature-url";
  return nullptr;
}

}  // namespace
}  // namespace zorvan_update

int main(int argc, char** argv) {
  using namespace zorvan_update;
  std::string why;
  const auto options = ParseOptions(argc, argv, why);
  if (!options) {
    std::fprintf(stderr, "zorvan-update: %s\n%s", why.c_str(), kUsage);
    return kFailure;
  }
  if (options->action == Options::Action::ShowHelp) {
    std::fputs(kUsage, stdout);
    return kUpdated;
  }
  if (options->action == Options::Action::ShowVersion) {
    std::fputs(kVersion, stdout);
    return kUpdated;
  }
  if (const char* option = NotYetServed(*options)) {
    std::fprintf(stderr, "zorvan-update: %s needs the server's Zorvan.Update1 interface, which "
                 "this client does not use yet\n", option);
    return kFailure;
  }
  try {
    return Run(*options);
  } catch (const sdbus::Error& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "zorvan-update: %s (%s)\n", error.getMessage().c_str(),
                 error.getName().c_str());
    return kFailure;
  }
}
