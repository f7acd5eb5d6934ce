// The hand-over queue of the server thread, and the callbacks when no server takes them.
#include "server/event_loop.h"

#include <poll.h>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

TEST(EventLoop, RunsTasksFromManyThreadsEachInItsPostersOrder) {
  auto loop = EventLoop::Create().value();
  std::thread server([&] { loop->Run(); });
  constexpr int kThreads = 8, kTasks = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the server thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) loop->Post([&, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& poster : posters) poster.join();
  std::promise<void> drained;
  loop->Post([&] { drained.set_value(); });
  drained.get_future().wait();
  loop->Quit();
  server.join();
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}

TEST(EventLoop, DescriptorIsReadableWhileTasksWait) {
  auto loop = EventLoop::Create().value();
  pollfd watch{loop->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 0), 0);
  int ran = 0;
  loop->Post([&] {
    ++ran;
    loop->Post([&] { ++ran; });  // runs on the next round, not this one
  });
  EXPECT_EQ(::poll(&watch, 1, 0), 1);
  loop->RunPending();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(::poll(&watch, 1, 0), 1);
  loop->RunPending();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(::poll(&watch, 1, 0), 0);
}

TEST(EventLoop, CloseDropsWaitingTasksAndRefusesNewOnes) {
  auto loop = EventLoop::Create().value();
  std::promise<void> never;
  auto waiting = never.get_future();
  ASSERT_TRUE(loop->Post([promise = std::make_shared<std::promise<void>>(std::move(never))] {
    promise->set_value();
  }));
  loop->Close();
  // The dropped task's promise is broken: a worker waiting on it goes on.
  EXPECT_THROW(waiting.get(), std::future_error);
  EXPECT_FALSE(loop->Post([] { FAIL() << "ran after Close"; }));
  loop->RunPending();
}

// Reports of a job that outlives the server release their worker at once, with no cancel.
TEST(Callbacks, WithoutAServerReturnAtOnce) {
  int32_t cancel = 12345;
  EXPECT_EQ(binding::OnTrackedProgress(0, 100, 50, &cancel), 0);
  EXPECT_EQ(cancel, 0);
  EXPECT_EQ(binding::OnTrackedDone(0), 0);
  EXPECT_EQ(binding::OnTrackedError(0, "text", 4), 0);
}

}  // namespace
}  // namespace zorvan::testing
