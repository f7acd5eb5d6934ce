// The window-text stand-in: synchronous delivery, dropped texts, and destroy while delivering.
#include "transfer/platform/text_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quenlo {
namespace {

// Needs no lock, because a delivery runs on the sender's thread, which here is the test's own. The
// thread field holds the id of the latest delivery.
struct Inbox {
  std::vector<std::string> texts;
  std::vector<intptr_t> windows;
  std::thread::id thread;
};

void Collect(void* context, intptr_t window, const char* text) {
  auto* inbox = static_cast<Inbox*>(context);
  inbox->texts.emplace_back(text);
  inbox->windows.push_back(window);
  inbox->thread = std::this_thread::get_id();
}

TEST(TextWindow, DeliversOnTheSendersThreadInOrder) {
  Inbox inbox;
  intptr_t window = CreateTextWindow(Collect, &inbox);
  ASSERT_NE(window, 0);
  EXPECT_TRUE(SendWindowText(window, "0|12|4"));
  EXPECT_TRUE(SendWindowText(window, "0"));
  EXPECT_EQ(inbox.texts, (std::vector<std::string>{"0|12|4", "0"}));
  EXPECT_EQ(inbox.windows, (std::vector<intptr_t>{window, window}));
  EXPECT_EQ(inbox.thread, std::this_thread::get_id());
  DestroyTextWindow(window);
}

// A failed send is reported by its return value alone: the destroyed handle, 0 and a number never
// handed out all give false, and no text lands in an inbox.
TEST(TextWindow, HandlesAreUniqueAndUnknownOrDestroyedOnesDropTexts) {
  Inbox first, second;
  intptr_t a = CreateTextWindow(Collect, &first);
  intptr_t b = CreateTextWindow(Collect, &second);
  EXPECT_NE(a, b);
  EXPECT_EQ(CreateTextWindow(nullptr, &first), 0);
  DestroyTextWindow(a);
  intptr_t c = CreateTextWindow(Collect, &first);
  EXPECT_NE(c, a);  // never reused, so a stale handle cannot reach a new window
  EXPECT_FALSE(SendWindowText(a, "dropped"));
  EXPECT_FALSE(SendWindowText(0, "dropped"));
  EXPECT_FALSE(SendWindowText(c + 1000, "dropped"));
  EXPECT_TRUE(first.texts.empty());
  DestroyTextWindow(a);  // twice is harmless
  DestroyTextWindow(b);
  DestroyTextWindow(c);
}

struct SelfDestroying {
  intptr_t window = 0;
  int calls = 0;
};

void DestroyOwnWindow(void* context, intptr_t window, const char*) {
  auto* self = static_cast<SelfDestroying*>(context);
  ++self->calls;
  DestroyTextWindow(window);  // must not wait for its own delivery
}

// The first send returns true although its receiver destroyed the window meanwhile; the second
// finds no window, so calls stays at 1.
TEST(TextWindow, AReceiverMayDestroyItsOwnWindow) {
  SelfDestroying self;
  self.window = CreateTextWindow(DestroyOwnWindow, &self);
  EXPECT_TRUE(SendWindowText(self.window, "x"));
  EXPECT_FALSE(SendWindowText(self.window, "y"));
  EXPECT_EQ(self.calls, 1);
}

// Atomic flags, because the sender's thread runs the receiver while the test's thread watches and
// releases it.
struct Slow {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

void SlowReceiver(void* context, intptr_t, const char*) {
  auto* slow = static_cast<Slow*>(context);
  slow->entered = true;
  while (!slow->release) std::this_thread::yield();
  slow->finished = true;
}

TEST(TextWindow, DestroyWaitsForADeliveryOnAnotherThread) {
  Slow slow;
  intptr_t window = CreateTextWindow(SlowReceiver, &slow);
  std::thread sender([&] { SendWindowText(window, "busy"); });
  while (!slow.entered) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    DestroyTextWindow(window);
    destroyed = true;
  });
  // Gives the destroyer time to enter its wait. A late start cannot make the next check fail; it
  // only makes it prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed);  // the context is still in use
  slow.release = true;
  // The destroyer is joined before the sender on purpose: after joining the sender, finished would
  // be true even if destroy had not waited.
  destroyer.join();
  EXPECT_TRUE(slow.finished);  // destroy returned only after the delivery ended
  sender.join();
}

}  // namespace
}  // namespace quenlo
