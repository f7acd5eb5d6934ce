// The update round trip on the real library against web servers nobody here wrote, and a cancel
// from a sink. Run inside the private network namespace (port 80 of a 127.x address).
#include "server_fixture.h"
#include "support/http_peer.h"
#include "support/web_server.h"

namespace zorvan::testing {
namespace {

using quenlo::testing::HttpPeer;
using quenlo::testing::PeerScript;
using quenlo::testing::WebServer;

std::string Payload(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

class RealLibraryTest : public ServerTest {
 protected:
  void SetUp() override { StartServer(QUENLO_SHARED_LIBRARY); }

  std::shared_ptr<DownloadItem> AddRequest(const std::string& url, const std::string& localPath) {
    return OnServer([&] { return collection->Add(url, localPath, "", "", "").value(); });
  }
  void NewCollection() {
    collection = OnServer([&] {
      auto made = server_->CreateCollection("client");
      made->SetEvents(&sink);
      return made;
    });
  }
  void TearDown() override {
    if (collection) OnServer([&] { collection->SetEvents(nullptr); });
    ServerTest::TearDown();
  }

  ScratchDir served, local;
  RecordingSink sink;
  std::shared_ptr<DownloadCollection> collection;
};

struct RoundTripCase {
  const char* tz;
  std::time_t remote;  // the served file's modification time
};

class UpdateRoundTrip : public RealLibraryTest, public ::testing::WithParamInterface<RoundTripCase> {};

// First check: download, and Done only once the target holds the new bytes with its old
// permission bits and the remote time. Second: -1. After a touch on the server: download again.
TEST_P(UpdateRoundTrip, DownloadsOnceAndAgainOnlyAfterTheServedFileChanges) {
  ZoneScope zone(GetParam().tz);
  const std::string target = local / "tool.exe";
  const std::string first = Payload(300000, 'a'), second = Payload(120000, 'q');
  WriteFile(served / "tool.exe", first);
  SetMtime(served / "tool.exe", GetParam().remote);
  WriteFile(target, "the old version", 0751);
  WebServer web(served.Path());
  NewCollection();

  struct AtDone {
    std::string bytes;
    mode_t mode;
    std::time_t mtime;
  };
  std::vector<AtDone> seen;
  sink.onDone = [&](const std::string& path) {
    seen.push_back({ReadFile(path), ModeOf(path), MtimeOf(path)});
  };

  auto item = AddRequest(web.Url("/tool.exe"), target);
  const auto handle = Update(item, "client");
  ASSERT_TRUE(handle.has_value()) << handle.error().text;
  ASSERT_GE(handle.value(), 0);
  auto final = sink.WaitForFinal();
  ASSERT_TRUE(final);
  ASSERT_EQ(final->kind, Event::kDone) << final->message;
  EXPECT_EQ(final->handle, handle.value());
  EXPECT_EQ(final->localFile, target);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].bytes == first);
  EXPECT_EQ(seen[0].mode, 0751u);
  EXPECT_EQ(seen[0].mtime, GetParam().remote);
  EXPECT_FALSE(fs::exists(item->TempFile()));
  const auto progress = sink.Events();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[progress.size() - 2].percentage, 100);

  // Up to date: -1, no events.
  auto again = AddRequest(web.Url("/tool.exe"), target);
  const std::size_t eventsBefore = sink.Events().size();
  EXPECT_EQ(Update(again, "client").value(), -1);
  EXPECT_EQ(sink.Events().size(), eventsBefore);

  // The served file changes: the check downloads again.
  WriteFile(served / "tool.exe", second);
  SetMtime(served / "tool.exe", GetParam().remote + 1);
  const auto third = Update(again, "client");
  ASSERT_TRUE(third.has_value());
  ASSERT_GE(third.value(), 0);
  const auto thirdFinal = sink.WaitForFinal(2);
  ASSERT_TRUE(thirdFinal);
  ASSERT_EQ(thirdFinal->kind, Event::kDone) << thirdFinal->message;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].bytes == second);
  EXPECT_EQ(seen[1].mode, 0751u);
  EXPECT_EQ(seen[1].mtime, GetParam().remote + 1);
  EXPECT_EQ(OnServer([&] { return collection->Count(); }), 0);
}

const RoundTripCase kRoundTripCases[] = {
    {"UTC", 1767225600},
    {"Asia/Kolkata", 1767225600},
    {"Asia/Kolkata", 1767226500},      // 00:15 UTC: a minute below 30
    {"America/St_Johns", 1767225600},  // standard time
    {"America/St_Johns", 1783296000},  // daylight time
    {"Europe/Berlin", 1768435200},     // winter
    {"Europe/Berlin", 1784073600},     // summer
    {"Europe/Berlin", 1774745999},     // the second before the change
    {"Europe/Berlin", 1774746000},     // the change
};

INSTANTIATE_TEST_SUITE_P(Zones, UpdateRoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         ZoneAndTimeName<&RoundTripCase::remote>());

std::string HttpDate(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

class ScriptedRoundTrip : public UpdateRoundTrip {};

// The same round trip with a scripted peer whose header and body start share the first block:
// info, download, info (unchanged), info (touched), download.
TEST_P(ScriptedRoundTrip, DownloadsOnceAndAgainOnlyAfterTheRemoteTimeChanges) {
  ZoneScope zone(GetParam().tz);
  const std::string target = local / "tool.exe";
  const std::string first = Payload(50000, 'a'), second = Payload(20000, 'q');
  const auto reply = [](std::time_t when, const std::string& body) {
    return PeerScript().AwaitRequest().Send(PeerScript::Reply(
        {"HTTP/1.0 200 OK", "Content-Length: " + std::to_string(body.size()),
         "Last-Modified: " + HttpDate(when), "Content-Type: application/octet-stream"},
        body)).Close();
  };
  const std::time_t remote = GetParam().remote;
  HttpPeer peer({reply(remote, first), reply(remote, first), reply(remote, first),
                 reply(remote + 1, second), reply(remote + 1, second)});
  WriteFile(target, "the old version", 0751);
  NewCollection();
  std::vector<std::pair<std::string, std::time_t>> seen;
  sink.onDone = [&](const std::string& path) { seen.emplace_back(ReadFile(path), MtimeOf(path)); };

  auto item = AddRequest(peer.Url("/tool.exe"), target);
  ASSERT_GE(Update(item, "client").value(), 0);
  ASSERT_TRUE(sink.WaitForFinal());
  auto again = AddRequest(peer.Url("/tool.exe"), target);
  EXPECT_EQ(Update(again, "client").value(), -1);
  ASSERT_GE(Update(again, "client").value(), 0);
  const auto last = sink.WaitForFinal(2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, Event::kDone) << last->message;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].first == first);
  EXPECT_EQ(seen[0].second, remote);
  EXPECT_TRUE(seen[1].first == second);
  EXPECT_EQ(seen[1].second, remote + 1);
  EXPECT_EQ(ModeOf(target), 0751u);
}

INSTANTIATE_TEST_SUITE_P(Zones, ScriptedRoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         ZoneAndTimeName<&RoundTripCase::remote>());

// A cancel, from a sink's answer or from the item's Cancel (Zorvan.Update1): the job stops after
// the current block, its temporary file goes, the target stays as it was, and DownloadError says
// "Transfer cancelled".
enum class CancelBy { kSinkAnswer, kItemCancel };
class CancelTest : public RealLibraryTest, public ::testing::WithParamInterface<CancelBy> {};

TEST_P(CancelTest, EndsTheJobAndKeepsTheTarget) {
  const std::string target = local / "big.bin";
  WriteFile(served / "big.bin", Payload(8 << 20, 'c'));
  SetMtime(served / "big.bin", 1767225600);
  WriteFile(target, "untouched", 0700);
  WebServer web(served.Path());
  NewCollection();
  std::shared_ptr<DownloadItem> item;
  if (GetParam() == CancelBy::kSinkAnswer) {
    sink.onProgress = [](int32_t, std::function<void(bool)> answer) { answer(true); };
  } else {
    // On the server thread, as the bus calls it; the sink itself says no cancel.
    sink.onProgress = [&](int32_t, std::function<void(bool)> answer) {
      server_->CancelJobOf(*item);
      answer(false);
    };
  }

  item = AddRequest(web.Url("/big.bin"), target);
  const auto handle = Update(item, "client");
  ASSERT_TRUE(handle.has_value());
  ASSERT_GE(handle.value(), 0);
  const auto final = sink.WaitForFinal();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->kind, Event::kError);
  EXPECT_EQ(final->message, "Transfer cancelled");
  EXPECT_EQ(final->localFile, target);
  const auto events = sink.Events();
  EXPECT_EQ(events.size(), 2u);  // one progress report, then the error
  // The library deletes the temporary file after its report.
  for (int i = 0; i < 600 && fs::exists(item->TempFile()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(item->TempFile()));
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_EQ(ModeOf(target), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values(CancelBy::kSinkAnswer, CancelBy::kItemCancel),
                         [](const auto& info) {
                           return info.param == CancelBy::kSinkAnswer ? "SinkAnswer" : "ItemCancel";
                         });

// A web server that never answers the check holds neither the server thread nor other calls.
TEST_F(RealLibraryTest, ASlowCheckRunsOffTheServerThread) {
  HttpPeer peer({PeerScript().AwaitRequest().Stall()});
  NewCollection();
  auto item = AddRequest(peer.Url("/tool.exe"), local / "tool.exe");
  auto result = StartCheck(item, "client");
  while (peer.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Meanwhile the server thread answers.
  EXPECT_EQ(OnServer([&] { return collection->Count(); }), 1);
  EXPECT_TRUE(OnServer([&] { return server_->Busy(); }));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The library gives up after its wait limit: no Last-Modified, so -1.
  EXPECT_EQ(result.get().value().ReturnValue(), -1);
  EXPECT_FALSE(OnServer([&] { return server_->Busy(); }));
}

}  // namespace
}  // namespace zorvan::testing

namespace zorvan::testing {
namespace {

// Something put at the reserved temporary name while the check waits for its web server: the
// download never writes through it and never waits on it; the job ends, and the target is
// either the remote file or as it was.
struct Plant {
  const char* name;
  void (*make)(const std::string& path, const std::string& outside);
};
class PlantedName : public RealLibraryTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedName, IsNeverWrittenThroughNorWaitedOn) {
  const std::string body = Payload(64 << 10, 'p');
  const std::string reply = PeerScript::Reply(
      {"HTTP/1.0 200 OK", "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT",
       "Content-Length: " + std::to_string(body.size())},
      body);
  HttpPeer peer({PeerScript().AwaitRequest().Pause(400).Send(reply).Close(),
                 PeerScript().AwaitRequest().Send(reply).Close()});
  const std::string target = local / "tool.exe";
  const std::string outside = served / "victim";
  WriteFile(target, "old", 0755);
  WriteFile(outside, "keep");
  NewCollection();
  auto item = AddRequest(peer.Url("/tool.exe"), target);

  auto checked = StartCheck(item, "client");
  while (peer.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string reserved = local / "tool1.exe";
  ASSERT_EQ(ModeOf(reserved) & 0777, 0600u);
  fs::remove(reserved);
  GetParam().make(reserved, outside);

  const auto result = checked.get();
  ASSERT_TRUE(result.has_value());
  if (result.value().ReturnValue() >= 0) {
    ASSERT_TRUE(sink.WaitForFinal());
  }
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_FALSE(fs::exists(served / "none"));
  const std::string now = ReadFile(target);
  EXPECT_TRUE(now == "old" || now == body) << now.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedName,
    ::testing::Values(
        Plant{"link", [](const std::string& p, const std::string& o) { fs::create_symlink(o, p); }},
        Plant{"dangling_link",
              [](const std::string& p, const std::string& o) {
                fs::create_symlink(fs::path(o).parent_path() / "none", p);
              }},
        Plant{"fifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0666); }},
        Plant{"folder",
              [](const std::string& p, const std::string&) { fs::create_directory(p); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::testing
