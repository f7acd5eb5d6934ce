// zorvan-update's side of the bus: what the event loop thread and the signal watcher tell the
// main thread, the sink object the server calls with the collection's events, and the server
// objects this client holds.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "progress_view.h"

namespace zorvan_update {

// Our own sink object, on our own connection.
inline constexpr const char* kSinkPath = "/Zorvan/Update/Sink";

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
void WatchInterrupts(Session& session, const sigset_t& signals);

// The object on our own connection that the server calls with the collection's events. The
// progress shown comes from Transferred, which has the byte counts.
std::unique_ptr<sdbus::IObject> MakeSink(sdbus::IConnection& connection, Session& session);

// A server object this client holds, released when the target is done with it. Leaving the bus
// would release it too; saying so lets the server go idle at once. Not after a bus error or the
// server's departure: the call could only wait, or have the bus start a server anew for it.
class Held {
 public:
  Held(sdbus::IProxy& server, sdbus::ObjectPath path, const Session& session)
      : server_(server), path_(std::move(path)), session_(session) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();
  const sdbus::ObjectPath& Path() const { return path_; }

 private:
  sdbus::IProxy& server_;
  sdbus::ObjectPath path_;
  const Session& session_;
  const int exceptions_ = std::uncaught_exceptions();
};

}  // namespace zorvan_update
