/*
 * Hands tasks from any thread to the one that runs them, through a locked queue paired with an
 * eventfd. Post queues first and signals second, while RunPending clears the signal first and
 * takes the queue second, so no task is left queued without a wake-up. Tasks run outside the lock
 * and may therefore post more.
 */
#include "server/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zorvan {

Result<std::shared_ptr<EventLoop>> EventLoop::Create() {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return MakeError(kOutOfMemory);
  return std::shared_ptr<EventLoop>(new EventLoop(std::move(wake)));
}

void EventLoop::Wake() {
  const std::uint64_t one = 1;
  // A full counter (never reached) still leaves the descriptor readable.
  [[maybe_unused]] auto written = ::write(wake_.Get(), &one, sizeof one);
}

bool EventLoop::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
  }
  Wake();
  return true;
}

void EventLoop::RunPending() {
  std::uint64_t count;
  [[maybe_unused]] auto got = ::read(wake_.Get(), &count, sizeof count);
  std::deque<Task> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(queue_);
  }
  while (!ready.empty()) {
    Task task = std::move(ready.front());
    ready.pop_front();
    {
      // Close() from an earlier task drops the rest unrun.
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    task();
  }
}

void EventLoop::Run() {
  // The exchange uses up the request: a Quit made before Run ends it at once, and a later Run
  // starts afresh.
  while (!quit_.exchange(false)) {
    pollfd watch{wake_.Get(), POLLIN, 0};
    if (::poll(&watch, 1, -1) < 0 && errno != EINTR) return;
    RunPending();
  }
}

void EventLoop::Quit() {
  quit_ = true;
  Wake();
}

void EventLoop::Close() {
  // Declared before the lock, so the dropped tasks are destroyed after the mutex is released and
  // their destructors may call Post.
  std::deque<Task> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

}  // namespace zorvan
