// The job table, its slot leases and the common start of a job, with a stand-in worker that holds
// its lease until the test lets it go.
#include "transfer/jobs/job_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/include/Quenlo.h"
#include "transfer/jobs/job_start.h"

namespace quenlo {
namespace {

// Jobs of the stand-in routine run until released; each records what it found in its slot.
std::atomic<int> releaseUpTo{-1};  // jobs whose handle is at most this end
std::atomic<int> running{0};

void StandIn(WorkerStart start) {
  ++running;
  while (releaseUpTo.load() < start.lease.Handle())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start.lease = SlotLease();  // hands the slot back
  --running;
}

// The exports' start of a job, with the stand-in as its worker.
int32_t StartJob(std::string_view url, std::string_view localFile, std::string_view user,
                 std::string_view password, JobTargets targets, int32_t mode) {
  return StartJob(Jobs(), CancelMarker(), nullptr, url, localFile, user, password, targets, mode,
                  StandIn);
}

class JobTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    releaseUpTo = -1;
    LIBMAIN(nullptr, 1, nullptr);  // a fresh table with one free slot
  }
  void TearDown() override { EndAll(); }
  int32_t Start(std::string url = "http://h/p") {
    return StartJob(url, "file", "user", "password", {1, 2, 3}, 0);
  }
  void EndAll() {
    releaseUpTo = 1 << 30;
    while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (size_t i = 0; i < Jobs().Size(); ++i)
      while (Jobs().Slot(static_cast<int32_t>(i)).inUse.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    releaseUpTo = -1;
  }
};

TEST_F(JobTableTest, LowestFreeSlotFirstAndGrowthByOne) {
  EXPECT_EQ(Jobs().Size(), 1u);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(Start(), 1);
  EXPECT_EQ(Start(), 2);
  EXPECT_EQ(Jobs().Size(), 3u);
  EndAll();
  EXPECT_EQ(Start(), 0);  // after both have ended: 0 again
  EXPECT_EQ(Start(), 1);
  EndAll();
  EXPECT_EQ(Jobs().Size(), 3u);  // never shrinks
}

TEST_F(JobTableTest, AFreedMiddleSlotIsReusedBeforeGrowing) {
  for (int i = 0; i < 3; ++i) Start();
  releaseUpTo = 0;  // only job 0 ends
  while (Jobs().Slot(0).inUse.load() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(Jobs().Size(), 3u);
}

TEST_F(JobTableTest, SlotsNeverMoveWhileTheTableGrows) {
  std::vector<const DownloadJob*> addresses;
  for (int i = 0; i < 40; ++i) {
    int32_t handle = Start();
    ASSERT_EQ(handle, i);
    addresses.push_back(&Jobs().Slot(handle));
    for (int k = 0; k <= i; ++k) EXPECT_EQ(&Jobs().Slot(k), addresses[k]);
  }
}

TEST_F(JobTableTest, ConcurrentReservationsNeverShareASlot) {
  std::vector<std::thread> callers;
  std::vector<int32_t> handles(16, -1);
  std::vector<SlotLease> leases(16);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      leases[i] = Jobs().Reserve();
      handles[i] = leases[i].Handle();
    });
  for (auto& caller : callers) caller.join();
  std::sort(handles.begin(), handles.end());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(handles[i], i);
  leases.clear();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Jobs().Slot(i).inUse.load(), 0);
}

TEST_F(JobTableTest, FillsEveryFieldAndCutsLongTexts) {
  const std::string url(600, 'u'), name(300, 'n');
  int32_t handle = StartJob(url, name, name, name, {11, 22, 33}, 2);
  const DownloadJob& slot = Jobs().Slot(handle);
  EXPECT_EQ(std::string(slot.url), url.substr(0, 519));
  EXPECT_EQ(std::string(slot.localFile), name.substr(0, 259));
  EXPECT_EQ(std::string(slot.user), name.substr(0, 259));
  EXPECT_EQ(std::string(slot.password), name.substr(0, 259));
  EXPECT_EQ(slot.errorTarget.load(), 11);  // the exports' order: error, progress, done
  EXPECT_EQ(slot.progressTarget.load(), 22);
  EXPECT_EQ(slot.doneTarget.load(), 33);
  EXPECT_EQ(slot.mode.load(), 2);
  EXPECT_EQ(slot.inUse.load(), 1);
}

TEST_F(JobTableTest, ANewJobOverwritesEveryFieldOfAReusedSlot) {
  int32_t first = StartJob("http://long/url", "long-name", "u", "p", {1, 2, 3}, 2);
  EndAll();
  int32_t second = StartJob("h/", "", "", "", {0, 0, 0}, 0);
  ASSERT_EQ(second, first);
  const DownloadJob& slot = Jobs().Slot(second);
  EXPECT_STREQ(slot.url, "h/");
  EXPECT_STREQ(slot.localFile, "");
  EXPECT_EQ(slot.mode.load(), 0);
  EXPECT_EQ(slot.doneTarget.load(), 0);
}

TEST_F(JobTableTest, ClearSlotEmptiesTextsAndTargetsButNotTheFlag) {
  int32_t handle = Start();
  DownloadJob& slot = Jobs().Slot(handle);
  ClearSlot(slot);
  for (const char* text : {slot.url, slot.localFile, slot.user, slot.password})
    EXPECT_STREQ(text, "");
  EXPECT_EQ(slot.errorTarget.load() | slot.progressTarget.load() | slot.doneTarget.load(), 0);
  EXPECT_EQ(slot.mode.load(), 0);
  EXPECT_EQ(slot.inUse.load(), 1);
}

// A lease hands its slot back when it ends: emptied when asked for, as it is otherwise, and as
// it is on ReleaseAsIs whatever was asked for. A moved-from lease hands nothing back.
TEST_F(JobTableTest, ALeaseHandsItsSlotBackEmptiedOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    bool clearOnRelease;
    bool releaseAsIs;
    bool emptied;
  };
  for (const Case& c : {Case{"as it is", false, false, false}, Case{"emptied", true, false, true},
                        Case{"as is despite the request", true, true, false}}) {
    SCOPED_TRACE(c.name);
    DownloadJob* slot = nullptr;
    {
      SlotLease lease = Jobs().Reserve();
      ASSERT_TRUE(lease.Held());
      slot = &lease.Slot();
      std::strcpy(slot->url, "http://h/p");
      slot->doneTarget.store(3);
      if (c.clearOnRelease) lease.ClearOnRelease();
      SlotLease moved = std::move(lease);
      EXPECT_FALSE(lease.Held());
      EXPECT_EQ(slot->inUse.load(), 1);
      if (c.releaseAsIs) {
        moved.ReleaseAsIs();
        EXPECT_EQ(slot->inUse.load(), 0);
        slot->inUse.store(1);  // taken again: the lease's end must not hand it back twice
      }
    }
    EXPECT_EQ(slot->inUse.load(), c.releaseAsIs ? 1 : 0);
    EXPECT_STREQ(slot->url, c.emptied ? "" : "http://h/p");
    EXPECT_EQ(slot->doneTarget.load(), c.emptied ? 0 : 3);
    slot->inUse.store(0);
  }
}

TEST_F(JobTableTest, LibMainAttachStartsAFreshTable) {
  for (int i = 0; i < 3; ++i) Start();
  while (running.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const DownloadJob* runningSlot = &Jobs().Slot(2);
  CancelJobs(7);
  EXPECT_EQ(LIBMAIN(nullptr, 1, nullptr), 1);
  EXPECT_EQ(Jobs().Size(), 1u);
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);
  EXPECT_EQ(runningSlot->inUse.load(), 1);  // a running job's old slot stays allocated
  const DownloadJob& fresh = Jobs().Slot(0);
  EXPECT_EQ(fresh.inUse.load(), 0);
  EXPECT_STREQ(fresh.url, "");
  releaseUpTo = 1 << 30;
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(JobTableTest, LibMainOtherReasonsChangeNothing) {
  for (int i = 0; i < 2; ++i) Start();
  CancelJobs(7);
  for (int32_t reason : {0, 2, 3}) EXPECT_EQ(LIBMAIN(nullptr, reason, nullptr), 1);
  for (int32_t reason : {4, -1, 100}) EXPECT_EQ(LIBMAIN(nullptr, reason, nullptr), 0);
  EXPECT_EQ(Jobs().Size(), 2u);
  EXPECT_EQ(CancelMarker().load(), 7);
  CancelJobs(-1);
  CancelMarker().store(kNoCancelRequest);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A job whose thread cannot be made never runs: its slot is given back and StartJob says -1,
// rather than holding the slot forever. The address space limit leaves no room for a stack.
// Runs in the death test's child: starts a job with no room left for another thread's stack.
[[noreturn]] void StartWithoutRoomForAThread() {
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t kib = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) kib = std::stoul(line.substr(7));
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = (kib + 2048) * 1024;
  ::setrlimit(RLIMIT_AS, &limit);
  int32_t handle = StartJob("http://h/p", "f", "", "", {0, 0, 0}, 0);
  bool ok = handle == -1 && Jobs().Slot(0).inUse.load() == 0 && running.load() == 0;
  std::_Exit(ok ? 0 : 1);
}

TEST_F(JobTableTest, NoThreadGivesTheSlotBack) {
  EXPECT_EXIT(StartWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(CancelJobsTest, StoresTheMarker) {
  const std::pair<int32_t, int32_t> cases[] = {{-1, -100}, {-100, -100}, {7, 7}, {0, 0}, {-2, -2}};
  for (auto [value, marker] : cases) {
    EXPECT_EQ(CancelJobs(value), 0);
    EXPECT_EQ(CancelMarker().load(), marker) << value;
  }
  CancelMarker().store(kNoCancelRequest);
}

}  // namespace
}  // namespace quenlo
