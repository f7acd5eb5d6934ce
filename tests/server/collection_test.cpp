// The collection and the server: the collection, the matching of reports, the percentage, the
// cancel answer and the per-client routing, on the scripted stand-in library.
#include "server/download_collection.h"

#include "server/target_checks.h"
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

class CollectionTest : public FakeServerTest {
 protected:
  std::shared_ptr<DownloadCollection> NewCollection(const ClientId& client, RecordingSink* sink) {
    return OnServer([&] {
      auto collection = server_->CreateCollection(client);
      collection->SetEvents(sink);
      return collection;
    });
  }
  std::shared_ptr<DownloadItem> AddItem(const std::shared_ptr<DownloadCollection>& collection,
                                       const std::string& name, const std::string& key = "") {
    return OnServer([&] {
      return collection->Add("http://example.test/" + name, dir / name, "", "", key).value();
    });
  }
  int32_t CountOf(const std::shared_ptr<DownloadCollection>& collection) {
    return OnServer([&] { return collection->Count(); });
  }
  RecordingSink sink, otherSink;
};

TEST_F(CollectionTest, AddItemCountRemoveAndTheEnumerator) {
  auto collection = NewCollection("client", &sink);
  OnServer([&] {
    auto a = collection->Add("u1", "p1", "user", "pwd", "").value();
    auto b = collection->Add("u2", "p2", "", "", "second").value();
    EXPECT_EQ(a->DomainAddress(), "u1");
    EXPECT_EQ(a->LocalPath(), "p1");
    EXPECT_EQ(a->UserId(), "user");
    EXPECT_EQ(a->Password(), "pwd");
    EXPECT_EQ(collection->Count(), 2);
    EXPECT_EQ(collection->Item(1).value(), a);  // the object Add returned
    EXPECT_EQ(collection->Item(2).value(), b);
    EXPECT_EQ(collection->Item(std::string("second")).value(), b);

    auto duplicate = collection->Add("u3", "p3", "", "", "second");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().number, kKeyExists);
    EXPECT_EQ(collection->Count(), 2);

    auto c = collection->Add("u3", "p3", "", "", "").value();  // a second item without a key
    EXPECT_EQ(collection->NewEnum(), (std::vector{a, b, c}));
    EXPECT_TRUE(collection->Remove(std::string("second")).has_value());
    EXPECT_EQ(collection->Item(2).value(), c);  // later items move up
    EXPECT_TRUE(collection->Remove(1).has_value());
    EXPECT_EQ(collection->NewEnum(), (std::vector{c}));
  });
}

TEST_F(CollectionTest, BadPositionsAndKeys) {
  auto collection = NewCollection("client", &sink);
  AddItem(collection, "a.exe", "a");
  const std::pair<IndexOrKey, int32_t> cases[] = {
      {0, kSubscriptOutOfRange}, {2, kSubscriptOutOfRange}, {-1, kSubscriptOutOfRange},
      {std::string("b"), kInvalidArgument}, {std::string(""), kInvalidArgument},
      {std::string("A"), kInvalidArgument},
  };
  OnServer([&] {
    for (const auto& [index, number] : cases) {
      auto item = collection->Item(index);
      ASSERT_FALSE(item.has_value());
      EXPECT_EQ(item.error().number, number);
      auto removed = collection->Remove(index);
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error().number, number);
      EXPECT_EQ(removed.error().text, ErrorText(number));
    }
    EXPECT_EQ(collection->Count(), 1);
  });
}

TEST(Percentage, RoundsHalvesToEvenAndStaysInRange) {
  const std::tuple<int32_t, int32_t, int32_t> cases[] = {
      {8, 8, 100},  {8, 1, 12},  {8, 3, 38},   {8, 5, 62},   {8, 7, 88},  {200, 1, 0},
      {200, 3, 2},  {0, 0, 0},   {0, 500, 0},  {10, 0, 0},   {3, 1, 33},  {3, 2, 67},
      {1, INT32_MAX, INT32_MAX}, {1, INT32_MIN, INT32_MIN},  {-8, 1, -12}, {1000, 2005, 200},
  };
  for (const auto& [total, received, expected] : cases) {
    EXPECT_EQ(Percentage(total, received), expected) << received << " of " << total;
  }
}

// The library numbers jobs by free slots, so a handle comes again; an item whose check started
// nothing keeps DownloadHandle 0. Only the item whose check started the job matches its reports.
TEST_F(CollectionTest, OnlyTheItemWhoseCheckStartedTheJobMatchesIt) {
  ZoneScope zone("UTC");
  auto collection = NewCollection("client", &sink);
  auto current = AddItem(collection, "current.exe");
  auto started = AddItem(collection, "started.exe");
  WriteFile(dir / "current.exe", "local");
  SetMtime(dir / "current.exe", kRemoteInstant);
  EXPECT_EQ(Update(current, "client").value(), -1);  // up to date: its DownloadHandle stays 0
  ASSERT_EQ(StartJob(started, "client", 0), 0);
  WriteFile(started->TempFile(), "new");

  DoneFromWorker(0);
  const auto done = sink.WaitForFinal();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, Event::kDone);
  EXPECT_EQ(done->localFile, dir / "started.exe");
  EXPECT_EQ(ReadFile(dir / "started.exe"), "new");
  EXPECT_EQ(ReadFile(dir / "current.exe"), "local");
  EXPECT_EQ(OnServer([&] { return collection->NewEnum(); }), (std::vector{current}));

  // The same handle again, for another item's job: the first item no longer matches.
  auto next = AddItem(collection, "next.exe");
  ASSERT_EQ(StartJob(next, "client", 0), 0);
  ErrorFromWorker(0, "Error while processing: 57");
  const auto error = sink.WaitForFinal(2);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localFile, dir / "next.exe");
  EXPECT_EQ(OnServer([&] { return collection->NewEnum(); }), (std::vector{current}));
}

// A failed job's item leaves the collection; its temporary file goes, except a rejected
// download's (the library's rejection of the job's own file: kept for inspection). A cancel
// the server never asked for is a failure like any other; the file of an asked one the library
// removes itself (CancelAnswerBecomesTheCancelWord).
TEST_F(CollectionTest, ErrorRemovesTheItemAndTheTemporaryFileUnlessRejected) {
  struct Case {
    std::string message;  // "<temp>" stands for the job's temporary file
    bool kept;            // moved beside the target for inspection, and named in the error
  } cases[] = {{"Error while processing: 57", false},
               {"Unable to open file 'x'", false},
               {"Webserver rejection. See details in '<temp>'", true},
               {"Webserver rejection. See details in 'x'", false},
               {"Transfer cancelled", false}};
  auto collection = NewCollection("client", &sink);
  const std::string kept = targets::KeptRejectionPath(dir / "a.exe");
  std::size_t finals = 0;
  for (const auto& c : cases) {
    auto a = AddItem(collection, "a.exe");
    ASSERT_EQ(StartJob(a, "client", 2), 2);
    WriteFile(a->TempFile(), "partial");
    std::string message = c.message;
    if (const auto at = message.find("<temp>"); at != std::string::npos) {
      message.replace(at, 6, a->TempFile());
    }
    ErrorFromWorker(2, message);
    const auto error = sink.WaitForFinal(++finals);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Event::kError);
    EXPECT_EQ(error->message,
              c.kept ? "Webserver rejection. See details in '" + kept + "'" : message);
    EXPECT_EQ(error->localFile, dir / "a.exe");
    EXPECT_EQ(CountOf(collection), 0);
    EXPECT_FALSE(fs::exists(a->TempFile())) << c.message;
    EXPECT_EQ(fs::exists(kept), c.kept) << c.message;
    EXPECT_FALSE(fs::exists(dir / "a.exe"));
    fs::remove(kept);
  }
}

// A job cancelled after its last progress report (Zorvan.Update1.Cancel as the client leaves)
// does not replace the target when its Done comes: it ends as cancelled, its file gone.
TEST_F(CollectionTest, ACancelledJobThatFinishesIsNotCommitted) {
  auto collection = NewCollection("client", &sink);
  WriteFile(dir / "a.exe", "old");
  auto a = AddItem(collection, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 2), 2);
  WriteFile(a->TempFile(), "the whole new file");
  OnServer([&] { server_->CancelJobOf(*a); });
  DoneFromWorker(2);
  const auto final = sink.WaitForFinal();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->kind, Event::kError);
  EXPECT_EQ(final->message, "Transfer cancelled");
  EXPECT_EQ(ReadFile(dir / "a.exe"), "old");
  EXPECT_FALSE(fs::exists(a->TempFile()));
}

TEST_F(CollectionTest, DoneForAHandleNoItemHolds) {
  auto collection = NewCollection("client", &sink);
  auto a = AddItem(collection, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 3), 3);
  OnServer([&] { collection->Remove(1); });  // the client removed the item meanwhile
  DoneFromWorker(3);
  const auto done = sink.WaitForFinal();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, Event::kDone);
  EXPECT_EQ(done->localFile, "");
}

TEST_F(CollectionTest, CancelAnswerBecomesTheCancelWord) {
  auto collection = NewCollection("client", &sink);
  auto a = AddItem(collection, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 6), 6);

  EXPECT_EQ(ProgressFromWorker(6, 8, 1), 0);  // default answer: no cancel, still written
  sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(true); };
  EXPECT_EQ(ProgressFromWorker(6, 8, 3), -1);

  // An answer given later from another thread, as the bus gives it.
  std::thread later;
  sink.onProgress = [&](int32_t, std::function<void(bool)> answer) {
    later = std::thread([answer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answer(true);
    });
  };
  EXPECT_EQ(ProgressFromWorker(6, 8, 5), -1);
  later.join();

  // An answer dropped without a call counts as no cancel.
  sink.onProgress = [](int32_t, std::function<void(bool)>) {};
  EXPECT_EQ(ProgressFromWorker(6, 8, 8), 0);

  std::vector<int32_t> percentages;
  for (const auto& event : sink.Events()) percentages.push_back(event.percentage);
  EXPECT_EQ(percentages, (std::vector<int32_t>{12, 38, 62, 100}));

  // Shutdown: every answer is cancel.
  sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(false); };
  OnServer([&] { server_->CancelAllJobs(); });
  EXPECT_EQ(ProgressFromWorker(6, 8, 8), -1);
}

TEST_F(CollectionTest, ReportsGoToTheCollectionTheClientCreatedLast) {
  auto first = NewCollection("client", &sink);
  auto a = AddItem(first, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 1), 1);
  auto second = NewCollection("client", &otherSink);
  WriteFile(a->TempFile(), "new");

  EXPECT_EQ(ProgressFromWorker(1, 10, 5), 0);
  DoneFromWorker(1);
  const auto done = otherSink.WaitForFinal();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->localFile, "");  // no item of the second matches
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_EQ(CountOf(first), 1);
  EXPECT_FALSE(fs::exists(dir / "a.exe"));  // committed only by a client's own Commit
  EXPECT_EQ(otherSink.Events().front().percentage, 50);
}

TEST_F(CollectionTest, AnItemOutsideEveryCollection) {
  auto collection = NewCollection("client", &sink);
  auto loose = OnServer([&] {
    auto item = std::make_shared<DownloadItem>();
    item->SetDomainAddress("http://example.test/loose.exe");
    item->SetLocalPath(dir / "loose.exe");
    return item;
  });
  ASSERT_EQ(StartJob(loose, "client", 2), 2);
  WriteFile(loose->TempFile(), "new");
  DoneFromWorker(2);
  const auto done = sink.WaitForFinal();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->localFile, "");
  EXPECT_FALSE(fs::exists(dir / "loose.exe"));
  OnServer([&] { loose->Commit(); });
  EXPECT_EQ(ReadFile(dir / "loose.exe"), "new");
}

TEST_F(CollectionTest, TwoClientsNeverSeeEachOthersReports) {
  auto mine = NewCollection("client-a", &sink);
  auto theirs = NewCollection("client-b", &otherSink);
  auto a = AddItem(mine, "a.exe");
  auto b = AddItem(theirs, "b.exe");
  ASSERT_EQ(StartJob(a, "client-a", 0), 0);
  ASSERT_EQ(StartJob(b, "client-b", 1), 1);
  WriteFile(a->TempFile(), "a");
  WriteFile(b->TempFile(), "b");
  DoneFromWorker(0);
  DoneFromWorker(1);
  ASSERT_TRUE(sink.WaitForFinal());
  ASSERT_TRUE(otherSink.WaitForFinal());
  ASSERT_EQ(sink.Events().size(), 1u);
  ASSERT_EQ(otherSink.Events().size(), 1u);
  EXPECT_EQ(sink.Events()[0].localFile, dir / "a.exe");
  EXPECT_EQ(otherSink.Events()[0].localFile, dir / "b.exe");
  EXPECT_EQ(ReadFile(dir / "a.exe"), "a");
  EXPECT_EQ(ReadFile(dir / "b.exe"), "b");
}

TEST_F(CollectionTest, ACollectionWithARunningJobOutlivesItsClient) {
  auto collection = NewCollection("client", &sink);
  auto a = AddItem(collection, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 3), 3);
  std::weak_ptr<DownloadCollection> watched = collection;
  OnServer([&] {
    collection->SetEvents(nullptr);  // the client's bus object goes
    collection.reset();
  });
  WriteFile(a->TempFile(), "new");
  EXPECT_FALSE(OnServer([&] { return watched.expired(); }));
  EXPECT_EQ(ProgressFromWorker(3, 3, 3), 0);
  DoneFromWorker(3);
  EXPECT_EQ(ReadFile(dir / "a.exe"), "new");  // committed as usual
  EXPECT_TRUE(OnServer([&] { return watched.expired(); }));  // and let go with its job
  EXPECT_TRUE(sink.Events().empty());
}

TEST_F(CollectionTest, AReportWhoseCollectionIsGoneDoesNothing) {
  auto first = NewCollection("client", &sink);
  auto a = AddItem(first, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 5), 5);
  // The client makes a newer collection and lets it go: the registration names nothing alive.
  OnServer([&] { server_->CreateCollection("client"); });
  sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(true); };
  EXPECT_EQ(ProgressFromWorker(5, 10, 1), 0);
  WriteFile(a->TempFile(), "new");
  DoneFromWorker(5);
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
  EXPECT_EQ(CountOf(first), 1);
}

TEST_F(CollectionTest, ADownloadOfAnotherSizeThanTheRemoteFileIsNotCommitted) {
  auto collection = NewCollection("client", &sink);
  auto a = AddItem(collection, "a.exe");
  auto b = AddItem(collection, "b.exe");
  WriteFile(dir / "a.exe", "old", 0755);
  fake.SetRemote(kRemoteDate, 1500);
  ASSERT_EQ(StartJob(a, "client", 1), 1);
  ASSERT_EQ(StartJob(b, "client", 2), 2);
  WriteFile(a->TempFile(), "<html>502 Bad Gateway</html>");  // an error page, complete as sent
  WriteFile(b->TempFile(), std::string(1500, 'x'));

  DoneFromWorker(1);
  auto rejected = sink.WaitForFinal();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->kind, Event::kError);
  const std::string kept = targets::KeptRejectionPath(dir / "a.exe");
  EXPECT_EQ(rejected->message, "Webserver rejection. See details in '" + kept + "'");
  EXPECT_EQ(rejected->localFile, dir / "a.exe");
  EXPECT_EQ(ReadFile(dir / "a.exe"), "old");
  EXPECT_EQ(ReadFile(kept), "<html>502 Bad Gateway</html>");  // kept for inspection

  DoneFromWorker(2);
  ASSERT_TRUE(sink.WaitForFinal(2));
  EXPECT_EQ(sink.Events().back().kind, Event::kDone);
  EXPECT_EQ(ReadFile(dir / "b.exe"), std::string(1500, 'x'));
  EXPECT_EQ(CountOf(collection), 0);
}

TEST_F(CollectionTest, BusyUntilTheLastJobEnds) {
  int idle = 0;
  OnServer([&] { server_->SetIdleHandler([&] { ++idle; }); });
  auto collection = NewCollection("client", &sink);
  auto a = AddItem(collection, "a.exe");
  ASSERT_EQ(StartJob(a, "client", 1), 1);
  EXPECT_TRUE(OnServer([&] { return server_->Busy(); }));
  EXPECT_EQ(OnServer([&] { return server_->RunningJobs(); }), 1u);
  ErrorFromWorker(1, "Transfer cancelled");
  EXPECT_FALSE(OnServer([&] { return server_->Busy(); }));
  EXPECT_GE(idle, 1);
}

}  // namespace
}  // namespace zorvan::testing
