// The job table under load: many jobs at once, and many failing jobs that must give back their
// slots and descriptors.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/job_reports.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/job_table.h"
#include "transfer/jobs/report_pause.h"

namespace quenlo {
namespace {

using testing::HttpPeer;
using testing::JobReports;
using testing::PeerScript;
using testing::TempDir;

constexpr size_t kMaxHandles = 4096;

// Final reports per handle, and a gate that holds every job in its first progress report.
struct Counters {
  std::array<std::atomic<int>, kMaxHandles> finals{};
  std::mutex mutex;
  std::condition_variable opened;
  bool gateOpen = true;
  std::atomic<int> waiting{0};

  void Final(int32_t h) { finals.at(static_cast<size_t>(h))++; }
  int Total() const {
    int total = 0;
    for (const auto& f : finals) total += f;
    return total;
  }
  void Progress(int32_t) {
    std::unique_lock lock(mutex);
    if (gateOpen) return;
    ++waiting;
    opened.wait(lock, [this] { return gateOpen; });
  }
  void Close() {
    std::lock_guard lock(mutex);
    gateOpen = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      gateOpen = true;
    }
    opened.notify_all();
  }
  void Clear() {
    for (auto& f : finals) f = 0;
  }
};

Counters counters;

int32_t OnError(int32_t h, const char*, int32_t) { return counters.Final(h), 0; }
int32_t OnProgress(int32_t h, int32_t, int32_t, int32_t*) { return counters.Progress(h), 0; }
int32_t OnDone(int32_t h) { return counters.Final(h), 0; }

void OnWindowText(void* context, intptr_t, const char* text) {
  int32_t h = std::atoi(text);
  if (context != nullptr)
    counters.Final(h);  // the error and done windows carry a context
  else
    counters.Progress(h);
}

void NoPause(int32_t) {}

class JobLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    counters.Clear();
    SetReportPauseForTesting(NoPause);
  }
  void TearDown() override { SetReportPauseForTesting(nullptr); }
  TempDir dir_;
};

TEST_F(JobLoad, TwoHundredJobsAtOnceGrowTheTableAndGiveEverySlotBack) {
  constexpr int kJobs = 200;
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody")
                     .Close()});
  std::string url = peer.Url("/f");
  counters.Close();
  std::vector<int32_t> handles;
  for (int i = 0; i < kJobs; ++i) {
    std::string file = dir_.File("job" + std::to_string(i));
    handles.push_back(
        HTTPDownloadAsync(url.c_str(), file.c_str(), "", "", OnError, OnProgress, OnDone));
  }
  // Every job is held in its first progress report: all of them are running now.
  while (counters.waiting < kJobs) std::this_thread::yield();
  std::set<int32_t> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(*distinct.begin(), 0);
  EXPECT_GE(Jobs().Size(), static_cast<size_t>(kJobs));
  counters.Open();

  for (int32_t h : handles) ASSERT_TRUE(JobReports::WaitForSlotFree(h));
  size_t size = Jobs().Size();
  for (size_t i = 0; i < size; ++i) EXPECT_EQ(Jobs().Slot(static_cast<int32_t>(i)).inUse.load(), 0);
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(counters.finals[static_cast<size_t>(handles[i])], 1) << handles[i];
    EXPECT_EQ(testing::ReadFile(dir_.File("job" + std::to_string(i))), "body");
  }
  // The table never shrinks; the next job takes the lowest free slot.
  EXPECT_EQ(Jobs().Size(), size);
  int32_t again = HTTPDownloadAsync(url.c_str(), dir_.File("again").c_str(), "", "", OnError,
                                    OnProgress, OnDone);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(JobReports::WaitForSlotFree(again));
}

// The bad replies: each job of them ends with exactly one final report.
std::vector<PeerScript> BadPeers() {
  std::mt19937 random(20261222);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string endlessHeader = "HTTP/1.0 200 OK\r\nX-Filler: " + std::string(6000, 'h');
  std::string huge = "HTTP/1.0 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc";
  std::string cut = "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(100, 'b');
  return {PeerScript().AwaitRequest().Send(noise).Close(),
          PeerScript().AwaitRequest().Send(endlessHeader).Close(),
          PeerScript().AwaitRequest().Send(huge).Close(),
          PeerScript().AwaitRequest().Send(cut).Reset()};
}

TEST_F(JobLoad, AThousandJobsAgainstBadPeersEachReportOnceAndLeakNothing) {
  constexpr int kBatches = 10;
  constexpr int kPerBatch = 100;
  intptr_t errorWindow = CreateTextWindow(OnWindowText, &counters);
  intptr_t progressWindow = CreateTextWindow(OnWindowText, nullptr);
  intptr_t doneWindow = CreateTextWindow(OnWindowText, &counters);
  int descriptorsBefore = testing::OpenDescriptorCount();

  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::unique_ptr<HttpPeer>> peers;
    for (PeerScript& script : BadPeers())
      peers.push_back(std::make_unique<HttpPeer>(std::vector{script}));
    counters.Clear();
    std::vector<int32_t> handles;
    for (int i = 0; i < kPerBatch; ++i) {
      std::string url = peers[static_cast<size_t>(i) % peers.size()]->Url("/f");
      std::string file = dir_.File("bad" + std::to_string(i));
      handles.push_back(i % 2 == 0 ? HTTPDownloadAsync(url.c_str(), file.c_str(), "", "", OnError,
                                                       OnProgress, OnDone)
                                   : HTTPDownloadAsync1(url.c_str(), file.c_str(), "", "",
                                                        errorWindow, progressWindow, doneWindow));
    }
    // Failing jobs end fast, so that later jobs of a batch reuse the slots of earlier ones: the
    // final reports are counted for the batch as a whole.
    for (int32_t h : handles) ASSERT_TRUE(JobReports::WaitForSlotFree(h));
    EXPECT_EQ(counters.Total(), kPerBatch) << "batch " << batch;
  }
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptorsBefore);
  for (size_t i = 0; i < Jobs().Size(); ++i)
    EXPECT_EQ(Jobs().Slot(static_cast<int32_t>(i)).inUse.load(), 0);
  for (intptr_t w : {errorWindow, progressWindow, doneWindow}) DestroyTextWindow(w);
}

}  // namespace
}  // namespace quenlo
