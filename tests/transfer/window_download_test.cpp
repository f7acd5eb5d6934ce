// The window jobs of HTTPDownloadAsync1 and WEBResponse with mode 1: every text the three
// windows receive, in order, the take-over of CancelMarker, and ResponseBuffer. The reply loop's
// own steps are tested through its hooks in reply_loop_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Quenlo.h"
#include "jobs/response_buffer.h"
#include "job_reports.h"
#include "support/http_peer.h"
#include "support/web_server.h"

namespace quenlo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Body;
using testing::Header;
using testing::HttpPeer;
using testing::JobReports;
using testing::PeerScript;
using testing::Report;
using testing::TempDir;

// A receiver that records the text and, at its n-th text, runs an action on the job's thread.
struct Receiver {
  int act_at = 0;
  std::function<void(const char* text)> action;
  int seen = 0;
  static void Receive(void* context, intptr_t window, const char* text) {
    JobReports::OnText(nullptr, window, text);
    auto* self = static_cast<Receiver*>(context);
    if (++self->seen == self->act_at && self->action) self->action(text);
  }
};

// handle|address|length of a memory job's done text: the bytes it names, copied with GetString.
std::string CopyNamedBytes(const char* text) {
  const char* address_field = std::strchr(text, '|') + 1;
  const char* length_field = std::strchr(address_field, '|') + 1;
  auto address = static_cast<uintptr_t>(std::strtoull(address_field, nullptr, 10));
  HostString copy = GetString(reinterpret_cast<const char*>(address), std::atoi(length_field));
  std::string bytes(copy, SysStringByteLen(copy));
  SysFreeString(copy);
  return bytes;
}

class WindowJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    CancelMarker().store(kNoCancelRequest);
    JobReports::Current().Reset();
    error_window = CreateTextWindow(Receiver::Receive, &on_error);
    progress_window = CreateTextWindow(Receiver::Receive, &on_progress);
    done_window = CreateTextWindow(Receiver::Receive, &on_done);
  }
  void TearDown() override {
    for (intptr_t w : {error_window, progress_window, done_window}) DestroyTextWindow(w);
    CancelMarker().store(kNoCancelRequest);
  }

  int32_t StartFileJob(const std::string& url, bool with_progress_window = true) {
    JobReports::Current().Reset(file);
    return HTTPDownloadAsync1(url.c_str(), file.c_str(), "", "", error_window,
                              with_progress_window ? progress_window : 0, done_window);
  }
  int32_t StartMemoryJob(const std::string& url) {
    JobReports::Current().Reset();
    return WEBResponse(url.c_str(), "", "", error_window, progress_window, done_window, 1);
  }

  // Every text of the job, each marked with its window: "E:", "P:" or "D:"; pauses as "pause".
  std::vector<std::string> Finish(int32_t handle) {
    EXPECT_GE(handle, 0);
    EXPECT_TRUE(JobReports::WaitForSlotFree(handle));
    reports = JobReports::Current().For(handle);
    std::vector<std::string> lines;
    for (const Report& r : reports) {
      if (r.kind == Report::kPause) {
        lines.push_back("pause " + std::to_string(r.received));
        continue;
      }
      const char* role = r.window == error_window ? "E:" : r.window == progress_window ? "P:" : "D:";
      lines.push_back(role + r.text);
    }
    return lines;
  }

  // "P:h|total|received" after every block of a reply that arrives in one piece, with the
  // repeated count of the empty block.
  static std::vector<std::string> ProgressTexts(int32_t h, int32_t total, size_t header_size,
                                                size_t reply_size) {
    std::vector<std::string> lines;
    std::string prefix = "P:" + std::to_string(h) + "|" + std::to_string(total) + "|";
    for (size_t end = 4096;; end += 4096) {
      lines.push_back(prefix + std::to_string(std::min(end, reply_size) - header_size));
      if (end >= reply_size) break;
    }
    lines.push_back(lines.back());
    return lines;
  }
  static std::vector<std::string> Then(std::vector<std::string> lines,
                                       std::initializer_list<std::string> more) {
    lines.insert(lines.end(), more);
    return lines;
  }

  Receiver on_error, on_progress, on_done;
  intptr_t error_window = 0, progress_window = 0, done_window = 0, second_window = 0;
  std::vector<Report> reports;
  TempDir dir;
  std::string file = dir.File("window.bin");
  std::string header = Header({"HTTP/1.0 200 OK", "Content-Length: 10000"});
  std::string body = Body(10000);
};

TEST_F(WindowJobs, AFileJobSendsProgressTextsThenItsHandleAsDoneWithoutAPause) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  EXPECT_THAT(lines, ElementsAreArray(Then(ProgressTexts(h, 10000, header.size(), header.size() + 10000),
                                           {"D:" + std::to_string(h)})));
  EXPECT_FALSE(reports.back().file.held_open);
  EXPECT_EQ(testing::ReadFile(file), body);
  // The slot was emptied before it was given back.
  DownloadJob& slot = Jobs().Slot(h);
  EXPECT_STREQ(slot.url, "");
  EXPECT_STREQ(slot.local_file, "");
  EXPECT_EQ(slot.done_target.load(), 0);
  EXPECT_EQ(slot.progress_target.load(), 0);
}

TEST_F(WindowJobs, ErrorTextsComeWithoutAPause) {
  struct Case {
    const char* name;
    PeerScript script;
    std::string message;  // "{file}" stands for the local file, "{host}" for the peer's address
    std::string file_after;
    bool refused = false;    // the URL names an address nobody listens on
    bool read_only = false;  // the old local file cannot be removed
  } cases[] = {
      {"rejection", PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + "page").Close(),
       "Webserver rejection. See details in '{file}'", "page"},
      {"reset", PeerScript().AwaitRequest().Send(header + "part").Pause(200).Reset(),
       "Error while processing: 57", "part"},
      {"refused", PeerScript().Close(), "Unable to connect to site '{host}'", "old", true},
      {"read-only", PeerScript().Close(), "Unable to delete existing file '{file}'", "old", false, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer({c.script});
    std::string host = c.refused ? testing::RandomLoopbackAddress() : peer.address();
    testing::WriteFile(file, "old");
    ::chmod(file.c_str(), c.read_only ? 0444 : 0644);
    int32_t h = StartFileJob("http://" + host + "/f");
    auto lines = Finish(h);
    std::string message = c.message;
    if (auto at = message.find("{file}"); at != std::string::npos) message.replace(at, 6, file);
    if (auto at = message.find("{host}"); at != std::string::npos) message.replace(at, 6, host);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "E:" + std::to_string(h) + "|" + message);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pause 250"), 0);
    EXPECT_EQ(testing::ReadFile(file), c.file_after);
    ::chmod(file.c_str(), 0644);
  }
}

TEST_F(WindowJobs, AChallengeBlockIsAnsweredAndSendsNoText) {
  std::string challenge = Header({"HTTP/1.0 401 Unauthorized",
                                  "WWW-Authenticate: Basic realm=\"UempxItueh\""}) + "denied";
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(challenge)
                     .AwaitText("Authorization: Basic Og==\r\n")  // the encoding of ":"
                     .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 2"}) + "ok")
                     .Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  std::string hs = std::to_string(h);
  EXPECT_THAT(Finish(h), ElementsAre("P:" + hs + "|2|2", "P:" + hs + "|2|2", "D:" + hs));
  EXPECT_EQ(testing::ReadFile(file), "ok");
}

TEST_F(WindowJobs, AnUnresolvedNameReleasesTheSlotWithoutEmptyingIt) {
  int32_t h = StartFileJob("http://no-such-host.invalid/f");
  EXPECT_THAT(Finish(h), ElementsAre("E:" + std::to_string(h) + "|Network/DSL connection error"));
  EXPECT_STREQ(Jobs().Slot(h).url, "http://no-such-host.invalid/f");
  EXPECT_EQ(Jobs().Slot(h).error_target.load(), error_window);
}

TEST_F(WindowJobs, ErrorTextsAreCutAt259Characters) {
  std::string folder = dir.File("missing/" + std::string(180, 'd'));
  file = folder + "/" + std::string(30, 'f');
  ASSERT_LT(file.size(), 260u);
  HttpPeer peer({PeerScript().Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  std::string whole = std::to_string(h) + "|Unable to open file '" + file + "'";
  ASSERT_GT(whole.size(), 259u);
  EXPECT_THAT(lines, ElementsAre("E:" + whole.substr(0, 259)));
}

TEST_F(WindowJobs, CancelJobsMinusOneStopsAFileJobAfterItsNextProgressText) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});
  on_progress = {1, [](const char*) { CancelJobs(-1); }};
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  std::string hs = std::to_string(h);
  EXPECT_THAT(lines, ElementsAre(ProgressTexts(h, 10000, header.size(), header.size() + 10000)[0],
                                 "E:" + hs + "|Transfer cancelled"));
  EXPECT_FALSE(reports.back().file.exists);  // gone before the error text
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);  // taken over
}

TEST_F(WindowJobs, CancelJobsWithAHandleLetsTheJobRunToItsEndThenDeletesTheFile) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});
  on_progress = {1, [](const char* text) { CancelJobs(std::atoi(text) + 7); }};
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  EXPECT_THAT(lines, ElementsAreArray(Then(ProgressTexts(h, 10000, header.size(), header.size() + 10000),
                                           {"E:" + std::to_string(h) + "|Transfer cancelled"})));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].file.size, 10000);  // complete at the last progress text
  EXPECT_FALSE(reports.back().file.exists);                 // gone before the error text
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);
}

TEST_F(WindowJobs, APendingRequestIsTakenByALaterJob) {
  CancelJobs(5);  // no job runs: the request waits
  EXPECT_EQ(CancelMarker().load(), 5);
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  EXPECT_THAT(lines, ElementsAreArray(Then(ProgressTexts(h, 10000, header.size(), header.size() + 10000),
                                           {"E:" + std::to_string(h) + "|Transfer cancelled"})));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);
}

TEST_F(WindowJobs, APendingMinusOneStopsJobsThatCannotTakeItUntilOneDoes) {
  CancelJobs(-1);
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body.substr(0, 1)).Pause(150).Send(body.substr(1)).Close()});

  // A file job without a progress window stops after its first block and ends as uncancelled.
  int32_t h = StartFileJob(peer.Url("/f"), false);
  EXPECT_THAT(Finish(h), ElementsAre("E:" + std::to_string(h) +
                                     "|Webserver rejection. See details in '" + file + "'"));
  EXPECT_EQ(testing::ReadFile(file), body.substr(0, 1));
  EXPECT_EQ(CancelMarker().load(), kCancelWindowJobs);

  // A memory job stops after its first block too; its partial body goes out as done.
  h = StartMemoryJob(peer.Url("/f"));
  auto lines = Finish(h);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("|1"));
  EXPECT_EQ(lines[1], "pause 250");
  EXPECT_EQ(CancelMarker().load(), kCancelWindowJobs);

  // A callback job never looks at the marker.
  JobReports::Current().Reset(file);
  h = HTTPDownloadAsync(peer.Url("/f").c_str(), file.c_str(), "", "", JobReports::OnError,
                        JobReports::OnProgress, JobReports::OnDone);
  EXPECT_TRUE(JobReports::WaitForSlotFree(h));
  EXPECT_EQ(JobReports::Current().For(h).back().kind, Report::kDone);
  EXPECT_EQ(CancelMarker().load(), kCancelWindowJobs);

  // A file job with a progress window takes it and ends cancelled.
  h = StartFileJob(peer.Url("/f"));
  std::string hs = std::to_string(h);
  EXPECT_THAT(Finish(h), ElementsAre("P:" + hs + "|10000|1", "E:" + hs + "|Transfer cancelled"));
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);
}

TEST_F(WindowJobs, AJobStoppedAfterItsFirstBlockKeepsThatBlockWhenTheWholeReplyHadCome) {
  // The whole reply is there at the first read: the file keeps the first block's body bytes
  // and not what followed it in the same read.
  CancelJobs(-1);
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Pause(150).Close()});
  int32_t h = StartFileJob(peer.Url("/f"), false);
  EXPECT_THAT(Finish(h), ElementsAre("E:" + std::to_string(h) +
                                     "|Webserver rejection. See details in '" + file + "'"));
  EXPECT_EQ(testing::ReadFile(file), body.substr(0, 4096 - header.size()));
}

TEST_F(WindowJobs, AMemoryJobNamesTheResponseBufferInItsDoneTextAndPauses) {
  std::string with_zeros = std::string("a\0b", 3) + body;
  std::string reply = Header({"HTTP/1.0 200 OK", "Content-Length: 10003"}) + with_zeros;
  HttpPeer peer({PeerScript().AwaitRequest().Send(reply).Close()});
  std::string copied;
  on_done = {1, [&copied](const char* text) { copied = CopyNamedBytes(text); }};
  int32_t h = StartMemoryJob(peer.Url("/f"));
  auto lines = Finish(h);
  ResponseBytes now = CurrentResponseBuffer();
  EXPECT_THAT(lines, ElementsAre("D:" + std::to_string(h) + "|" +
                                     std::to_string(reinterpret_cast<uintptr_t>(now->data())) + "|10003",
                                 "pause 250"));
  EXPECT_EQ(copied, with_zeros);
  EXPECT_EQ(*now, with_zeros);

  // The next WEBResponse empties the buffer as it starts its job.
  HttpPeer slow({PeerScript().AwaitRequest().Pause(300).Send(reply).Close()});
  h = StartMemoryJob(slow.Url("/f"));
  EXPECT_EQ(CurrentResponseBuffer()->size(), 0u);
  EXPECT_TRUE(JobReports::WaitForSlotFree(h));
}

TEST_F(WindowJobs, BytesNamedByADoneTextStayWhileItIsDeliveredWhateverReplacesTheBuffer) {
  std::string first_body = Body(9000), second_body(7000, '2');
  HttpPeer first_peer({PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + first_body).Close()});
  HttpPeer second_peer({PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + second_body).Close()});
  std::atomic<bool> second_done{false};
  int32_t emptying_job = -1;
  std::string first_copy, second_copy;
  struct Host {
    std::function<void(const char*)> on_text;
    static void Receive(void* context, intptr_t, const char* text) {
      static_cast<Host*>(context)->on_text(text);
    }
  };
  // The first job's host is slow: while its done text is being delivered, the second job ends
  // and replaces the buffer, and a WEBResponse call empties it; only then does it copy.
  Host slow{[&](const char* text) {
    std::string url = second_peer.Url("/second");
    WEBResponse(url.c_str(), "", "", 0, 0, second_window, 1);
    while (!second_done) std::this_thread::yield();
    emptying_job = WEBResponse("http://no-such-host.invalid/", "", "", 0, 0, 0, 1);
    EXPECT_EQ(CurrentResponseBuffer()->size(), 0u);
    first_copy = CopyNamedBytes(text);
  }};
  Host quick{[&](const char* text) {
    second_copy = CopyNamedBytes(text);
    second_done = true;
  }};
  intptr_t first_window = CreateTextWindow(Host::Receive, &slow);
  second_window = CreateTextWindow(Host::Receive, &quick);
  int32_t h = WEBResponse(first_peer.Url("/first").c_str(), "", "", 0, 0, first_window, 1);
  ASSERT_TRUE(JobReports::WaitForSlotFree(h));
  ASSERT_TRUE(JobReports::WaitForSlotFree(emptying_job));
  EXPECT_EQ(first_copy, first_body);
  EXPECT_EQ(second_copy, second_body);
  DestroyTextWindow(first_window);
  DestroyTextWindow(second_window);
}

TEST_F(WindowJobs, AJobWithoutWindowsRunsSilentlyAndStillEmptiesItsSlot) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});
  JobReports::Current().Reset(file);
  int32_t h = HTTPDownloadAsync1(peer.Url("/f").c_str(), file.c_str(), "", "", 0, 0, 0);
  EXPECT_THAT(Finish(h), ElementsAre());
  EXPECT_STREQ(Jobs().Slot(h).url, "");
  EXPECT_EQ(testing::ReadFile(file), body);
}

TEST_F(WindowJobs, ASilentServerEndsTheJobWithTheTimeoutText) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + "part").Stall()});
  int32_t h = StartFileJob(peer.Url("/f"));
  std::string hs = std::to_string(h);
  EXPECT_THAT(Finish(h), ElementsAre("P:" + hs + "|10000|4",
                                     "E:" + hs + "|Aborting, because the server did not respond for 15 seconds"));
  EXPECT_TRUE(reports.back().file.held_open);
  EXPECT_EQ(testing::ReadFile(file), "part");
}

}  // namespace
}  // namespace quenlo
