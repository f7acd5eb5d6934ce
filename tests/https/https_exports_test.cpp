// The exports with https URLs against the TLS site: the blocking download, the jobs and their
// reports, the remote file information, quenlo-get, and URLs the engine refuses.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/job_reports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transfer/https/https_remote_info.h"
#include "transfer/https/https_transfer.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/job_table.h"
#include "transfer/jobs/response_buffer.h"

namespace quenlo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kOldContent = "what the local file held before";

// Waits (at most 30 s) until the condition holds.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HttpsExports : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(target_, kOldContent);
    JobReports::Current().Reset(target_);
  }
  void TearDown() override { CancelMarker().store(kNoCancelRequest); }

  static std::vector<Report> Finish(int32_t handle) { return FinishJob(handle); }

  bool FileIsOld() const {
    return std::filesystem::exists(target_) && ReadFile(target_) == kOldContent;
  }

  HttpsSite site_;
  TempDir local_;
  const std::string target_ = local_.File("target.bin");
};

// The callback reports of a whole body of length bytes: progress counting up to it, then done.
void ExpectProgressThenDone(const std::vector<Report>& reports, int32_t total, size_t length) {
  ASSERT_GE(reports.size(), 2u);
  int32_t before = 0;
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    ASSERT_EQ(reports[i].kind, Report::kProgress) << Describe(reports[i]);
    EXPECT_EQ(reports[i].total, total);
    EXPECT_GE(reports[i].received, before);
    before = reports[i].received;
  }
  EXPECT_EQ(before, static_cast<int32_t>(length));
  EXPECT_EQ(Describe(reports.back()), "D");
}

struct SyncCase {
  const char* name;
  std::string url;
  const char* user;
  const char* password;
  int32_t result;
};

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

class HttpsDownloadExport : public HttpsExports, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(HttpsDownloadExport, ReturnsTheNumberAndWritesOnlyA2xxBody) {
  const SyncCase& c = GetParam();
  EXPECT_EQ(HTTPDownload(c.url.c_str(), target_.c_str(), c.user, c.password), c.result);
  if (c.result == 0) {
    EXPECT_TRUE(ReadFile(target_) == site_.content());
  } else {
    EXPECT_TRUE(FileIsOld()) << "the local file was changed";
  }
}

const SyncCase kSyncCases[] = {
    {"Trusted", HttpsSite::Url("/file.bin"), "", "", 0},
    {"SchemeInCapitals", "HTTPS://127.0.0.1/file.bin", "", "", 0},
    {"BasicAuthentication", HttpsSite::Url("/auth/file.bin"), "alice", "secret", 0},
    {"Untrusted", "https://127.0.0.1:8445/file.bin", "", "", kTlsFailed},
    {"WrongName", "https://127.0.0.1:8444/file.bin", "", "", kTlsFailed},
    {"NotFound", HttpsSite::Url("/absent"), "", "", kHttpStatus},
    {"WrongPassword", HttpsSite::Url("/auth/file.bin"), "alice", "wrong", kHttpStatus},
    {"RedirectToHttp", HttpsSite::Url("/to-http"), "", "", kRedirectRefused},
    {"RedirectLoop", HttpsSite::Url("/loop"), "", "", kRedirectRefused},
    {"NoConnection", "https://127.0.0.1:1/file.bin", "", "", kConnectFailed},
};

INSTANTIATE_TEST_SUITE_P(Https, HttpsDownloadExport, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsExports, EmptyBodyIsADownloadOfAnEmptyFile) {
  EXPECT_EQ(HTTPDownload(HttpsSite::Url("/empty.bin").c_str(), target_.c_str(), "", ""), 0);
  EXPECT_EQ(ReadFile(target_), "");
}

// URLs the https engine refuses, whichever export is given them: a clear number and text, no
// file made, no reference written.
struct BadUrl {
  const char* name;
  std::string url;
};

void PrintTo(const BadUrl& c, std::ostream* out) { *out << c.name; }

class BadUrlExport : public HttpsExports, public ::testing::WithParamInterface<BadUrl> {};

TEST_P(BadUrlExport, IsRefusedWithNothingWritten) {
  const std::string url = GetParam().url;
  const std::string fresh = local_.File("fresh.bin");
  EXPECT_EQ(HTTPDownload(url.c_str(), fresh.c_str(), "", ""), kHostNotResolved);
  std::vector<Report> reports = Finish(StartCallbackJob(url, fresh));
  ASSERT_EQ(reports.size(), 2u);  // the error, then its pause
  EXPECT_THAT(Describe(reports[0]), StartsWith("E Invalid URL"));
  EXPECT_FALSE(std::filesystem::exists(fresh));

  HostString reference = SysAllocStringByteLen("untouched", 9);
  HostString before = reference;
  EXPECT_EQ(HTTPRemoteFileInfo(url.c_str(), &reference), kHostNotResolved);
  EXPECT_EQ(reference, before);
  SysFreeString(reference);
}

const BadUrl kBadUrls[] = {
    {"Ftp", "ftp://127.0.0.1/file.bin"},
    {"File", "file:///etc/passwd"},
    {"UserInformation", "https://alice:secret@127.0.0.1/auth/file.bin"},
    {"UnclosedIpv6Literal", "https://[::1/file.bin"},
    {"ControlByte", HttpsSite::Url("/file\r\n.bin")},
};

INSTANTIATE_TEST_SUITE_P(Https, BadUrlExport, ::testing::ValuesIn(kBadUrls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsExports, CallbackJobReportsProgressWithTheTotalThenDone) {
  std::vector<Report> reports = Finish(StartCallbackJob(HttpsSite::Url("/file.bin"), target_));
  const int32_t size = static_cast<int32_t>(site_.content().size());
  ExpectProgressThenDone(reports, size, site_.content().size());
  EXPECT_TRUE(ReadFile(target_) == site_.content());
}

// Failures reported with the engine's text; the local file stays as it was.
struct JobFailure {
  const char* name;
  std::string url;
  const char* text;  // how the error report begins
};

void PrintTo(const JobFailure& c, std::ostream* out) { *out << c.name; }

class HttpsJobFailure : public HttpsExports, public ::testing::WithParamInterface<JobFailure> {};

TEST_P(HttpsJobFailure, IsOneErrorReportWithTheEnginesText) {
  std::vector<Report> reports = Finish(StartCallbackJob(GetParam().url, target_));
  ASSERT_EQ(reports.size(), 2u);  // the error, then its pause
  EXPECT_THAT(Describe(reports[0]), StartsWith(std::string("E ") + GetParam().text));
  EXPECT_EQ(Describe(reports[1]), "pause 250");
  EXPECT_TRUE(FileIsOld()) << "the local file was changed";
}

const JobFailure kJobFailures[] = {
    {"Untrusted", "https://127.0.0.1:8445/file.bin", "TLS: "},
    {"NotFound", HttpsSite::Url("/absent"), "HTTP 404"},
    {"RedirectToHttp", HttpsSite::Url("/to-http"), "Redirect: "},
    {"NoConnection", "https://127.0.0.1:1/file.bin", "Failed to connect"},
};

INSTANTIATE_TEST_SUITE_P(Https, HttpsJobFailure, ::testing::ValuesIn(kJobFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsExports, CancelWordInTheProgressCallbackEndsTheJobAndDeletesTheFile) {
  JobReports::Current().Reset(target_, CancelRule{1, false, 1});
  std::vector<Report> reports = Finish(StartCallbackJob(HttpsSite::Url("/file.bin"), target_));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, Report::kProgress);
  EXPECT_EQ(Describe(reports[1]), "E Transfer cancelled");
  EXPECT_FALSE(reports[1].file.exists);  // gone before the report
}

TEST_F(HttpsExports, WindowJobSendsProgressAndDoneTexts) {
  intptr_t errors = CreateTextWindow(&JobReports::OnText, nullptr);
  intptr_t progress = CreateTextWindow(&JobReports::OnText, nullptr);
  intptr_t done = CreateTextWindow(&JobReports::OnText, nullptr);
  const std::string size = std::to_string(site_.content().size());
  int32_t handle = HTTPDownloadAsync1(HttpsSite::Url("/file.bin").c_str(), target_.c_str(), "", "",
                                      errors, progress, done);
  std::vector<Report> texts = Finish(handle);
  ASSERT_GE(texts.size(), 2u);
  const std::string h = std::to_string(handle);
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    EXPECT_EQ(texts[i].window, progress);
    EXPECT_THAT(texts[i].text, StartsWith(h + "|" + size + "|"));
  }
  EXPECT_EQ(texts[texts.size() - 2].text, h + "|" + size + "|" + size);
  EXPECT_EQ(texts.back().window, done);
  EXPECT_EQ(texts.back().text, h);

  JobReports::Current().Reset(target_);  // the next job may have the same handle
  std::vector<Report> failure = Finish(HTTPDownloadAsync1(
      HttpsSite::Url("/absent").c_str(), target_.c_str(), "", "", errors, progress, done));
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].window, errors);
  EXPECT_THAT(failure[0].text, HasSubstr("|HTTP 404"));
  for (intptr_t window : {errors, progress, done}) DestroyTextWindow(window);
}

TEST_F(HttpsExports, WebResponseHandsTheBodyOverInMemory) {
  std::vector<Report> reports = Finish(WEBResponse(
      HttpsSite::Url("/file.bin").c_str(), "", "", reinterpret_cast<intptr_t>(&JobReports::OnError),
      reinterpret_cast<intptr_t>(&JobReports::OnProgress),
      reinterpret_cast<intptr_t>(&JobReports::OnDoneData), 2));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].kind, Report::kDoneData);
  EXPECT_TRUE(reports[reports.size() - 2].text == site_.content());
  EXPECT_TRUE(FileIsOld()) << "the local file was changed";

  intptr_t done = CreateTextWindow(&JobReports::OnText, nullptr);
  Finish(WEBResponse(HttpsSite::Url("/file.bin").c_str(), "", "", 0, 0, done, 1));
  EXPECT_TRUE(*CurrentResponseBuffer() == site_.content());
  DestroyTextWindow(done);
}

struct InfoCase {
  const char* name;
  std::string url;
  int32_t result;  // HTTPRemoteFileInfo's; the size is filled in for 0
  bool writesLastModified;
};

void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.name; }

class HttpsRemoteInfoExport : public HttpsExports,
                              public ::testing::WithParamInterface<InfoCase> {};

TEST_P(HttpsRemoteInfoExport, GivesTheSizeOrTheNumber) {
  const InfoCase& c = GetParam();
  HostString reference = SysAllocStringByteLen("untouched", 9);
  const int32_t expected = c.result == 0 ? static_cast<int32_t>(site_.content().size()) : c.result;
  EXPECT_EQ(HTTPRemoteFileInfo(c.url.c_str(), &reference), expected);
  EXPECT_EQ(std::string(reference, SysStringByteLen(reference)),
            c.writesLastModified ? std::string(HttpsSite::kLastModified) : "untouched");
  SysFreeString(reference);
}

const InfoCase kInfoCases[] = {
    {"Head", HttpsSite::Url("/file.bin"), 0, true},
    {"HeadRefusedRangeInstead", HttpsSite::Url("/no-head/file.bin"), 0, true},
    {"NotFound", HttpsSite::Url("/absent"), kHttpStatus, false},
    {"Untrusted", "https://127.0.0.1:8445/file.bin", kTlsFailed, false},
};

INSTANTIATE_TEST_SUITE_P(Https, HttpsRemoteInfoExport, ::testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The entry behind the credentials-taking remote information export.
struct AuthInfoCase {
  const char* name;
  std::string url;
  const char* password;
  int32_t result;    // the size is filled in for 0
  const char* text;  // how the text begins
};

void PrintTo(const AuthInfoCase& c, std::ostream* out) { *out << c.name; }

class HttpsRemoteInfoResult : public ::testing::TestWithParam<AuthInfoCase> {
 protected:
  HttpsSite site_;
};

TEST_P(HttpsRemoteInfoResult, GivesTheSizeOrMinusTheNumberWithTheReason) {
  const AuthInfoCase& c = GetParam();
  std::optional<std::string> text;
  const int32_t expected = c.result == 0 ? static_cast<int32_t>(site_.content().size()) : c.result;
  EXPECT_EQ(HttpsRemoteFileInfoResult(c.url, "alice", c.password, text), expected);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, StartsWith(c.text));
  EXPECT_THAT(*text, Not(HasSubstr(c.password)));
}

const AuthInfoCase kAuthInfoCases[] = {
    {"Authenticated", HttpsSite::Url("/auth/file.bin"), "secret", 0, "Wed, 01 Jan 2020"},
    {"WrongPassword", HttpsSite::Url("/auth/file.bin"), "wrong-secret", -kHttpStatus, "HTTP 401"},
    {"NotFound", HttpsSite::Url("/absent"), "secret", -kHttpStatus, "HTTP 404"},
    {"Untrusted", "https://127.0.0.1:8445/file.bin", "secret", -kTlsFailed, "TLS: "},
    {"NoConnection", "https://127.0.0.1:1/file.bin", "secret", -kConnectFailed,
     "Failed to connect"},
    {"Ftp", "ftp://127.0.0.1/file.bin", "secret", -kHostNotResolved, "Invalid URL"},
};

INSTANTIATE_TEST_SUITE_P(Https, HttpsRemoteInfoResult, ::testing::ValuesIn(kAuthInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsExports, QuenloGetFetchesAnHttpsUrl) {
  WriteFile(local_.File("password"), "secret\n");
  ProgramRun run =
      RunCapturing({QUENLO_GET, HttpsSite::Url("/file.bin"), target_}, local_.File("out"));
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(ReadFile(target_) == site_.content());
  run = RunCapturing({QUENLO_GET, "https://127.0.0.1:8445/file.bin", target_}, local_.File("out"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.output, StartsWith("failed: TLS: "));
  // -v over https: curl's request and status lines, never the Authorization header it sends.
  run = RunCapturing({QUENLO_GET, "-v", "--user", "alice", "--password-file",
                      local_.File("password"), HttpsSite::Url("/auth/file.bin"), target_},
                     local_.File("out"));
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("GET /auth/file.bin HTTP/"));
  EXPECT_THAT(run.output, HasSubstr(" 200"));
  for (const char* secret : {"Authorization", "YWxpY2U6c2VjcmV0", "secret"})
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr(secret)));
}

// Jobs whose reply stalls, before its header or inside its body: CancelJobs ends them as
// cancelled (not as the 15 s idle limit would), and deletes the file only once the body began.
constexpr size_t kSent = 1000;

struct StallCase {
  const char* name;
  PeerScript script;
  bool bodyBegins;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class StalledWindowJob : public ::testing::TestWithParam<StallCase> {
 protected:
  TempDir local_;
  const std::string target_ = local_.File("target.bin");
};

TEST_P(StalledWindowJob, EndsCancelledOnCancelJobs) {
  HttpPeer peer({GetParam().script});
  HttpsSite site(peer.address());
  WriteFile(target_, kOldContent);
  JobReports::Current().Reset(target_);
  intptr_t window = CreateTextWindow(&JobReports::OnText, nullptr);
  int32_t handle = HTTPDownloadAsync1(HttpsSite::Url("/upstream/file").c_str(), target_.c_str(), "",
                                      "", window, window, window);
  const std::string h = std::to_string(handle);
  ASSERT_TRUE(WaitUntil([&] {
    if (!GetParam().bodyBegins) return peer.connections() > 0;
    for (const Report& r : JobReports::Current().For(handle))
      if (r.text == h + "|100000|" + std::to_string(kSent)) return true;
    return false;
  }));
  CancelJobs(-1);
  EXPECT_TRUE(JobReports::WaitForSlotFree(handle));
  std::vector<Report> texts = JobReports::Current().For(handle);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().text, h + "|Transfer cancelled");
  if (GetParam().bodyBegins) {
    EXPECT_FALSE(texts.back().file.exists);  // gone before the text
  } else {
    EXPECT_TRUE(ReadFile(target_) == kOldContent) << "a file the job never touched was changed";
  }
  DestroyTextWindow(window);
  CancelMarker().store(kNoCancelRequest);
}

const StallCase kStallCases[] = {
    {"BeforeTheReply", PeerScript().AwaitRequest().Stall(), false},
    {"InsideTheBody",
     PeerScript()
         .AwaitRequest()
         .Send(PeerScript::Reply({"HTTP/1.1 200 OK", "Content-Length: 100000"},
                                 std::string(kSent, 'b')))
         .Stall(),
     true},
};

INSTANTIATE_TEST_SUITE_P(Https, StalledWindowJob, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpsRequestHeader, NamesTheLibraryAsUserAgent) {
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(PeerScript::Reply({"HTTP/1.1 200 OK", "Content-Length: 2"}, "ok"))
                     .Close()});
  HttpsSite site(peer.address());
  TempDir local;
  EXPECT_EQ(HTTPDownload(HttpsSite::Url("/upstream/file").c_str(), local.File("t").c_str(), "", ""),
            0);
  EXPECT_THAT(peer.Received(0), HasSubstr("\r\nUser-Agent: Quenlo/"));
}

TEST(HttpsChunkedReply, IsDoneWithoutALengthToCompare) {
  const std::string body(5000, 'c');
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(PeerScript::Reply({"HTTP/1.1 200 OK", "Connection: close"}, body))
                     .Close()});
  HttpsSite site(peer.address());
  TempDir local;
  const std::string target = local.File("target.bin");
  JobReports::Current().Reset(target);
  int32_t handle =
      HTTPDownloadAsync(HttpsSite::Url("/upstream/file").c_str(), target.c_str(), "", "",
                        &JobReports::OnError, &JobReports::OnProgress, &JobReports::OnDone);
  EXPECT_TRUE(JobReports::WaitForSlotFree(handle));
  ExpectProgressThenDone(JobReports::Current().For(handle), 0, body.size());
  EXPECT_EQ(ReadFile(target), body);
}

}  // namespace
}  // namespace quenlo::testing
