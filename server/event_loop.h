// The server thread's hand-over queue. Any thread may Post a task; the server thread runs the
// tasks when the queue's eventfd becomes readable. The bus hosting polls Fd() together with the
// bus connection's descriptor and calls RunPending() when it is readable; without a bus, Run()
// does the polling itself. A task never waits for another thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zorvan {

class EventLoop {
 public:
  using Task = std::function<void()>;

  // A new loop with its eventfd; fails with 7 when no descriptor can be had.
  static Result<std::shared_ptr<EventLoop>> Create();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The descriptor to poll for POLLIN. It stays readable while tasks are queued.
  int Fd() const { return wake_.Get(); }

  // Queues a task for the server thread (any thread). False, and the task is dropped unrun,
  // once the loop is closed.
  bool Post(Task task);

  // Server thread: runs the tasks queued so far, in order. Tasks they post run on a later call.
  void RunPending();

  // Server thread: polls Fd() and runs tasks until Quit() (for hosting without a bus, and tests).
  void Run();
  // Any thread: makes Run() return after the task it is running.
  void Quit();

  // Drops queued tasks unrun (a worker waiting on one sees its promise broken) and refuses new
  // ones. Called by the server before its objects go.
  void Close();

 private:
  explicit EventLoop(base::UniqueFd wake) : wake_(std::move(wake)) {}
  // Adds one to the eventfd's counter, so that the descriptor is readable.
  void Wake();

  const base::UniqueFd wake_;  // the eventfd
  std::mutex mutex_;
  std::deque<Task> queue_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
  std::atomic<bool> quit_{false};
};

}  // namespace zorvan
