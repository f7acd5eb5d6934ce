#include "client/bus_run.h"

#include <cstdlib>
#include <thread>

#include "base/bus_names.h"
#include "client/exit_status.h"
#include "client/retry.h"

namespace zorvan_update {

using namespace zorvan::bus;

namespace {

constexpr auto kCancelTimeout = std::chrono::seconds(120);
// Items started and not yet told, well below the server's 1,024 per client.
constexpr std::size_t kHeldLimit = 512;

Outcome Cancelled(std::string detail) {
  Outcome outcome;
  outcome.result = Outcome::ResultKind::Cancelled;
  outcome.detail = std::move(detail);
  return outcome;
}

std::string NoSessionBus(const sdbus::Error& error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string why = address && *address
                              ? "DBUS_SESSION_BUS_ADDRESS cannot be used: " + error.getMessage()
                              : "DBUS_SESSION_BUS_ADDRESS is not set";
  return "no session bus (" + why + "): run inside a desktop session or dbus-run-session";
}

std::string ServerUnusable(const sdbus::Error& error) {
  if (error.getName() == "org.freedesktop.DBus.Error.ServiceUnknown")
    return std::string(kBusName) +
           " is not registered with this session bus: run 'zorvan --regserver', or install "
           "with the prefix ~/.local";
  return error.getMessage() + " (" + error.getName() + ")";
}

}  // namespace

BusRun::BusRun(std::span<const Request> targets, RunSettings settings, TellTarget tell)
    : targets_(targets),
      settings_(std::move(settings)),
      tell_(std::move(tell)),
      schedule_(targets.size(), settings_.jobs, kHeldLimit),
      jitter_(settings_.retrySeed) {
  if (!Parallel()) return;
  view_ = std::make_shared<ProgressView>(settings_.progress, stderr, settings_.columns);
}

BusRun::~BusRun() = default;

bool BusRun::Parallel() const { return std::min(settings_.jobs, targets_.size()) > 1; }

std::optional<std::string> MarkRolledBack(const std::string& localFile, const std::string& sha256) {
  try {
    const auto connection = sdbus::createSessionBusConnection();
    const auto server = sdbus::createProxy(*connection, kBusName, kServerPath);
    sdbus::ObjectPath path;
    server->callMethod(kCreateObject)
        .onInterface(kServerInterface)
        .withArguments(kCollectionProgId)
        .storeResultsTo(path);
    const auto collection = sdbus::createProxy(*connection, kBusName, path);
    collection->callMethod(kMarkRefused)
        .onInterface(kUpdateInterface)
        .withArguments(localFile, sha256, true);
    server->callMethod(kReleaseObject).onInterface(kServerInterface).withArguments(path);
  } catch (const sdbus::Error& error) {
    return error.getMessage();
  }
  return std::nullopt;
}

std::optional<std::string> BusRun::Open() {
  try {
    connection_ = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& error) {
    return NoSessionBus(error);
  }
  try {
    MakeTimer();
    server_ = sdbus::createProxy(*connection_, kBusName, kServerPath);
    auto create = server_->createMethodCall(kServerInterface, kCreateObject);
    create << std::string(kCollectionProgId);
    auto created = server_->callMethod(create);
    created >> collectionPath_;
    serverName_ = created.getSender();
    collection_ = sdbus::createProxy(*connection_, kBusName, collectionPath_);
    // One rule for every signal of the collection: the ends of its downloads, their byte counts
    // and request lines. A sink object (Advise) would cost the server a call, and the bus a call
    // and a return, for each of them.
    collectionSignals_ =
        connection_->addMatch("type='signal',path='" + std::string(collectionPath_) + "'",
                              [this](sdbus::Message& message) { CollectionSignal(message); });
    // Lines nobody shows: spared for a run of many targets (a single one saves less than the
    // call costs).
    if (!settings_.verbose && targets_.size() > 1) {
      try {
        collection_->setProperty(kRequestLines).onInterface(kUpdateInterface).toValue(false);
      } catch (const sdbus::Error&) {  // a server without the switch sends them all the same
      }
    }
    // Once the server has the name, losing its owner means it left (or crashed): stop waiting.
    leaving_ = connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
            std::string(kBusName) + "'",
        [this](sdbus::Message& message) {
          std::string name, oldOwner, newOwner;
          message >> name >> oldOwner >> newOwner;
          if (!oldOwner.empty()) OnServerLeft();
        });
  } catch (const sdbus::Error& error) {
    return ServerUnusable(error);
  }
  return std::nullopt;
}

// A signal on our collection's path, taken only from the server that made the collection:
// anyone on the bus may send one, and a Done from another peer would tell of an update that
// never happened.
void BusRun::CollectionSignal(sdbus::Message& message) {
  if (message.getSender() != serverName_) return;
  const std::string interface = message.getInterfaceName(), member = message.getMemberName();
  int32_t handle = 0;
  try {
    if (interface == kEventInterface && (member == kDone || member == kDownloadError)) {
      std::string text;  // Done's local file, DownloadError's words
      message >> handle >> text;
      return Ended(handle, {member == kDone, text});
    }
    if (interface != kUpdateInterface) return;
    if (member == kTransferred) {
      int64_t received = 0, total = 0;
      message >> handle >> received >> total;
      return Transferred(handle, received, total);
    }
    if (member == kRequestLine && settings_.verbose) {
      std::string line, key;
      message >> handle >> line >> key;
      ShowLine(line, key);
    }
  } catch (const sdbus::Error&) {  // not the arguments the server sends
  }
}

// Our own object for waits on the bus thread (After).
void BusRun::MakeTimer() {
  // Never answers (the Result goes unset): a call to it ends by its time-out (After).
  timer_ = sdbus::createObject(*connection_, kTimerPath);
  timer_->registerMethod(kTimerWait)
      .onInterface(kTimerInterface)
      .implementedAs([](sdbus::Result<>&&) {});
  timer_->finishRegistration();
  timerProxy_ = sdbus::createProxy(*connection_, connection_->getUniqueName(), kTimerPath);
}

int BusRun::Run() {
  std::vector<TargetUpdate*> first;
  {
    const auto hold = Hold();
    StartMore(&first);
  }
  // The first calls go out before the event thread runs, and outside our lock: that thread takes
  // the connection's lock before ours, so taking them the other way round could deadlock.
  for (TargetUpdate* target : first) target->Start();
  connection_->enterEventLoopAsync();
  std::vector<sdbus::ObjectPath> inFlight;
  for (bool cancelled = false;;) {
    bool stop = false;
    {
      std::unique_lock hold(mutex_);
      changed_.wait(hold, [&] {
        return schedule_.AllTold() || stopSignal_ != 0 || (firstSignal_ != 0 && !cancelled);
      });
      inFlight.clear();
      if (!schedule_.AllTold())
        for (const auto& [index, target] : live_)
          if (!target->Item().empty()) inFlight.push_back(target->Item());
      stop = cancelled || stopSignal_ != 0 || schedule_.AllTold();
    }
    // A first Ctrl-C or SIGTERM cancels each running download through the server, which then
    // keeps what a resume can continue, and waits for their ends; a stop goes on at once.
    CancelItems(inFlight);
    if (stop) break;
    cancelled = true;
  }
  // What we hold goes as we leave the bus: the server releases every object of a client whose
  // name is gone, so the end of a run sends nothing more.
  connection_->leaveEventLoop();
  // The bus thread has ended: what is left is ours alone.
  for (const auto& [index, target] : live_) schedule_.Finish(index, Cancelled("cancelled"));
  schedule_.FinishUnstarted(Cancelled("not started: the run was stopped"));
  live_.clear();
  TellReady();
  abandoned_.clear();
  if (view_) {
    if (Parallel()) {
      view_->Clear();
      view_->FinishRun(RunNow());
    }
    view_->Finish();
  }
  if (stopSignal_ != 0) return exit_status::ForSignal(stopSignal_);
  if (firstSignal_ != 0) return exit_status::ForSignal(firstSignal_);
  return schedule_.Status();
}

// No job may replace its target after we are gone. The calls wait for the bus thread's turn on
// the connection, so our lock is not held.
void BusRun::CancelItems(const std::vector<sdbus::ObjectPath>& items) {
  for (const auto& item : items) {
    try {
      sdbus::createProxy(*connection_, kBusName, item)
          ->callMethod(kCancel)
          .onInterface(kUpdateInterface)
          .withTimeout(kCancelTimeout);
    } catch (const sdbus::Error&) {
    }
  }
}

void BusRun::Signal(int signal) {
  std::shared_ptr<ProgressView> view;
  {
    const auto hold = Hold();
    view = view_;
    if (signal != SIGWINCH) {
      // A first Ctrl-C or SIGTERM (how systemd stops a timer's run) cancels each job through
      // the server and starts nothing more; a second signal or SIGHUP stops the run now.
      const bool cancels = signal == SIGINT || signal == SIGTERM;
      if (!cancels || ++interrupts_ > 1) stopSignal_ = signal;
      if (firstSignal_ == 0) firstSignal_ = signal;
      changed_.notify_all();
      return;
    }
  }
  if (view) view->Redraw();
}

TargetUpdate* BusRun::Find(std::size_t index) {
  // None of them has a call of its own left (each ended by its last reply), so this reply is
  // not theirs.
  told_.clear();
  const auto found = live_.find(index);
  return found == live_.end() ? nullptr : found->second.get();
}

void BusRun::StartMore(std::vector<TargetUpdate*>* deferred) {
  if (firstSignal_ != 0 || serverLeft_)
    schedule_.FinishUnstarted(serverLeft_ ? Failure("the Zorvan server left the bus", true)
                                          : Cancelled("not started: the run was stopped"));
  while (const auto index = schedule_.NextToStart()) {
    auto target = std::make_unique<TargetUpdate>(*this, *index, targets_[*index]);
    TargetUpdate& started = *target;
    live_.emplace(*index, std::move(target));
    if (!Parallel())
      view_ = std::make_shared<ProgressView>(settings_.progress, stderr, settings_.columns);
    if (deferred)
      deferred->push_back(&started);
    else
      started.Start();
  }
  TellReady();
}

void BusRun::Downloading(std::size_t index, int32_t handle) {
  const auto hold = Hold();
  byHandle_[handle] = index;
  // Started after a first Ctrl-C or SIGTERM, whose cancels could not reach it yet.
  if (CancelRequested())
    if (TargetUpdate* target = Find(index)) target->CancelDownload();
  if (const auto early = earlyEnds_.extract(handle)) Ended(handle, early.mapped());
}

void BusRun::Ended(int32_t handle, End end) {
  const auto hold = Hold();
  const auto found = byHandle_.find(handle);
  if (found == byHandle_.end()) {
    earlyEnds_[handle] = std::move(end);
    return;
  }
  const std::size_t index = found->second;
  byHandle_.erase(found);
  if (TargetUpdate* target = Find(index)) target->Ended(end.done, end.text);
}

void BusRun::Transferred(int32_t handle, int64_t received, int64_t total) {
  const auto hold = Hold();
  const auto found = byHandle_.find(handle);
  if (found == byHandle_.end()) return;
  TargetUpdate* target = Find(found->second);
  if (!target) return;
  target->Transferred(std::max<int64_t>(received, 0));
  const auto size = static_cast<std::uint64_t>(std::max<int64_t>(total, 0));
  totals_[found->second] = size;
  if (!view_) return;
  // Off a terminal each file has its lines, named as the run's targets are.
  if (!Parallel() || settings_.progress == ProgressView::Mode::Lines)
    view_->ShowBytes(target->Received(), size, targets_[found->second].localFile);
  if (Parallel()) ShowRun();
}

RunState BusRun::RunNow() const {
  // Done counts a target as it ends, not when its line's turn comes in file order.
  RunState run{.done = schedule_.Done(),
               .total = targets_.size(),
               .running = schedule_.Running(),
               .bytes = bytesDone_,
               .knownReceived = bytesDone_,
               .knownTotal = 0};
  bool sizeKnown = false;
  for (const auto& [index, target] : live_) {
    run.bytes += target->Received();
    const auto total = totals_.find(index);
    if (total == totals_.end() || total->second == 0) continue;
    sizeKnown = true;
    run.knownReceived += target->Received();
    run.knownTotal += total->second;
  }
  if (sizeKnown) run.knownTotal += bytesDone_;
  return run;
}

void BusRun::ShowRun() { view_->ShowRun(RunNow()); }

void BusRun::ShowLine(const std::string& line, const std::string& key) {
  const auto hold = Hold();
  if (view_) view_->Clear();
  const std::string* file = LineTarget(key);
  std::fprintf(stderr, "%s%s%s\n", file ? file->c_str() : "", file ? ": " : "", line.c_str());
}

const std::string* BusRun::LineTarget(const std::string& key) const {
  if (targets_.size() < 2) return nullptr;
  for (const auto& [index, target] : live_)
    if (target->Key() == key) return &targets_[index].localFile;
  return nullptr;
}

void BusRun::Finished(std::size_t index, Outcome outcome) {
  const auto hold = Hold();
  if (TryAgain(index, outcome)) return;
  if (settings_.settle) {
    // What the settling prints (a health check's output) starts on a line of its own.
    if (view_) Parallel() ? view_->Clear() : view_->Finish();
    const auto live = live_.find(index);
    outcome = settings_.settle(targets_[index], std::move(outcome),
                               live == live_.end() ? nullptr : live->second.get());
  }
  schedule_.Finish(index, std::move(outcome));
  StartMore();
}

void BusRun::OnServerLeft() {
  const auto hold = Hold();
  serverLeft_ = true;
  // Their calls may still be answered (with an error): they stay until the run ends, out of
  // the replies' reach.
  for (auto& [index, target] : live_) {
    schedule_.Finish(index, Failure("the Zorvan server left the bus", true));
    abandoned_.push_back(std::move(target));
  }
  live_.clear();
  StartMore();
}

// Tells the outcomes now ready, in file order; each item then leaves the collection and the
// server (not after the server left: the call could only wait, or have the bus start a server
// anew for it), so that a long run holds only the items still running.
void BusRun::TellReady() {
  for (const auto& [index, outcome] : schedule_.TakeReady()) {
    std::unique_ptr<TargetUpdate> target;
    if (auto found = live_.extract(index)) target = std::move(found.mapped());
    if (view_) Parallel() ? view_->Clear() : view_->Finish();
    tell_(targets_[index], outcome);
    totals_.erase(index);
    if (!target) continue;
    bytesDone_ += target->Received();
    // The last ones go with the run (Run's end): a release now would only wait in line.
    if (!serverLeft_ && stopSignal_ == 0 && !schedule_.AllTold()) ReleaseItem(*target);
    told_.push_back(std::move(target));
  }
  if (view_ && Parallel() && !schedule_.AllTold()) ShowRun();
  if (schedule_.AllTold()) changed_.notify_all();
}

void BusRun::After(std::chrono::seconds delay, std::function<void()> step) {
  // A call to our own timer object that is never answered: its time-out is the reply, on the
  // bus thread, as every other step of the run.
  timerProxy_->callMethodAsync(kTimerWait)
      .onInterface(kTimerInterface)
      .withTimeout(std::max(delay, std::chrono::seconds(1)))
      .uponReplyInvoke([this, step = std::move(step)](const sdbus::Error*) {
        const auto hold = Hold();
        step();
      });
}

void BusRun::ReleaseItem(const TargetUpdate& target) {
  if (target.Item().empty()) return;
  collection_->callMethodAsync(kRemove)
      .onInterface(kCollectionInterface)
      .withArguments(sdbus::Variant(target.Key()))
      .uponReplyInvoke([](const sdbus::Error*) {});
  server_->callMethodAsync(kReleaseObject)
      .onInterface(kServerInterface)
      .withArguments(target.Item())
      .uponReplyInvoke([](const sdbus::Error*) {});
}

bool BusRun::TryAgain(std::size_t index, const Outcome& outcome) {
  if (firstSignal_ != 0 || serverLeft_) return false;
  const auto next =
      DecideNextTry(targets_[index], outcome, settings_.retries, tries_[index], jitter_);
  if (!next) return false;
  if (view_) view_->Clear();
  std::fputs(next->notice.c_str(), stderr);
  const auto found = live_.find(index);
  if (found == live_.end()) return false;
  // The new try's item takes the same key in the collection: the old one goes first.
  ReleaseItem(*found->second);
  totals_.erase(index);
  told_.push_back(std::move(found->second));
  Request& request = otherUrls_.emplace_back(targets_[index]);
  request.url = next->url;
  // With a key and no SignatureUrl of its own, the signature comes from beside the file's URL.
  found->second = std::make_unique<TargetUpdate>(*this, index, request);
  TargetUpdate* const started = found->second.get();
  if (next->delay.count() == 0) {
    started->Start();
    return true;
  }
  After(next->delay, [this, index, started, outcome] {
    const auto live = live_.find(index);
    if (stopSignal_ != 0 || live == live_.end() || live->second.get() != started) return;
    // Stopped while it waited: the target ends with the failure it had.
    if (firstSignal_ != 0 || serverLeft_) return Finished(index, outcome);
    started->Start();
  });
  return true;
}

void WatchSignals(BusRun& run) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([&run, signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) run.Signal(signal);
    }
  }).detach();
}

}  // namespace zorvan_update
