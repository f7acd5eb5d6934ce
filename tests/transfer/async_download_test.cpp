// The callback jobs of HTTPDownloadAsync and WEBResponse: every report of a job, in order, with
// the state of the local file, against scripted peers. The reply loop's own steps are tested
// through its hooks in reply_loop_test.cpp; these cases show how a callback job reports them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/job_reports.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {
namespace {

using testing::Body;
using testing::CancelRule;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FinishJob;
using testing::Header;
using testing::HttpPeer;
using testing::JobReports;
using testing::PeerScript;
using testing::Report;
using testing::StartCallbackJob;
using testing::TempDir;

constexpr const char* kPause = "pause 250";

// The progress lines of a reply that arrives in one piece and is read in blocks of 4096 bytes:
// one after every block, the count of the empty block repeating the last.
std::vector<std::string> ProgressLines(int32_t total, size_t headerSize, size_t replySize) {
  std::vector<std::string> lines;
  for (size_t end = 4096;; end += 4096) {
    size_t received = std::min(end, replySize) - headerSize;
    lines.push_back("P " + std::to_string(total) + "/" + std::to_string(received));
    if (received == 0 || end >= replySize) break;
  }
  if (replySize > headerSize) lines.push_back(lines.back());
  return lines;
}

std::vector<std::string> Then(std::vector<std::string> lines,
                              std::initializer_list<std::string> more) {
  lines.insert(lines.end(), more);
  return lines;
}

class CallbackJobs : public ::testing::Test {
 protected:
  int32_t Start(const std::string& url, const std::string& file, CancelRule rule = {},
                const char* user = "", const char* password = "") {
    JobReports::Current().Reset(file, rule);
    return StartCallbackJob(url, file, user, password);
  }
  std::vector<Report> Finish(int32_t handle) { return FinishJob(handle); }
  TempDir dir_;
  std::string file_ = dir_.File("download.bin");
};

TEST_F(CallbackJobs, ProgressAfterEveryBlockThenDoneOnceTheFileIsClosed) {
  std::string body = Body(10000);
  std::string header = Header({"HTTP/1.0 200 OK", "Content-Length: 10000"});
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});

  auto reports = Finish(Start(peer.Url("/Dir/File.BIN"), file_));
  EXPECT_THAT(Describe(reports),
              ElementsAreArray(
                  Then(ProgressLines(10000, header.size(), header.size() + body.size()), {"D"})));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().file.exists);
  EXPECT_FALSE(reports.back().file.heldOpen);  // closed before done
  EXPECT_EQ(reports.back().file.size, 10000);
  EXPECT_EQ(testing::ReadFile(file_), body);
  EXPECT_THAT(peer.Received(0), ::testing::StartsWith("GET /dir/file.bin HTTP/1.0\r\n"));
}

// Replies whose job ends by itself; "{file}" in an expected line stands for the local file.
struct Outcome {
  const char* name;
  std::function<PeerScript()> script;
  std::function<std::vector<std::string>()> lines;
  std::string fileAfter;  // the local file's content when the job has ended
  bool fileOpenAtFinalReport = false;
};

std::string Header10000() { return Header({"HTTP/1.0 200 OK", "Content-Length: 10000"}); }

const Outcome kOutcomes[] = {
    {"NoContentLengthIsARejection",
     [] { return PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"}) + "hello").Close(); },
     [] {
       return std::vector<std::string>{"P 0/5", "P 0/5",
                                       "E Webserver rejection. See details in '{file}'", kPause};
     },
     "hello"},
    {"NoContentLengthAndNoBodyIsDone",
     [] { return PeerScript().AwaitRequest().Send(Header({"HTTP/1.0 200 OK"})).Close(); },
     [] {
       return std::vector<std::string>{"P 0/0", "P 0/0", "D"};
     },
     ""},
    {"AnErrorPageOfTheAnnouncedLengthIsDone",
     [] {
       return PeerScript()
           .AwaitRequest()
           .Send(Header({"HTTP/1.0 404 Not Found", "Content-Length: 9"}) + "not found")
           .Close();
     },
     [] {
       return std::vector<std::string>{"P 9/9", "P 9/9", "D"};
     },
     "not found"},
    {"AShortBodyIsARejection",
     [] {
       return PeerScript()
           .AwaitRequest()
           .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 100"}) + "0123456789")
           .Close();
     },
     [] {
       return std::vector<std::string>{"P 100/10", "P 100/10",
                                       "E Webserver rejection. See details in '{file}'", kPause};
     },
     "0123456789"},
    // The header in a write of its own, as many servers send it: reported with no body bytes,
    // and the body follows.
    {"AHeaderArrivingAloneIsFollowedByTheBody",
     [] {
       return PeerScript()
           .AwaitRequest()
           .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 5"}))
           .Pause(200)
           .Send("abcde")
           .Close();
     },
     [] {
       return std::vector<std::string>{"P 5/0", "P 5/5", "P 5/5", "D"};
     },
     "abcde"},
    {"AContentLengthBeyond32Bits",
     [] {
       return PeerScript()
           .AwaitRequest()
           .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 1099511627776"}) + "abc")
           .Close();
     },
     [] {
       return std::vector<std::string>{"P -2147483648/3", "P -2147483648/3",
                                       "E Webserver rejection. See details in '{file}'", kPause};
     },
     "abc"},
    {"AResetMidBody",
     [] { return PeerScript().AwaitRequest().Send(Header10000() + Body(5000)).Pause(200).Reset(); },
     [] {
       // no empty block: the reset comes instead
       auto lines = ProgressLines(10000, Header10000().size(), Header10000().size() + 5000);
       lines.pop_back();
       return Then(lines, {"E Error while processing: 57", kPause});
     },
     Body(5000), true},
};

void PrintTo(const Outcome& c, std::ostream* out) { *out << c.name; }

class CallbackOutcomes : public CallbackJobs, public ::testing::WithParamInterface<Outcome> {};

TEST_P(CallbackOutcomes, ReportsAndLocalFile) {
  const Outcome& c = GetParam();
  HttpPeer peer({c.script()});
  auto reports = Finish(Start(peer.Url("/f"), file_));
  std::vector<std::string> expected = c.lines();
  for (std::string& line : expected)
    if (auto at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, file_);
  EXPECT_THAT(Describe(reports), ElementsAreArray(expected));
  EXPECT_EQ(testing::ReadFile(file_), c.fileAfter);
  int finals = 0;
  for (const Report& r : reports) {
    if (r.kind == Report::kError || r.kind == Report::kDone) {
      ++finals;
      EXPECT_EQ(r.file.heldOpen, c.fileOpenAtFinalReport);
    }
  }
  EXPECT_EQ(finals, 1);
}

INSTANTIATE_TEST_SUITE_P(Replies, CallbackOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallbackJobs, AServerThatKeepsTheConnectionOpenTimesOutAndTheFileStays) {
  std::string header = Header({"HTTP/1.0 200 OK", "Content-Length: 6"});
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + "sixsix").Stall()});
  auto reports = Finish(Start(peer.Url("/f"), file_));
  EXPECT_THAT(Describe(reports),
              ElementsAre("P 6/6", "E Aborting, because the server did not respond for 15 seconds",
                          kPause));
  EXPECT_TRUE(reports[1].file.heldOpen);  // reported before the file is closed
  EXPECT_EQ(testing::ReadFile(file_), "sixsix");
}

TEST_F(CallbackJobs, AChallengeBlockIsAnsweredAndNeverReported) {
  std::string challenge =
      Header({"HTTP/1.0 401 Unauthorized", "WWW-Authenticate: Basic realm=\"UempxItueh\"",
              "Content-Length: 12"}) +
      "unauthorized";
  std::string authorization = "Authorization: Basic dXNlcjpwYXNzd29yZA==\r\n";
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(challenge)
                     .AwaitText(authorization)
                     .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 5"}) + "hello")
                     .Close()});
  auto reports = Finish(Start(peer.Url("/f"), file_, {}, "user", "password"));
  EXPECT_THAT(Describe(reports), ElementsAre("P 5/5", "P 5/5", "D"));
  EXPECT_EQ(testing::ReadFile(file_), "hello");
  EXPECT_THAT(peer.Received(0), ::testing::EndsWith("\r\n\r\n" + authorization));
}

TEST_F(CallbackJobs, ACancelInTheFirstReportStopsAndDeletesThePartialFile) {
  std::string header = Header10000();
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + Body(10000)).Close()});
  auto reports = Finish(Start(peer.Url("/f"), file_, {.atReport = 1}));
  EXPECT_THAT(Describe(reports), ElementsAre(ProgressLines(10000, header.size(), 4096)[0],
                                             "E Transfer cancelled", kPause));
  EXPECT_FALSE(reports[1].file.exists);  // gone before the report: the caller may look at once
}

TEST_F(CallbackJobs, ACancelOnTheLastEmptyBlockDeletesTheCompleteFile) {
  std::string header = Header10000();
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + Body(10000)).Close()});
  auto reports = Finish(Start(peer.Url("/f"), file_, {.onRepeatedCount = true, .value = 5}));
  EXPECT_THAT(Describe(reports),
              ElementsAreArray(Then(ProgressLines(10000, header.size(), header.size() + 10000),
                                    {"E Transfer cancelled", kPause})));
  EXPECT_EQ(reports[reports.size() - 3].file.size, 10000);
  EXPECT_FALSE(reports[reports.size() - 2].file.exists);
}

TEST_F(CallbackJobs, EarlyFailuresHaveTheirOwnMessagesAndKeepOrSpareTheFile) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& address)> url;
    std::string file;
    bool readOnly;
    std::string message;
    bool fileStays;
  };
  std::string missingFolder = dir_.File("no/such/folder/x.bin");
  const Case cases[] = {
      {"unresolved", [](auto&) { return std::string("http://no-such-host.invalid/f"); }, file_,
       false, "Network/DSL connection error", true},
      {"refused", [](auto&) { return "http://" + testing::RandomLoopbackAddress() + "/f"; }, file_,
       false, "Unable to connect to site '{host}'", true},
      {"read-only", [](auto& address) { return "http://" + address + "/f"; }, file_, true,
       "Unable to delete existing file '" + file_ + "'", true},
      {"no folder", [](auto& address) { return "http://" + address + "/f"; }, missingFolder, false,
       "Unable to open file '" + missingFolder + "'", false},
  };
  HttpPeer peer({PeerScript().Close()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(file_, "old content");
    ::chmod(file_.c_str(), c.readOnly ? 0444 : 0644);
    std::string url = c.url(peer.address());
    std::string message = c.message;
    if (auto at = message.find("{host}"); at != std::string::npos)
      message.replace(at, 6, url.substr(7, url.size() - 9));
    auto reports = Finish(Start(url, c.file));
    EXPECT_THAT(Describe(reports), ElementsAre("E " + message, kPause));
    EXPECT_EQ(testing::ReadFile(file_), "old content");
    ::chmod(file_.c_str(), 0644);
  }
}

TEST_F(CallbackJobs, ZeroTargetsSilenceTheirReports) {
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 2"}) + "ok")
                     .Close()});
  JobReports::Current().Reset(file_);
  int32_t silentDone = HTTPDownloadAsync(peer.Url("/f").c_str(), file_.c_str(), "", "",
                                         JobReports::OnError, JobReports::OnProgress, nullptr);
  EXPECT_THAT(Describe(Finish(silentDone)), ElementsAre("P 2/2", "P 2/2"));
  JobReports::Current().Reset(file_);
  std::string refused = "http://" + testing::RandomLoopbackAddress() + "/f";
  int32_t silentError = HTTPDownloadAsync(refused.c_str(), file_.c_str(), "", "", nullptr,
                                          JobReports::OnProgress, JobReports::OnDone);
  EXPECT_THAT(Describe(Finish(silentError)), ElementsAre());  // and no pause either
}

class MemoryJobs : public CallbackJobs {
 protected:
  int32_t StartWebResponse(const std::string& url, int32_t mode, CancelRule rule = {}) {
    JobReports::Current().Reset("", rule);
    intptr_t done = mode == 0 ? reinterpret_cast<intptr_t>(&JobReports::OnDone)
                              : reinterpret_cast<intptr_t>(&JobReports::OnDoneData);
    return WEBResponse(url.c_str(), "", "", reinterpret_cast<intptr_t>(&JobReports::OnError),
                       reinterpret_cast<intptr_t>(&JobReports::OnProgress), done, mode);
  }
};

TEST_F(MemoryJobs, AModeOtherThanZeroAndOneHandsTheBodyOverWithItsLength) {
  std::string body = std::string("with\0zero", 9) + Body(6000);
  std::string header = Header({"HTTP/1.0 200 OK", "Content-Length: 6009"});
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Close()});
  auto reports = Finish(StartWebResponse(peer.Url("/f"), 2));
  EXPECT_THAT(Describe(reports),
              ElementsAreArray(Then(ProgressLines(6009, header.size(), header.size() + body.size()),
                                    {"DD " + body, kPause})));
}

TEST_F(MemoryJobs, ModeZeroInMemoryIsAFailureOfUnknownReason) {
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 5"}) + "hello")
                     .Close()});
  EXPECT_THAT(Describe(Finish(StartWebResponse(peer.Url("/f"), 0))),
              ElementsAre("P 5/5", "P 5/5", "E Failure. Reasons unknown.", kPause));
  // The same for HTTPDownloadAsync without a local file name.
  EXPECT_THAT(Describe(Finish(Start(peer.Url("/f"), ""))),
              ElementsAre("P 5/5", "P 5/5", "E Failure. Reasons unknown.", kPause));
}

TEST_F(MemoryJobs, ACancelDropsTheBody) {
  std::string header = Header10000();
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + Body(10000)).Close()});
  auto reports = Finish(StartWebResponse(peer.Url("/f"), 3, {.atReport = 2}));
  auto progress = ProgressLines(10000, header.size(), header.size() + 10000);
  EXPECT_THAT(Describe(reports),
              ElementsAre(progress[0], progress[1], "E Transfer cancelled", kPause));
}

}  // namespace
}  // namespace quenlo
