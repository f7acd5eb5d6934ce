// QuenloReleaseIdle against TLS nginx: kept handles and their connections go; a transfer that
// runs meanwhile is untouched; with nothing kept it does nothing.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/quenlo_job_recorder.h"
#include "support/temp_dir.h"
#include "transfer/https/connection_reuse.h"
#include "transfer/https/https_remote_look.h"
#include "transfer/include/Quenlo.h"

namespace quenlo::testing {
namespace {

// The connection's serial number of an access log line (its last field but one).
std::string ConnectionOf(const std::string& line) {
  std::istringstream fields(line);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  return words.size() < 2 ? std::string() : words[words.size() - 2];
}

bool Look() { return HttpsRemoteFileInfo(HttpsSite::Url("/file.bin"), "", "").number == 0; }

class ReleaseIdle : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseIdleEasyHandles(); }
  void TearDown() override { ReleaseIdleEasyHandles(); }

  HttpsSite site_;
};

TEST_F(ReleaseIdle, WithNothingKeptReleasesNothing) {
  const int descriptors = OpenDescriptorCount();
  EXPECT_EQ(QuenloReleaseIdle(), 0);
  EXPECT_EQ(QuenloReleaseIdle(), 0);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(ReleaseIdle, KeptHandlesAndTheirConnectionsGo) {
  const int descriptors = OpenDescriptorCount();
  ASSERT_TRUE(Look());
  // While the first handle is held, a second look makes a handle and a connection of its own.
  CURL* held = TakeEasyHandle(true);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(Look());
  GiveBackEasyHandle(held);
  ASSERT_EQ(IdleEasyHandleCount(), 2u);

  EXPECT_EQ(QuenloReleaseIdle(), 2);
  EXPECT_EQ(IdleEasyHandleCount(), 0u);
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a released connection stayed open";
  ASSERT_TRUE(Look());

  std::vector<std::string> requests = site_.Requests(3);
  ASSERT_EQ(requests.size(), 3u);
  const std::string first = ConnectionOf(requests[0]), second = ConnectionOf(requests[1]),
                    after = ConnectionOf(requests[2]);
  EXPECT_NE(first, second);
  EXPECT_NE(after, first);
  EXPECT_NE(after, second);
}

// A download held in its first progress report while the kept handle of a look made meanwhile
// is released: the download goes on, on its own connection, to the last byte.
TEST_F(ReleaseIdle, ARunningTransferIsUntouched) {
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool inProgress = false, released = false;
  inProgress = released = false;

  QuenloCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.onProgress = [](int32_t, int64_t, int64_t, int32_t*) -> int32_t {
    std::unique_lock lock(mutex);
    inProgress = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    return 0;
  };
  static std::atomic<int> ends{0}, dones{0};
  ends = dones = 0;
  callbacks.onDone = [](int32_t) -> int32_t {
    ++dones;
    ++ends;
    return 0;
  };
  callbacks.onError = [](int32_t, const char*, int32_t) -> int32_t {
    ++ends;
    return 0;
  };
  TempDir local;
  const std::string target = local.File("target.bin");
  QuenloOptions options = NoOptions();
  ASSERT_GE(QuenloDownloadAsync(HttpsSite::Url("/file.bin").c_str(), target.c_str(), "", "",
                                &options, &callbacks),
            0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [] { return inProgress; }));
  }
  ASSERT_TRUE(Look());
  EXPECT_EQ(QuenloReleaseIdle(), 1);  // the look's handle, not the download's
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (int i = 0; i < 3000 && ends == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ends, 1);
  EXPECT_EQ(dones, 1);
  EXPECT_EQ(ReadFile(target), site_.content());
}

// Looks on several threads while another releases again and again: every look succeeds, and
// nothing stays open once the last release has run.
TEST_F(ReleaseIdle, CallsFromAnotherThreadWhileLooksRun) {
  const int descriptors = OpenDescriptorCount();
  constexpr int kThreads = 4;
  constexpr int kLooksEach = 5;
  std::atomic<int> failures{0};
  {
    std::jthread releaser([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        QuenloReleaseIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<std::jthread> lookers;
    for (int t = 0; t < kThreads; ++t)
      lookers.emplace_back([&failures] {
        for (int i = 0; i < kLooksEach; ++i)
          if (!Look()) ++failures;
      });
  }
  EXPECT_EQ(failures, 0);
  QuenloReleaseIdle();
  EXPECT_EQ(IdleEasyHandleCount(), 0u);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace quenlo::testing
