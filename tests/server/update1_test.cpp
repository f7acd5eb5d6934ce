// What Zorvan.Update1 tells and does for an item: the outcome of its last check and the remote
// date it read, Cancel of its own job only, and the byte counts of each raised progress report.
// On the scripted library.
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

class Update1Test : public FakeCollectionTest {
 protected:
  std::pair<std::string, std::string> Outcome(const std::shared_ptr<DownloadItem>& item) {
    return OnServer([&] { return std::make_pair(item->CheckResult(), item->CheckDetail()); });
  }
  std::string RemoteDate(const std::shared_ptr<DownloadItem>& item) {
    return OnServer([&] { return item->RemoteDate(); });
  }
};

TEST_F(Update1Test, CheckResultTellsHowTheLastCheckEnded) {
  ZoneScope zone("UTC");
  auto item = AddItem("tool.exe");
  WriteFile(dir / "tool.exe", "local");
  SetMtime(dir / "tool.exe", kRemoteInstant);
  EXPECT_EQ(Outcome(item), std::make_pair(std::string(), std::string()));  // before any check
  EXPECT_EQ(RemoteDate(item), "");
  struct Case {
    const char* lastModified;
    const char* result;
    bool detailed;           // a failure says why
    const char* remoteDate;  // "": a failed check read none, and forgets the earlier one
  } cases[] = {{kRemoteDate, "current", false, "1994-11-06T08:49:37Z"},
               {nullptr, "failed", true, ""},
               {"Mon, 07 Nov 1994 08:49:37 GMT", "update", false, "1994-11-07T08:49:37Z"},
               {"not a date", "failed", true, ""},  // E13 on the bus, and failed here
               {kRemoteDate, "current", false, "1994-11-06T08:49:37Z"}};
  for (const auto& c : cases) {
    fake.SetRemote(c.lastModified);
    fake.SetNextHandle(4);
    Check(item, "client");
    const auto [result, detail] = Outcome(item);
    EXPECT_EQ(result, c.result) << (c.lastModified ? c.lastModified : "none");
    EXPECT_EQ(!detail.empty(), c.detailed) << detail;
    EXPECT_EQ(RemoteDate(item), c.remoteDate) << (c.lastModified ? c.lastModified : "none");
    if (result == "update") ErrorFromWorker(4, "Error while processing: 57");  // the next checks
  }
}

TEST_F(Update1Test, CancelEndsOnlyTheItemsOwnJob) {
  auto a = AddItem("a.exe");
  auto b = AddItem("b.exe");
  fake.SetNextHandle(6);
  ASSERT_EQ(Update(a, "client").value(), 6);
  fake.SetNextHandle(7);
  ASSERT_EQ(Update(b, "client").value(), 7);
  EXPECT_EQ(ProgressFromWorker(6, 100, 1), 0);
  EXPECT_EQ(ProgressFromWorker(7, 100, 1), 0);

  OnServer([&] { server_->CancelJobOf(*a); });
  // The very next report answers cancel, raised or not.
  EXPECT_EQ(ProgressFromWorker(6, 100, 1 + 1), -1);
  EXPECT_EQ(ProgressFromWorker(6, 100, 50), -1);
  EXPECT_EQ(ProgressFromWorker(7, 100, 2), 0);

  // An item without a running job: nothing happens.
  auto idle = AddItem("idle.exe");
  OnServer([&] { server_->CancelJobOf(*idle); });
  EXPECT_EQ(ProgressFromWorker(7, 100, 60), 0);
}

// A cancel given while a raised report waits for its sinks stays in force after their answer.
TEST_F(Update1Test, CancelWhileTheSinksAnswerStaysInForce) {
  auto a = AddItem("a.exe");
  fake.SetNextHandle(3);
  ASSERT_EQ(Update(a, "client").value(), 3);
  EXPECT_EQ(ProgressFromWorker(3, 100, 1), 0);
  sink.onProgress = [&](int32_t, std::function<void(bool)> answer) {
    server_->CancelJobOf(*a);
    answer(false);
  };
  EXPECT_EQ(ProgressFromWorker(3, 100, 10), -1);
  sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(false); };
  EXPECT_EQ(ProgressFromWorker(3, 100, 20), -1);
}

TEST_F(Update1Test, TransferredCarriesTheByteCountsOfEachRaisedReport) {
  auto a = AddItem("a.exe");
  fake.SetNextHandle(2);
  ASSERT_EQ(Update(a, "client").value(), 2);
  ProgressFromWorker(2, 8, 1);
  ProgressFromWorker(2, 8, 8);
  DoneFromWorker(2);
  fake.SetNextHandle(5);
  ASSERT_EQ(Update(a, "client").value(), 5);
  ProgressFromWorker(5, -1, 4096);  // no known size
  ProgressFromWorker(5, 0, 8192);
  // The sink's answer frees the worker before the server thread has raised Transferred: wait
  // for that thread's task to end.
  OnServer([] {});
  const auto transfers = sink.Transfers();
  ASSERT_EQ(transfers.size(), 4u);
  const std::vector<std::tuple<int32_t, int64_t, int64_t>> expected{
      {2, 1, 8}, {2, 8, 8}, {5, 4096, 0}, {5, 8192, 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::make_tuple(transfers[i].handle, transfers[i].received, transfers[i].total),
              expected[i]);
  }
  // Each came with a DownloadProgress.
  std::size_t progress = 0;
  for (const auto& event : sink.Events()) progress += event.kind == Event::kProgress;
  EXPECT_EQ(progress, transfers.size());
}

}  // namespace
}  // namespace zorvan::testing
