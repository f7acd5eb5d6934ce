#include "server/blocking_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace zorvan {
namespace {

// Every task starts at once, even while the others wait on a web server: none is queued behind a
// busy worker. Each of these waits until all have started.
TEST(BlockingWork, EveryTaskStartsAtOnceWhileOthersWait) {
  constexpr int kTasks = 8;
  std::latch allStarted(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(RunBlocking([&] {
      allStarted.arrive_and_wait();
      ++finished;
    }));
  }
  while (finished.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A worker whose task ended takes the next one instead of a new thread starting: the count a
// thread keeps of its own tasks comes to two.
TEST(BlockingWork, AWorkerThatIsDoneTakesTheNextTask) {
  bool reused = false;
  for (int attempt = 0; attempt < 1000 && !reused; ++attempt) {
    // Shared: the task may still be inside set_value when the count is read.
    auto ran = std::make_shared<std::promise<int>>();
    auto count = ran->get_future();
    ASSERT_TRUE(RunBlocking([ran] {
      thread_local int tasksHere = 0;
      ran->set_value(++tasksHere);
    }));
    reused = count.get() >= 2;
    // The worker waits for its next task a moment after it set the value.
    if (!reused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(reused);
}

}  // namespace
}  // namespace zorvan
