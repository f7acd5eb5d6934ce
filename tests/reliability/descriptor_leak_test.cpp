// A thousand failed jobs leave nothing behind: afterwards the process holds no more descriptors
// and no more threads than before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "transfer/include/Quenlo.h"
#include "downloads.h"
#include "fault_peer.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

size_t Entries(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}
size_t Descriptors() { return Entries("/proc/self/fd") - 1; }  // less the one that lists them
size_t Threads() { return Entries("/proc/self/task"); }

// Waits (boundedly) for a count to come back down, as detached workers end a moment after
// their final report.
size_t SettlesTo(size_t (*count)(), size_t before) {
  size_t now = count();
  for (int i = 0; i < 600 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = count();
  }
  return now;
}

TEST(FailedJobs, AThousandLeaveNoDescriptorsOrThreads) {
  // Three ways to fail: nothing listens, the peer resets mid-body, the folder is missing.
  FaultPeer resetting("127.0.80.1", "HTTP/1.0 200 OK\r\nContent-Length: 9999\r\n\r\nabc",
                      FaultPeer::End::kReset);
  FaultPeer serving("127.0.80.2", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc",
                    FaultPeer::End::kClose);
  const fs::path folder = fs::temp_directory_path() / ("leak-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string urls[] = {"http://127.0.80.3/none", resetting.url("/x"), serving.url("/x")};

  // Warm up once each way, so that lazily made process-wide things already exist, and let the
  // warm-up workers end.
  const size_t idle_threads = Threads();
  for (const auto& url : urls) WaitEnd(StartAsync(url, folder / "missing" / "f"));
  const size_t threads = SettlesTo(Threads, idle_threads);
  const size_t descriptors = Descriptors();

  const int64_t reports = FinalReports();
  constexpr int kJobs = 1000, kBatch = 50;
  // Batches of jobs at once; a slot freed early in a batch serves a later job of it, so the
  // reports are counted rather than matched to handles.
  for (int started = 0; started < kJobs; started += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      const int which = (started + i) % 3;
      const fs::path file = which == 2 ? folder / "missing" / "f"
                                       : folder / ("f" + std::to_string(started + i));
      StartAsync(urls[which], file);
    }
    ASSERT_EQ(WaitFinalReports(reports + started + kBatch), reports + started + kBatch);
  }
  // And a thousand failing synchronous calls.
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_NE(HTTPDownload(urls[i % 3].c_str(), (folder / "missing" / "f").c_str(), "", ""), 0);
  }

  EXPECT_LE(SettlesTo(Threads, threads), threads);
  EXPECT_LE(SettlesTo(Descriptors, descriptors), descriptors);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace reliability
