#include "server/blocking_work.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace zorvan {
namespace {

struct Workers {
  std::mutex mutex;
  std::condition_variable handedOver;
  std::deque<std::function<void()>> tasks;  // guarded by mutex: each one already has a waiter
  std::size_t waiting = 0;                  // guarded by mutex
};

// Never destroyed: the workers are detached and may still wait while the process ends.
Workers& TheWorkers() {
  static Workers& workers = *new Workers;
  return workers;
}

// A worker's life after its first task: the tasks handed over to it, until none comes in time.
void Serve(Workers& workers) {
  std::unique_lock lock(workers.mutex);
  for (;;) {
    ++workers.waiting;
    const bool handed = workers.handedOver.wait_for(lock, kBlockingWorkerIdle,
                                                    [&] { return !workers.tasks.empty(); });
    --workers.waiting;
    if (!handed) return;
    std::function<void()> task = std::move(workers.tasks.front());
    workers.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the worker waits again
    lock.lock();
  }
}

}  // namespace

bool RunBlocking(std::function<void()> task) {
  Workers& workers = TheWorkers();
  try {
    {
      std::lock_guard lock(workers.mutex);
      // More waiters than tasks handed over: one of them takes this one.
      if (workers.waiting > workers.tasks.size()) {
        workers.tasks.push_back(std::move(task));
        workers.handedOver.notify_one();
        return true;
      }
    }
    std::thread([&workers, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      Serve(workers);
    }).detach();
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace zorvan
