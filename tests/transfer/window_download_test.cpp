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
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_peer.h"
#include "support/job_reports.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/response_buffer.h"

namespace quenlo {
namespace {

using testing::Body;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FinishJob;
using testing::Header;
using testing::HttpPeer;
using testing::JobReports;
using testing::PeerScript;
using testing::Report;
using testing::TempDir;

// A receiver that records the text and, at its n-th text, runs an action on the job's thread.
struct Receiver {
  // Counts from 1, so the default 0 never matches and the receiver only records.
  int actAt = 0;
  std::function<void(const char* text)> action;
  int seen = 0;
  static void Receive(void* context, intptr_t window, const char* text) {
    // Recording comes before the action, so the report shows the state in which the text arrived
    // and not what the action changed.
    JobReports::OnText(nullptr, window, text);
    auto* self = static_cast<Receiver*>(context);
    if (++self->seen == self->actAt && self->action) self->action(text);
  }
};

// handle|address|length of a memory job's done text: the bytes it names, copied with GetString.
std::string CopyNamedBytes(const char* text) {
  // For "7|140000|10003" the two searches leave the pointers at "140000|10003" and "10003"; the
  // number conversions stop at the next bar or at the end. The text must contain both bars.
  const char* addressField = std::strchr(text, '|') + 1;
  const char* lengthField = std::strchr(addressField, '|') + 1;
  auto address = static_cast<uintptr_t>(std::strtoull(addressField, nullptr, 10));
  // The length is passed explicitly and read back with SysStringByteLen, so zero bytes inside the
  // body survive the copy. The returned string belongs to the caller and is freed below.
  HostString copy = GetString(reinterpret_cast<const char*>(address), std::atoi(lengthField));
  std::string bytes(copy, SysStringByteLen(copy));
  SysFreeString(copy);
  return bytes;
}

class WindowJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker is shared by the whole process. A request left over from one test would stop or
    // cancel a job of the next, so it is reset before and after each test.
    CancelMarker().store(kNoCancelRequest);
    JobReports::Current().Reset();
    errorWindow_ = CreateTextWindow(Receiver::Receive, &onError_);
    progressWindow_ = CreateTextWindow(Receiver::Receive, &onProgress_);
    doneWindow_ = CreateTextWindow(Receiver::Receive, &onDone_);
  }
  void TearDown() override {
    for (intptr_t w : {errorWindow_, progressWindow_, doneWindow_}) DestroyTextWindow(w);
    CancelMarker().store(kNoCancelRequest);
  }

  // Handing the file name to Reset lets each report carry the state of that file at the moment of
  // its text. Leaving out the progress window changes more than the texts: such a job stops at a
  // pending -1 but does not take it over.
  int32_t StartFileJob(const std::string& url, bool withProgressWindow = true) {
    JobReports::Current().Reset(file_);
    return HTTPDownloadAsync1(url.c_str(), file_.c_str(), "", "", errorWindow_,
                              withProgressWindow ? progressWindow_ : 0, doneWindow_);
  }
  int32_t StartMemoryJob(const std::string& url) {
    JobReports::Current().Reset();
    return WEBResponse(url.c_str(), "", "", errorWindow_, progressWindow_, doneWindow_, 1);
  }

  // Every text of the job, each marked with its window: "E:", "P:" or "D:"; pauses as "pause".
  std::vector<std::string> Finish(int32_t handle) {
    reports_ = FinishJob(handle);
    std::vector<std::string> lines;
    for (const Report& r : reports_) {
      if (r.kind == Report::kPause) {
        lines.push_back("pause " + std::to_string(r.received));
        continue;
      }
      const char* role = r.window == errorWindow_      ? "E:"
                         : r.window == progressWindow_ ? "P:"
                                                       : "D:";
      lines.push_back(role + r.text);
    }
    return lines;
  }

  // "P:h|total|received" after every block of a reply that arrives in one piece, with the
  // repeated count of the empty block.
  static std::vector<std::string> ProgressTexts(int32_t h, int32_t total, size_t headerSize,
                                                size_t replySize) {
    // Blocks of 4096 bytes are counted over the whole reply, header included, while the text names
    // body bytes only. With a header of 100 bytes and a body of 10000, the ends 4096, 8192 and
    // 12288 give 3996, 8092 and 10000; the last line then repeats 10000 for the empty block.
    std::vector<std::string> lines;
    std::string prefix = "P:" + std::to_string(h) + "|" + std::to_string(total) + "|";
    for (size_t end = 4096;; end += 4096) {
      lines.push_back(prefix + std::to_string(std::min(end, replySize) - headerSize));
      if (end >= replySize) break;
    }
    lines.push_back(lines.back());
    return lines;
  }
  static std::vector<std::string> Then(std::vector<std::string> lines,
                                       std::initializer_list<std::string> more) {
    lines.insert(lines.end(), more);
    return lines;
  }

  Receiver onError_, onProgress_, onDone_;
  // TearDown does not cover secondWindow_; the test that creates it destroys it.
  intptr_t errorWindow_ = 0, progressWindow_ = 0, doneWindow_ = 0, secondWindow_ = 0;
  std::vector<Report> reports_;
  TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  std::string file_ = dir_.File("window.bin");
  std::string header_ = Header({"HTTP/1.0 200 OK", "Content-Length: 10000"});
  std::string body_ = Body(10000);
};

TEST_F(WindowJobs, AFileJobSendsProgressTextsThenItsHandleAsDoneWithoutAPause) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + body_).Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  EXPECT_THAT(lines,
              ElementsAreArray(Then(ProgressTexts(h, 10000, header_.size(), header_.size() + 10000),
                                    {"D:" + std::to_string(h)})));
  EXPECT_FALSE(reports_.back().file.heldOpen);
  EXPECT_EQ(testing::ReadFile(file_), body_);
  // The slot was emptied before it was given back.
  DownloadJob& slot = Jobs().Slot(h);
  EXPECT_STREQ(slot.url, "");
  EXPECT_STREQ(slot.localFile, "");
  EXPECT_EQ(slot.doneTarget.load(), 0);
  EXPECT_EQ(slot.progressTarget.load(), 0);
}

TEST_F(WindowJobs, ErrorTextsComeWithoutAPause) {
  struct Case {
    const char* name;
    PeerScript script;
    std::string message;  // "{file}" stands for the local file, "{host}" for the peer's address
    std::string fileAfter;
    bool refused = false;   // the URL names an address nobody listens on
    bool readOnly = false;  // the old local file cannot be removed
  } cases[] = {
      {"rejection", PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + "page").Close(),
       "Webserver rejection. See details in '{file}'", "page"},
      {"reset", PeerScript().AwaitRequest().Send(header_ + "part").Pause(200).Reset(),
       "Error while processing: 57", "part"},
      {"refused", PeerScript().Close(), "Unable to connect to site '{host}'", "old", true},
      {"read-only", PeerScript().Close(), "Unable to delete existing file '{file}'", "old", false,
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer({c.script});
    std::string host = c.refused ? testing::RandomLoopbackAddress() : peer.address();
    testing::WriteFile(file_, "old");
    ::chmod(file_.c_str(), c.readOnly ? 0444 : 0644);
    int32_t h = StartFileJob("http://" + host + "/f");
    auto lines = Finish(h);
    std::string message = c.message;
    if (auto at = message.find("{file}"); at != std::string::npos) message.replace(at, 6, file_);
    if (auto at = message.find("{host}"); at != std::string::npos) message.replace(at, 6, host);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "E:" + std::to_string(h) + "|" + message);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pause 250"), 0);
    EXPECT_EQ(testing::ReadFile(file_), c.fileAfter);
    ::chmod(file_.c_str(), 0644);
  }
}

TEST_F(WindowJobs, AChallengeBlockIsAnsweredAndSendsNoText) {
  std::string challenge =
      Header({"HTTP/1.0 401 Unauthorized", "WWW-Authenticate: Basic realm=\"UempxItueh\""}) +
      "denied";
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(challenge)
                     .AwaitText("Authorization: Basic Og==\r\n")  // the encoding of ":"
                     .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 2"}) + "ok")
                     .Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  std::string hs = std::to_string(h);
  EXPECT_THAT(Finish(h), ElementsAre("P:" + hs + "|2|2", "P:" + hs + "|2|2", "D:" + hs));
  EXPECT_EQ(testing::ReadFile(file_), "ok");
}

// This early end gives the slot back with its URL and error target still in place, unlike a
// finished job, whose slot is emptied first. Code that reads a free slot cannot expect empty
// fields.
TEST_F(WindowJobs, AnUnresolvedNameReleasesTheSlotWithoutEmptyingIt) {
  int32_t h = StartFileJob("http://no-such-host.invalid/f");
  EXPECT_THAT(Finish(h), ElementsAre("E:" + std::to_string(h) + "|Network/DSL connection error"));
  EXPECT_STREQ(Jobs().Slot(h).url, "http://no-such-host.invalid/f");
  EXPECT_EQ(Jobs().Slot(h).errorTarget.load(), errorWindow_);
}

TEST_F(WindowJobs, ErrorTextsAreCutAt259Characters) {
  // The folder is never created, so opening fails. Its length is chosen so that the file name
  // stays below 260 characters while the message around it grows beyond 259.
  std::string folder = dir_.File("missing/" + std::string(180, 'd'));
  file_ = folder + "/" + std::string(30, 'f');
  ASSERT_LT(file_.size(), 260u);
  HttpPeer peer({PeerScript().Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  std::string whole = std::to_string(h) + "|Unable to open file '" + file_ + "'";
  ASSERT_GT(whole.size(), 259u);
  // The limit applies to the whole text, so the handle and the bar use up part of the 259
  // characters.
  EXPECT_THAT(lines, ElementsAre("E:" + whole.substr(0, 259)));
}

TEST_F(WindowJobs, CancelJobsMinusOneStopsAFileJobAfterItsNextProgressText) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + body_).Close()});
  onProgress_ = {1, [](const char*) { CancelJobs(-1); }};
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  std::string hs = std::to_string(h);
  EXPECT_THAT(lines, ElementsAre(ProgressTexts(h, 10000, header_.size(), header_.size() + 10000)[0],
                                 "E:" + hs + "|Transfer cancelled"));
  EXPECT_FALSE(reports_.back().file.exists);           // gone before the error text
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);  // taken over
}

TEST_F(WindowJobs, CancelJobsWithAHandleLetsTheJobRunToItsEndThenDeletesTheFile) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + body_).Close()});
  onProgress_ = {1, [](const char* text) { CancelJobs(std::atoi(text) + 7); }};
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  EXPECT_THAT(lines,
              ElementsAreArray(Then(ProgressTexts(h, 10000, header_.size(), header_.size() + 10000),
                                    {"E:" + std::to_string(h) + "|Transfer cancelled"})));
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_[reports_.size() - 2].file.size, 10000);  // complete at the last progress text
  EXPECT_FALSE(reports_.back().file.exists);                  // gone before the error text
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);
}

TEST_F(WindowJobs, APendingRequestIsTakenByALaterJob) {
  CancelJobs(5);  // no job runs: the request waits
  EXPECT_EQ(CancelMarker().load(), 5);
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + body_).Close()});
  int32_t h = StartFileJob(peer.Url("/f"));
  auto lines = Finish(h);
  EXPECT_THAT(lines,
              ElementsAreArray(Then(ProgressTexts(h, 10000, header_.size(), header_.size() + 10000),
                                    {"E:" + std::to_string(h) + "|Transfer cancelled"})));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(CancelMarker().load(), kNoCancelRequest);
}

TEST_F(WindowJobs, APendingMinusOneStopsJobsThatCannotTakeItUntilOneDoes) {
  CancelJobs(-1);
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(header_ + body_.substr(0, 1))
                     .Pause(150)
                     .Send(body_.substr(1))
                     .Close()});

  // A file job without a progress window stops after its first block and ends as uncancelled.
  int32_t h = StartFileJob(peer.Url("/f"), false);
  EXPECT_THAT(Finish(h), ElementsAre("E:" + std::to_string(h) +
                                     "|Webserver rejection. See details in '" + file_ + "'"));
  EXPECT_EQ(testing::ReadFile(file_), body_.substr(0, 1));
  EXPECT_EQ(CancelMarker().load(), kCancelWindowJobs);

  // A memory job stops after its first block too; its partial body goes out as done.
  h = StartMemoryJob(peer.Url("/f"));
  auto lines = Finish(h);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("|1"));
  EXPECT_EQ(lines[1], "pause 250");
  EXPECT_EQ(CancelMarker().load(), kCancelWindowJobs);

  // A callback job never looks at the marker.
  JobReports::Current().Reset(file_);
  h = HTTPDownloadAsync(peer.Url("/f").c_str(), file_.c_str(), "", "", JobReports::OnError,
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
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + body_).Pause(150).Close()});
  int32_t h = StartFileJob(peer.Url("/f"), false);
  EXPECT_THAT(Finish(h), ElementsAre("E:" + std::to_string(h) +
                                     "|Webserver rejection. See details in '" + file_ + "'"));
  // The first block holds the header and the start of the body. A header of 96 bytes, for example,
  // would leave 4000 body bytes in the file.
  EXPECT_EQ(testing::ReadFile(file_), body_.substr(0, 4096 - header_.size()));
}

TEST_F(WindowJobs, AMemoryJobNamesTheResponseBufferInItsDoneTextAndPauses) {
  std::string withZeros = std::string("a\0b", 3) + body_;
  std::string reply = Header({"HTTP/1.0 200 OK", "Content-Length: 10003"}) + withZeros;
  HttpPeer peer({PeerScript().AwaitRequest().Send(reply).Close()});
  std::string copied;
  onDone_ = {1, [&copied](const char* text) { copied = CopyNamedBytes(text); }};
  int32_t h = StartMemoryJob(peer.Url("/f"));
  auto lines = Finish(h);
  ResponseBytes now = CurrentResponseBuffer();
  EXPECT_THAT(lines,
              ElementsAre("D:" + std::to_string(h) + "|" +
                              std::to_string(reinterpret_cast<uintptr_t>(now->data())) + "|10003",
                          "pause 250"));
  EXPECT_EQ(copied, withZeros);
  EXPECT_EQ(*now, withZeros);

  // The next WEBResponse empties the buffer as it starts its job.
  HttpPeer slow({PeerScript().AwaitRequest().Pause(300).Send(reply).Close()});
  h = StartMemoryJob(slow.Url("/f"));
  EXPECT_EQ(CurrentResponseBuffer()->size(), 0u);
  EXPECT_TRUE(JobReports::WaitForSlotFree(h));
}

TEST_F(WindowJobs, BytesNamedByADoneTextStayWhileItIsDeliveredWhateverReplacesTheBuffer) {
  std::string firstBody = Body(9000), secondBody(7000, '2');
  HttpPeer firstPeer(
      {PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + firstBody).Close()});
  HttpPeer secondPeer(
      {PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + secondBody).Close()});
  std::atomic<bool> secondDone{false};
  int32_t emptyingJob = -1;
  std::string firstCopy, secondCopy;
  struct Host {
    std::function<void(const char*)> onText;
    static void Receive(void* context, intptr_t, const char* text) {
      static_cast<Host*>(context)->onText(text);
    }
  };
  // The first job's host is slow: while its done text is being delivered, the second job ends
  // and replaces the buffer, and a WEBResponse call empties it; only then does it copy.
  Host slow{[&](const char* text) {
    std::string url = secondPeer.Url("/second");
    WEBResponse(url.c_str(), "", "", 0, 0, secondWindow_, 1);
    while (!secondDone) std::this_thread::yield();
    emptyingJob = WEBResponse("http://no-such-host.invalid/", "", "", 0, 0, 0, 1);
    EXPECT_EQ(CurrentResponseBuffer()->size(), 0u);
    firstCopy = CopyNamedBytes(text);
  }};
  Host quick{[&](const char* text) {
    secondCopy = CopyNamedBytes(text);
    secondDone = true;
  }};
  intptr_t firstWindow = CreateTextWindow(Host::Receive, &slow);
  secondWindow_ = CreateTextWindow(Host::Receive, &quick);
  int32_t h = WEBResponse(firstPeer.Url("/first").c_str(), "", "", 0, 0, firstWindow, 1);
  ASSERT_TRUE(JobReports::WaitForSlotFree(h));
  ASSERT_TRUE(JobReports::WaitForSlotFree(emptyingJob));
  EXPECT_EQ(firstCopy, firstBody);
  EXPECT_EQ(secondCopy, secondBody);
  DestroyTextWindow(firstWindow);
  DestroyTextWindow(secondWindow_);
}

// A handle of 0 turns off the texts of that role. The job still writes the whole file and ends
// like a reported one, with its slot emptied.
TEST_F(WindowJobs, AJobWithoutWindowsRunsSilentlyAndStillEmptiesItsSlot) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + body_).Close()});
  JobReports::Current().Reset(file_);
  int32_t h = HTTPDownloadAsync1(peer.Url("/f").c_str(), file_.c_str(), "", "", 0, 0, 0);
  EXPECT_THAT(Finish(h), ElementsAre());
  EXPECT_STREQ(Jobs().Slot(h).url, "");
  EXPECT_EQ(testing::ReadFile(file_), body_);
}

TEST_F(WindowJobs, ASilentServerEndsTheJobWithTheTimeoutText) {
  HttpPeer peer({PeerScript().AwaitRequest().Send(header_ + "part").Stall()});
  int32_t h = StartFileJob(peer.Url("/f"));
  std::string hs = std::to_string(h);
  EXPECT_THAT(
      Finish(h),
      ElementsAre("P:" + hs + "|10000|4",
                  "E:" + hs + "|Aborting, because the server did not respond for 15 seconds"));
  EXPECT_TRUE(reports_.back().file.heldOpen);
  EXPECT_EQ(testing::ReadFile(file_), "part");
}

}  // namespace
}  // namespace quenlo
