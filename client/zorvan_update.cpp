// zorvan-update: keeps local files up to date through the Zorvan server on the session bus.
// For each target (URL LOCALFILE, or every [[target]] of the configuration file with --all), on
// one bus connection: it creates a collection, adds the request, sets its checks on the item's
// Zorvan.Update1, advises its own sink object, and then either calls Check (--check: nothing is
// written) or UpdateExecutable and follows the events until Done or DownloadError.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <thread>
#include <vector>

#include "bus_names.h"
#include "config.h"
#include "exit_status.h"
#include "json_output.h"
#include "metered.h"
#include "offline.h"
#include "options.h"
#include "outcome.h"
#include "progress_view.h"
#include "rollback.h"
#include "run_targets.h"

namespace zorvan_update {
namespace {

using namespace zorvan::bus;

// Our own sink object, on our own connection.
constexpr const char* kSinkPath = "/Zorvan/Update/Sink";
// The update check waits up to 15 s for the web server, and the server may be busy with others.
constexpr auto kCallTimeout = std::chrono::seconds(60);

// What the event loop thread and the signal watcher tell the main thread. The signals hold for
// the whole run; the rest is the current target's (Begin starts a target afresh).
class Session {
 public:
  struct End {
    bool done = false;  // Done, else DownloadError
    std::string text;   // the local file, or the server's error text
  };

  void Begin(std::shared_ptr<ProgressView> view) {
    std::lock_guard lock(mutex_);
    end_.reset();
    serverLeft_ = false;
    received_ = 0;
    view_ = std::move(view);
  }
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
  // Zorvan.Update1.Transferred of the current target's job.
  void Transferred(int64_t received, int64_t total) {
    const auto bytes = static_cast<std::uint64_t>(std::max<int64_t>(received, 0));
    std::shared_ptr<ProgressView> view;
    {
      std::lock_guard lock(mutex_);
      received_ = bytes;
      view = view_;
    }
    if (view) view->ShowBytes(bytes, static_cast<std::uint64_t>(std::max<int64_t>(total, 0)));
  }
  std::uint64_t Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // A first Ctrl-C asks for cancel at the next progress event; a second one, SIGTERM or SIGHUP
  // stop the run now.
  void Interrupt(int signal) {
    std::lock_guard lock(mutex_);
    if (signal != SIGINT || ++interrupts_ > 1) stopSignal_ = signal;
    if (firstSignal_ == 0) firstSignal_ = signal;
    changed_.notify_all();
  }
  bool CancelRequested() const { return FirstSignal() != 0; }
  // The first signal that came: the run starts no further target. 0 while none.
  int FirstSignal() const {
    std::lock_guard lock(mutex_);
    return firstSignal_;
  }
  // The signal that ends the run now, 0 while none.
  int StopSignal() const {
    std::lock_guard lock(mutex_);
    return stopSignal_;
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
  std::uint64_t received_ = 0;
  std::shared_ptr<ProgressView> view_;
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

// The object on our own connection that the server calls with the collection's events. The
// progress shown comes from Transferred, which has the byte counts.
std::unique_ptr<sdbus::IObject> MakeSink(sdbus::IConnection& connection, Session& session) {
  auto sink = sdbus::createObject(connection, kSinkPath);
  sink->registerMethod(kDownloadProgress)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "percentage", "cancel")
      .withOutputParamNames("cancel")
      .implementedAs([&session](int32_t, int32_t, bool cancel) {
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

// A server object this client holds, released when the target is done with it. Leaving the bus
// would release it too; saying so lets the server go idle at once. Not after a bus error or the
// server's departure: the call could only wait, or have the bus start a server anew for it.
class Held {
 public:
  Held(sdbus::IProxy& server, sdbus::ObjectPath path, const Session& session)
      : server_(server), path_(std::move(path)), session_(session) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (std::uncaught_exceptions() > exceptions_ || session_.HasServerLeft()) return;
    try {
      server_.callMethod(kReleaseObject).onInterface(kServerInterface).withArguments(path_);
    } catch (const sdbus::Error&) {
    }
  }
  const sdbus::ObjectPath& Path() const { return path_; }

 private:
  sdbus::IProxy& server_;
  sdbus::ObjectPath path_;
  const Session& session_;
  const int exceptions_ = std::uncaught_exceptions();
};

std::string Update1Text(sdbus::IProxy& item, const char* property) {
  const std::string text = item.getProperty(property).onInterface(kUpdateInterface);
  return text;
}

Outcome Failure(std::string detail, bool serviceFault = false) {
  Outcome outcome;
  outcome.result = Outcome::Result::Failed;
  outcome.detail = std::move(detail);
  outcome.serviceFault = serviceFault;
  return outcome;
}

// What a check of url that started no download found: Check's answer or CheckResult.
Outcome CheckOutcome(sdbus::IProxy& item, const std::string& result, const std::string& url) {
  Outcome outcome;
  if (result == "current") {
    outcome.result = Outcome::Result::Current;
    outcome.detail = "up to date";
  } else if (result == "update") {
    outcome.result = Outcome::Result::Available;
    outcome.detail = "an update is available";
  } else {
    const std::string detail = result == "failed" ? Update1Text(item, kCheckDetail) : "";
    outcome = Failure("the update check failed: " + (detail.empty() ? "no result" : detail));
    if (result == "failed") {
      const int32_t number = item.getProperty(kCheckError).onInterface(kUpdateInterface);
      outcome.unreachable = Unreachable(number, url);
    }
  }
  return outcome;
}

// A DownloadError's text as the target's detail: a failed verification says so itself.
std::string DownloadFailure(const std::string& text) {
  if (text.starts_with("Signature check failed: ") || text.starts_with("Checksum mismatch: "))
    return text;
  return "download failed: " + text;
}

// Follows the download that UpdateExecutable started until its end, a stop signal or the
// server's departure.
Outcome FollowDownload(sdbus::IProxy& item, Session& session, ProgressView& view) {
  session.Wait();
  auto end = session.Ended();
  if (!end && session.StopSignal() != 0) {
    // The job must not replace the target after we are gone.
    try {
      item.callMethod(kCancel).onInterface(kUpdateInterface).withTimeout(kCallTimeout);
    } catch (const sdbus::Error&) {
    }
    end = session.Ended();
  }
  view.Finish();
  Outcome outcome;
  outcome.bytes = session.Received();
  if (end && end->done) {
    outcome.result = Outcome::Result::Updated;
    outcome.detail = "replaced by the remote file";
    outcome.verified = Update1Text(item, kVerified);
  } else if (session.CancelRequested()) {
    outcome.result = Outcome::Result::Cancelled;
    outcome.detail = end ? "cancelled: " + end->text : "cancelled";
  } else if (end) {
    outcome.result = Outcome::Result::Failed;
    outcome.detail = DownloadFailure(end->text);
  } else {
    outcome.result = Outcome::Result::Failed;
    outcome.detail = "the Zorvan server left the bus";
    outcome.serviceFault = true;
  }
  return outcome;
}

// The calls of one target on the open connection.
Outcome UpdateTarget(sdbus::IConnection& connection, const Request& request, bool checkOnly,
                     Session& session, ProgressView& view) {
  auto server = sdbus::createProxy(connection, kBusName, kServerPath);
  sdbus::ObjectPath path;
  server->callMethod(kCreateObject)
      .onInterface(kServerInterface)
      .withTimeout(kCallTimeout)
      .withArguments(kCollectionProgId)
      .storeResultsTo(path);
  const Held collectionHeld(*server, path, session);
  auto collection = sdbus::createProxy(connection, kBusName, collectionHeld.Path());
  collection->uponSignal(kTransferred)
      .onInterface(kUpdateInterface)
      .call([&session](int32_t, int64_t received, int64_t total) {
        // Only this target's job reports to this collection, its only item's.
        session.Transferred(received, total);
      });
  collection->finishRegistration();
  collection->callMethod(kAdd)
      .onInterface(kCollectionInterface)
      .withArguments(request.url, request.localFile, request.user, request.password,
                     std::string())
      .storeResultsTo(path);
  const Held itemHeld(*server, path, session);
  auto item = sdbus::createProxy(connection, kBusName, itemHeld.Path());
  // Checked here already, so that a refusal is a fault of the server, not of the target.
  for (const auto& [property, value] : {std::pair{kPublicKey, &request.publicKey},
                                        std::pair{kSignatureUrl, &request.signatureUrl},
                                        std::pair{kSha256, &request.sha256}}) {
    if (!value->empty())
      item->setProperty(property).onInterface(kUpdateInterface).toValue(*value);
  }
  uint32_t cookie = 0;
  collection->callMethod(kAdvise)
      .onInterface(kConnectionPointInterface)
      .withArguments(sdbus::ObjectPath(kSinkPath))
      .storeResultsTo(cookie);

  Outcome outcome;
  if (checkOnly) {
    std::string result;
    item->callMethod(kCheck)
        .onInterface(kUpdateInterface)
        .withTimeout(kCallTimeout)
        .storeResultsTo(result);
    outcome = CheckOutcome(*item, result, request.url);
  } else {
    int32_t handle = -1;
    item->callMethod(kUpdateExecutable)
        .onInterface(kItemInterface)
        .withTimeout(kCallTimeout)
        .withArguments("", "", "", "")
        .storeResultsTo(handle);
    outcome = handle == -1 ? CheckOutcome(*item, Update1Text(*item, kCheckResult), request.url)
                           : FollowDownload(*item, session, view);
  }
  if (!outcome.serviceFault) outcome.remoteDate = ReadIso8601Utc(Update1Text(*item, kRemoteDate));
  return outcome;
}

class Client {
 public:
  explicit Client(const Options& options) : options_(options) {}

  int Run(const std::vector<Request>& targets) {
    // Every thread made from here on leaves these signals to the watcher.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    sigaddset(&interrupt, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    WatchInterrupts(session_, interrupt);

    connection_ = sdbus::createSessionBusConnection();
    auto sink = MakeSink(*connection_, session_);
    // Once the server has the name, losing its owner means it left (or crashed): stop waiting.
    auto leaving = connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" + std::string(kBusName) + "'",
        [this](sdbus::Message& message) {
          std::string name, oldOwner, newOwner;
          message >> name >> oldOwner >> newOwner;
          if (!oldOwner.empty()) session_.ServerLeft();
        });
    connection_->enterEventLoopAsync();
    const int status = RunTargets(
        targets, [this](const Request& target) { return RunOne(target); },
        [this] { return session_.FirstSignal(); },
        [this](const Request& target, const Outcome& outcome) { Report(target, outcome); });
    connection_->leaveEventLoop();
    if (reach_.NoneReached() && session_.FirstSignal() == 0) {
      std::fputs("zorvan-update: offline: no target could be reached\n", stderr);
      return exit_status::kOffline;
    }
    return status;
  }

 private:
  ProgressView::Mode ViewMode() const {
    if (options_.quiet || options_.json) return ProgressView::Mode::Quiet;
    return isatty(STDOUT_FILENO) == 1 ? ProgressView::Mode::Bar : ProgressView::Mode::Lines;
  }

  Outcome RunOne(const Request& target) {
    auto view = std::make_shared<ProgressView>(ViewMode(), stdout);
    session_.Begin(view);
    Outcome outcome;
    try {
      outcome = UpdateTarget(*connection_, target, options_.check, session_, *view);
      // Marking a failed release in the record of installed releases joins here with it.
      outcome = CheckUpdatedTarget(target, std::move(outcome));
    } catch (const sdbus::Error& error) {
      view->Finish();
      // A call the server could not answer because it went counts as its leaving.
      const bool left =
          session_.HasServerLeft() || error.getName() == "org.freedesktop.DBus.Error.NoReply";
      outcome = Failure((left ? "the Zorvan server left the bus: " : "") + error.getMessage() +
                            " (" + error.getName() + ")",
                        true);
    }
    session_.Begin(nullptr);
    return outcome;
  }

  // The target's JSON object, or its line; a failure's line goes to standard error always.
  void Report(const Request& target, const Outcome& outcome) {
    reach_.Add(outcome);
    if (options_.json) {
      std::fputs(JsonLine(target, outcome).c_str(), stdout);
      std::fflush(stdout);
    }
    if (IsTrouble(outcome)) {
      std::fprintf(stderr, "zorvan-update: %s\n", HumanLine(target.localFile, outcome).c_str());
    } else if (!options_.quiet && !options_.json) {
      std::printf("%s\n", HumanLine(target.localFile, outcome).c_str());
      std::fflush(stdout);
    }
  }

  const Options& options_;
  Session session_;
  ReachTally reach_;
  std::unique_ptr<sdbus::IConnection> connection_;
};

// The targets of the run: the command line's one, or the configuration file's. On a fault
// prints why and returns nothing; nothing has started then.
std::optional<std::vector<Request>> Targets(const Options& options) {
  if (!options.all) return std::vector<Request>{options.request};
  std::filesystem::path file = options.configFile;
  if (file.empty()) {
    const auto found = DefaultConfigPath();
    if (!found) {
      std::fprintf(stderr, "zorvan-update: no configuration file: neither XDG_CONFIG_HOME nor "
                           "HOME is an absolute path; use --config FILE\n");
      return std::nullopt;
    }
    file = *found;
  }
  std::string why;
  auto targets = LoadConfig(file, why);
  if (!targets) {
    std::fprintf(stderr, "zorvan-update: %s\n", why.c_str());
    return targets;
  }
  for (Request& target : *targets) {  // the run's own settings
    target.ignoreRollout = options.request.ignoreRollout;
    target.machineId = options.request.machineId;
  }
  return targets;
}

}  // namespace
}  // namespace zorvan_update

int main(int argc, char** argv) {
  using namespace zorvan_update;
  std::string why;
  const auto options = ParseOptions(argc, argv, why);
  if (!options) {
    std::fprintf(stderr, "zorvan-update: %s\n%sTry 'zorvan-update --help' for more information.\n",
                 why.c_str(), kSynopsis);
    return exit_status::kUsage;
  }
  if (options->action == Options::Action::ShowHelp) {
    std::fputs(kSynopsis, stdout);
    std::fputs(kHelpText, stdout);
    return exit_status::kSuccess;
  }
  if (options->action == Options::Action::ShowVersion) {
    std::fputs(kVersion, stdout);
    return exit_status::kSuccess;
  }
  if (options->action == Options::Action::Rollback) {
    const RollbackResult rolled = RollBack(options->rollbackFile);
    if (rolled.status == exit_status::kSuccess) {
      std::printf("%s\n", rolled.message.c_str());
    } else {
      std::fprintf(stderr, "zorvan-update: %s\n", rolled.message.c_str());
    }
    return rolled.status;
  }
  const auto targets = Targets(*options);
  if (!targets) return exit_status::kUsage;
  if (options->skipMetered && ConnectionIsMetered()) {
    // Said even with --quiet: it is why a timer's run did nothing. Never among --json's objects.
    std::fputs("skipped: the connection is metered\n", options->json ? stderr : stdout);
    return exit_status::kSuccess;
  }
  try {
    Client client(*options);
    return client.Run(*targets);
  } catch (const sdbus::Error& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "zorvan-update: %s (%s)\n", error.getMessage().c_str(),
                 error.getName().c_str());
    return exit_status::kUsage;
  }
}
