// The options exports over plain http:// (nginx on 127.0.0.1:8080): the libcurl engine with every
// option, as over https; and the first exports, which keep such a URL on the HTTP/1.0 engine.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/quenlo_job_recorder.h"
#include "support/temp_dir.h"
#include "transfer/include/Quenlo.h"

namespace quenlo::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written to the target before each test, so a job that leaves the file alone can be told from one
// that truncates or replaces it.
constexpr std::string_view kOldContent = "what the local file held before";

// The members are built in the order they are declared: target_ takes its path from local_, so it
// has to stay below it.
class QuenloPlainHttp : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(target_, kOldContent); }
  HttpsSite site_;
  TempDir local_;
  const std::string target_ = local_.File("target.bin");
};

// Downloads through QuenloDownloadAsync: the final reply's status, and the file or the error.
TEST_F(QuenloPlainHttp, DownloadsAsOverHttps) {
  // Each options value starts from NoOptions() and changes one field, so a case's outcome can be
  // put down to that field. The date is the served file's own Last-Modified: the server has
  // nothing newer to send and answers 304.
  QuenloOptions dated = NoOptions();
  dated.ifModifiedSince = HttpsSite::kLastModified.data();
  QuenloOptions capped = NoOptions();
  capped.maxBytes = 100000;
  struct Case {
    const char* name;
    std::string url;
    std::string user;
    QuenloOptions options;
    int32_t status;     // of the reply reported; 0: none
    std::string error;  // "": done, with /Tools/App.BIN's bytes
  };
  const Case cases[] = {
      {"a port and the path's case", HttpsSite::PlainUrl("/Tools/App.BIN"), "", NoOptions(), 200,
       ""},
      {"the scheme in upper case", "HTTP://127.0.0.1:8080/Tools/App.BIN", "", NoOptions(), 200, ""},
      {"a Basic challenge of any realm", HttpsSite::PlainUrl("/realm/Tools/App.BIN"), "alice",
       NoOptions(), 200, ""},
      {"a redirect followed", HttpsSite::PlainUrl("/redirect"), "", NoOptions(), 200, ""},
      {"a conditional request answered 304", HttpsSite::PlainUrl("/Tools/App.BIN"), "", dated, 304,
       "HTTP 304"},
      {"a body past maxBytes", HttpsSite::PlainUrl("/file.bin"), "", capped, 200,
       "the body is larger than maxBytes (100000)"},
      {"never back from https to http", HttpsSite::PlainUrl("/to-https"), "", NoOptions(), 0,
       "Redirect: from https:// back to http:// is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeds leaves the downloaded bytes behind; without this fresh start, the later
    // check for the old content would fail on them.
    WriteFile(target_, kOldContent);
    QuenloJobRecord job =
        RunQuenloJob(c.url, target_, c.options, c.user, c.user.empty() ? "" : "secret");
    EXPECT_EQ(job.ends, 1);
    // A job without a reply counts as status 0. The refused redirect expects exactly that: the job
    // ends with an error and no status is reported for it.
    EXPECT_EQ(job.reply ? job.reply->status : 0, c.status);
    EXPECT_EQ(job.error, c.error);
    // The maxBytes case ends with an error although its status is 200, so it takes neither branch
    // and the file's content is left open there.
    if (c.error.empty()) {
      EXPECT_TRUE(job.done);
      EXPECT_EQ(ReadFile(target_), site_.mixed_case_content());
    } else if (c.status != 200) {
      EXPECT_EQ(ReadFile(target_), kOldContent);  // only a 2xx body touches the file
    }
  }
  // The log line carries the port and the path as the server got them, so a path changed to lower
  // case on the way would not match.
  EXPECT_THAT(site_.Requests(), Contains(HasSubstr(":8080 GET /Tools/App.BIN 200 ")));
}

TEST_F(QuenloPlainHttp, BusyServersRetryAfterIsReported) {
  QuenloJobRecord job = RunQuenloJob(HttpsSite::PlainUrl("/busy"), target_);
  EXPECT_EQ(job.error, "HTTP 503");
  // Stops the test here if no reply came, because the lines below dereference it.
  ASSERT_TRUE(job.reply);
  EXPECT_EQ(job.reply->status, 503);
  EXPECT_EQ(job.reply->retryAfter, 120);
  EXPECT_TRUE(job.reply_before_end);
  EXPECT_EQ(ReadFile(target_), kOldContent);
}

TEST_F(QuenloPlainHttp, ResumeAndRangesComeAs206) {
  // The first 1000 bytes are already in place and the job asks for the rest. The file equals the
  // whole content only if the 206 body is put behind them, neither over them nor after a gap.
  WriteFile(target_, site_.content().substr(0, 1000));
  QuenloOptions resume = NoOptions();
  resume.resumeFrom = 1000;
  QuenloJobRecord job = RunQuenloJob(HttpsSite::PlainUrl("/file.bin"), target_, resume);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(job.reply->status, 206);
  EXPECT_EQ(ReadFile(target_), site_.content());
  EXPECT_THAT(job.lines, Contains("GET /file.bin HTTP/1.1"));

  QuenloOptions ranges = NoOptions();
  // Both ends of a byte range count, so 10-19 is ten bytes, the same as substr(10, 10). They
  // replace the whole file, which still held the full content from the resumed download.
  ranges.ranges = "10-19";
  job = RunQuenloJob(HttpsSite::PlainUrl("/file.bin"), target_, ranges);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(job.reply->status, 206);
  EXPECT_EQ(ReadFile(target_), site_.content().substr(10, 10));
}

// A proxy for http:// is asked for the whole URL; a host in noProxy is reached directly. A CA
// file means nothing without TLS.
TEST_F(QuenloPlainHttp, ProxyNoProxyAndCaFile) {
  // The proxy answers by itself with a body the site never serves, so the target's content tells
  // which of the two was reached. Content-Length has to match the five bytes of "proxy".
  HttpPeer proxy({PeerScript()
                      .AwaitRequest()
                      .Send(PeerScript::Reply({"HTTP/1.1 200 OK", "Content-Length: 5"}, "proxy"))
                      .Close()});
  const std::string proxyUrl = "http://" + proxy.address() + ":80";
  QuenloOptions throughProxy = NoOptions();
  // Only the pointer is stored, and bypass copies it later, so proxyUrl has to outlive both jobs.
  throughProxy.proxy = proxyUrl.c_str();
  QuenloJobRecord job = RunQuenloJob(HttpsSite::PlainUrl("/Tools/App.BIN"), target_, throughProxy);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(ReadFile(target_), "proxy");
  EXPECT_THAT(proxy.Received(0),
              StartsWith("GET http://127.0.0.1:8080/Tools/App.BIN HTTP/1.1\r\n"));

  // The proxy stays set here, so only noProxy can account for the direct route. The CA path names
  // a file that should not exist: a job that tried to load it would fail.
  QuenloOptions bypass = throughProxy;
  bypass.noProxy = "127.0.0.1";
  bypass.caFile = "/nonexistent/ca.pem";
  job = RunQuenloJob(HttpsSite::PlainUrl("/Tools/App.BIN"), target_, bypass);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(ReadFile(target_), site_.mixed_case_content());
  // Still the one connection of the first job: the second never touched the proxy.
  EXPECT_EQ(proxy.connections(), 1u);
}

TEST_F(QuenloPlainHttp, TheCancelWordEndsTheJob) {
  // The job gets the address of this word, so it has to live until the job has ended.
  int32_t word = 0;
  QuenloOptions options = NoOptions();
  options.cancel = &word;
  QuenloJobRecord job =
      RunQuenloJobCancelledAt(HttpsSite::PlainUrl("/file.bin"), target_, options, 2);
  EXPECT_EQ(job.ends, 1);
  EXPECT_EQ(job.error, "Transfer cancelled");
  EXPECT_EQ(job.receiveds.size(), 2u);
  // A cancelled transfer leaves no file at all, not even the old content from SetUp, whereas an
  // HTTP error such as the 503 above leaves that content in place.
  EXPECT_FALSE(std::filesystem::exists(target_));
}

// QuenloRemoteInfo: HEAD with the size and validators, a matching validator's 304, a failing
// status with its reply, and the look's own lines.
TEST_F(QuenloPlainHttp, RemoteInfoLooksWithHead) {
  // The struct is zeroed and its size field set before the call, as for each reply passed in this
  // test.
  QuenloReply reply{};
  reply.size = sizeof reply;
  ASSERT_EQ(
      QuenloRemoteInfo(HttpsSite::PlainUrl("/file.bin").c_str(), "", "", nullptr, &reply, nullptr),
      0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentLength, static_cast<int64_t>(site_.content().size()));
  EXPECT_EQ(std::string(reply.lastModified), HttpsSite::kLastModified);
  EXPECT_THAT(site_.Requests(1), Contains(HasSubstr(":8080 HEAD /file.bin 200 ")));

  // A copy of its own, so the pointer handed to ifNoneMatch does not depend on the reply struct.
  const std::string etag = reply.etag;
  QuenloOptions validated = NoOptions();
  validated.ifNoneMatch = etag.c_str();
  QuenloReply again{};
  again.size = sizeof again;
  // A 304 is a success for a look and returns 0, while a download reports the same status as the
  // error "HTTP 304".
  EXPECT_EQ(QuenloRemoteInfo(HttpsSite::PlainUrl("/file.bin").c_str(), "", "", &validated, &again,
                             nullptr),
            0);
  EXPECT_EQ(again.status, 304);

  QuenloReply busy{};
  busy.size = sizeof busy;
  // Receives a string on failure, which the caller has to release with SysFreeString. The reply is
  // filled in as well, so retryAfter can be read even though the call returns -111.
  HostString detail = nullptr;
  EXPECT_EQ(QuenloRemoteInfo(HttpsSite::PlainUrl("/busy").c_str(), "", "", nullptr, &busy, &detail),
            -111);
  EXPECT_EQ(busy.retryAfter, 120);
  ASSERT_NE(detail, nullptr);
  EXPECT_STREQ(detail, "HTTP 503");
  SysFreeString(detail);
}

// The first exports keep an http:// URL on the HTTP/1.0 engine, which knows port 80 only: a host
// with a port does not resolve, and nothing reaches the server that the options exports reach.
std::atomic<int> firstEnds{0};
// Not atomic itself: FirstError writes it before it raises firstEnds, and the test reads it only
// after seeing that count change.
std::string firstError;
// The text is copied by the length passed along, so it need not end in a null character.
int32_t FirstError(int32_t, const char* message, int32_t length) {
  firstError.assign(message, static_cast<size_t>(length));
  ++firstEnds;
  return 0;
}
int32_t FirstProgress(int32_t, int32_t, int32_t, int32_t*) { return 0; }
// Success counts as an end too, so a download that unexpectedly works stops the wait at once and
// then fails on the error text.
int32_t FirstDone(int32_t) {
  ++firstEnds;
  return 0;
}

TEST_F(QuenloPlainHttp, TheFirstExportsKeepHttpOnTheHttp10Engine) {
  const std::string url = HttpsSite::PlainUrl("/Tools/App.BIN");
  // Taken before the first exports run; the same count afterwards shows that none of the three
  // calls reached the server.
  const size_t requests = site_.Requests().size();
  firstEnds = 0;
  ASSERT_GE(
      HTTPDownloadAsync(url.c_str(), target_.c_str(), "", "", FirstError, FirstProgress, FirstDone),
      0);
  // The callbacks come from the asynchronous job, so the test polls every 10 ms and gives up after
  // 30 seconds instead of hanging.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (firstEnds == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(firstEnds, 1);
  EXPECT_EQ(firstError, "Network/DSL connection error");
  // The blocking exports fail on the same URL, each with its own result: 101 from the download, 0
  // from the file info.
  EXPECT_EQ(HTTPDownload(url.c_str(), target_.c_str(), "", ""), 101);
  EXPECT_EQ(HTTPRemoteFileInfo(url.c_str(), nullptr), 0);
  EXPECT_EQ(site_.Requests().size(), requests);

  // The same URL and target work through the options export, so the failures above come from the
  // engine and not from the server.
  QuenloJobRecord job = RunQuenloJob(url, target_);
  EXPECT_TRUE(job.done) << job.error;
}

}  // namespace
}  // namespace quenlo::testing
