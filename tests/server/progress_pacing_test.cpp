// Which progress reports are raised as DownloadProgress: the first and the last of a job, and a
// new percentage at most once per 100 ms; the others get the last cancel answer at once, on the
// worker, without reaching the server thread. Time comes from a clock the test sets.
#include "server/progress_pacing.h"

#include <atomic>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressPacing::Clock;

// The test's clock: milliseconds since an arbitrary start, set by the test.
std::atomic<int64_t> testMilliseconds{0};
// The state sits outside the function because ProgressPacing and ServerOptions take its plain
// address. It is atomic because the test thread sets it while progress callbacks read it on other
// threads.
Clock::time_point TestNow() { return Clock::time_point(std::chrono::milliseconds(testMilliseconds)); }

// The steps run in order against one ProgressPacing, so each result depends on the rows before it:
// at 99 ms handle 0 is still held back, since its last raised report was at 0 ms. Moving or
// inserting a row changes what later rows expect.
TEST(ProgressPacing, RaisesTheFirstTheLastAndANewPercentageAtMostEveryInterval) {
  struct Step {
    const char* what;
    int32_t handle;
    int32_t total;
    int32_t received;
    std::chrono::milliseconds at;
    bool raised;
    bool cancel;  // raised: the answer the sinks give; otherwise: the answer expected at once
  } steps[] = {
      {"the first report of a job", 0, 1000, 0, 0ms, true, false},
      {"same percentage within the interval", 0, 1000, 4, 1ms, false, false},
      {"a new percentage within the interval", 0, 1000, 10, 2ms, false, false},
      {"another job: its own first report, answered cancel", 1, 1000, 10, 2ms, true, true},
      {"the cancel answer stays in force", 1, 1000, 12, 3ms, false, true},
      {"a job keeps its own answer", 0, 1000, 11, 3ms, false, false},
      {"99 ms after the last raised report", 0, 1000, 12, 99ms, false, false},
      {"100 ms after, with a percentage not raised yet", 0, 1000, 13, 100ms, true, false},
      {"the same percentage long after: nothing new to show", 0, 1000, 14, 900ms, false, false},
      {"a slow job: each new percentage once the interval has passed", 0, 1000, 25, 901ms, true,
       false},
      {"any change counts, also downwards (a new total)", 0, 4000, 25, 1001ms, true, false},
      {"received reaches the total within the interval: the last report", 0, 4000, 4000, 1002ms,
       true, false},
      {"the empty block repeats the final count", 0, 4000, 4000, 1003ms, true, false},
      {"after that the handle's next report is a new job's first", 0, 1000, 1000, 1004ms, true,
       false},
      {"without a length: the first report", 2, 0, 4096, 2000ms, true, false},
      {"without a length: within the interval", 2, 0, 8192, 2050ms, false, false},
      {"without a length: new bytes after the interval", 2, 0, 12288, 2100ms, true, false},
      {"without a length: the final repeat", 2, 0, 12288, 2101ms, true, false},
  };
  testMilliseconds = 0;
  ProgressPacing pacing(&TestNow);
  for (const auto& step : steps) {
    testMilliseconds = step.at.count();
    // The share of the total decides, not the byte count: 25 bytes are 2.5% of 1000 but 0.6% of
    // 4000, so the step at 1001 ms is raised although no byte arrived.
    const auto decision =
        pacing.Report(step.handle, step.total, step.received, Percentage(step.total, step.received));
    EXPECT_EQ(decision.raise, step.raised) << step.what;
    if (decision.raise) {
      // Each raised report must be followed by its answer, which later unraised reports of the
      // same handle return. Handle 1 is answered cancel at 2 ms, so its report at 3 ms gets
      // cancel, while handle 0 at the same time gets none.
      pacing.Answered(step.handle, step.cancel);
    } else {
      EXPECT_EQ(decision.cancel, step.cancel) << step.what;
    }
  }
}

TEST(ProgressPacing, AJobThatEndedStartsAfreshUnderItsHandle) {
  testMilliseconds = 0;
  ProgressPacing pacing(&TestNow);
  EXPECT_TRUE(pacing.Report(3, 100, 100, 100).raise);
  pacing.Answered(3, true);
  // Handles are reused, so the cancel given just above would otherwise reach the next job under
  // handle 3.
  pacing.End(3);  // its done or error report
  const auto next = pacing.Report(3, 100, 100, 100);
  EXPECT_TRUE(next.raise) << "the handle's next job shows its first report";
  pacing.Answered(3, false);
  EXPECT_FALSE(pacing.Report(3, 1000, 1001, 100).cancel) << "nor inherits the old job's cancel";
}

TEST(ProgressPacing, AtShutdownEveryAnswerInForceIsCancel) {
  testMilliseconds = 0;
  ProgressPacing pacing(&TestNow);
  ASSERT_TRUE(pacing.Report(4, 1000, 1, 0).raise);
  pacing.Answered(4, false);
  pacing.CancelAll();
  // The clock has not moved and the percentage is still 0, so this report is not raised and shows
  // the answer in force: cancel, despite the false given before CancelAll.
  const auto decision = pacing.Report(4, 1000, 2, 0);
  EXPECT_FALSE(decision.raise);
  EXPECT_TRUE(decision.cancel);
}

// Through the library's progress callback on a worker, with the server's loop on its own thread.
class PacedReportsTest : public FakeServerTest {
 protected:
  void SetUp() override {
    // The clock is shared by all tests here and keeps the value the last one set, so it is reset
    // before the server starts.
    testMilliseconds = 0;
    // A checked size of 0 sets no expected size, so neither the reported counts nor the three
    // bytes written at the end conflict with one.
    fake.SetRemote(kRemoteDate, 0);
    fake.SetNextHandle(0);
    StartServer(ServerOptions{FAKE_QUENLO_LIBRARY, &TestNow});
  }
  RecordingSink sink;
};

TEST_F(PacedReportsTest, OnlyRaisedReportsReachTheSinksAndTheOthersKeepTheLastAnswer) {
  auto collection = OnServer([&] {
    auto downloads = server_->CreateCollection("client");
    downloads->SetEvents(&sink);
    return downloads;
  });
  auto item = OnServer([&] {
    return collection->Add("http://example.test/a.exe", dir / "a.exe", "", "", "").value();
  });
  ASSERT_EQ(StartJob(item, "client", 4), 4);
  // Call this only before the job's final event, which the sink records in the same list.
  const auto raisedPercentages = [&] {
    std::vector<int32_t> percentages;
    for (const auto& event : sink.Events()) percentages.push_back(event.percentage);
    return percentages;
  };

  sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(true); };
  EXPECT_EQ(ProgressFromWorker(4, 1000, 1), -1);
  // The sink would now allow the download, but it is not asked: the second report comes at 0 ms,
  // within the interval, and gets the earlier -1.
  sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(false); };
  EXPECT_EQ(ProgressFromWorker(4, 1000, 2), -1) << "the sink's cancel stays in force";
  EXPECT_EQ(raisedPercentages(), (std::vector<int32_t>{0}));

  // Exactly 100 ms is enough for a new percentage, but 3 of 1000 bytes is still 0%, so only the
  // report of 20 bytes (2%) reaches the sink.
  testMilliseconds = 100;
  EXPECT_EQ(ProgressFromWorker(4, 1000, 3), -1) << "no new percentage: still the cancel in force";
  EXPECT_EQ(ProgressFromWorker(4, 1000, 20), 0) << "raised: the sink's new answer";
  // An unchanged count is raised even within the interval and with the same percentage, hence the
  // second 2 in the list below.
  EXPECT_EQ(ProgressFromWorker(4, 1000, 20), 0);  // the final repeat
  EXPECT_EQ(raisedPercentages(), (std::vector<int32_t>{0, 2, 2}));

  // An empty download would be refused, so the file gets some bytes before the done report.
  WriteFile(item->TempFile(), "new");
  DoneFromWorker(4);
  ASSERT_TRUE(sink.WaitForFinal());
}

}  // namespace
}  // namespace zorvan::testing
