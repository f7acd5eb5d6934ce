// RunHttpsTransfer against a TLS nginx, a CONNECT proxy and scripted upstream peers.
#include "transfer/https/https_transfer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/connect_proxy.h"
#include "support/file_size_limit.h"
#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/recording_hooks.h"
#include "support/temp_dir.h"
#include "transfer/https/connection_reuse.h"
#include "transfer/https/https_remote_look.h"

namespace quenlo::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using End = RecordingHooks::End;
using testing::FileSizeLimit;

constexpr std::string_view kOldContent = "what the local file held before";

class HttpsTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(target_, kOldContent); }

  RecordingHooks Download(const std::string& url, const std::string& user = "",
                          const std::string& password = "") {
    RecordingHooks hooks;
    RunHttpsTransfer(
        TransferRequest{.url = url, .localFile = target_, .user = user, .password = password},
        hooks);
    EXPECT_EQ(hooks.ends, 1);
    return hooks;
  }

  // The reports of a complete body: portions counting up to the length, then the empty one.
  void ExpectCompleteReports(const RecordingHooks& hooks, size_t length) {
    ASSERT_FALSE(hooks.portions.empty());
    int32_t before = 0;
    for (const RecordingHooks::PortionReport& portion : hooks.portions) {
      EXPECT_EQ(portion.total, static_cast<int32_t>(length));
      EXPECT_EQ(portion.received, before + static_cast<int32_t>(portion.length));
      before = portion.received;
    }
    EXPECT_EQ(hooks.portions.back().length, 0u);
    EXPECT_EQ(hooks.portions.back().received, static_cast<int32_t>(length));
  }

  // Nothing reached the site: a request made now is the first one it logs.
  void ExpectNothingReachedTheSite() {
    HttpsRemoteFileInfo(HttpsSite::Url("/marker"), "", "");
    std::vector<std::string> requests = site_.Requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], HasSubstr(" HEAD /marker "));
  }

  HttpsSite site_;
  TempDir local_;
  const std::string target_ = local_.File("target.bin");
};

struct DownloadCase {
  const char* name;
  std::string url;
  std::string user;
  std::string password;
  End end;
  int32_t number;    // of the failure; 0 for a download
  const char* text;  // how the failure's text begins
};

void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class HttpsDownload : public HttpsTransferTest,
                      public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(HttpsDownload, EndsAsExpectedAndTouchesTheFileOnlyForA2xxBody) {
  const DownloadCase& c = GetParam();
  const int descriptors = OpenDescriptorCount();
  RecordingHooks hooks = Download(c.url, c.user, c.password);
  ReleaseIdleEasyHandles();  // a connection kept for the next transfer is not a leak
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(hooks.end, c.end);
  EXPECT_EQ(hooks.number, c.number);
  EXPECT_THAT(hooks.text, StartsWith(c.text));
  if (c.end == End::kFinished) {
    EXPECT_TRUE(ReadFile(target_) == site_.content());
    ExpectCompleteReports(hooks, site_.content().size());
  } else {
    EXPECT_TRUE(ReadFile(target_) == kOldContent) << "the local file was changed";
    EXPECT_THAT(hooks.portions, IsEmpty());
  }
}

const DownloadCase kDownloads[] = {
    {"Trusted", HttpsSite::Url("/file.bin"), "", "", End::kFinished, 0, ""},
    {"ExplicitPortWithHttp2", "https://127.0.0.1:8443/file.bin", "", "", End::kFinished, 0, ""},
    {"Ipv6Literal", "https://[::1]/file.bin", "", "", End::kFinished, 0, ""},
    {"RedirectFollowed", HttpsSite::Url("/redirect"), "", "", End::kFinished, 0, ""},
    {"BasicAuthentication", HttpsSite::Url("/auth/file.bin"), "alice", "secret", End::kFinished, 0,
     ""},
    {"PathCaseKept", HttpsSite::Url("/File.bin"), "", "", End::kFailed, kHttpStatus, "HTTP 404"},
    {"NotFound", HttpsSite::Url("/absent"), "", "", End::kFailed, kHttpStatus, "HTTP 404"},
    {"WrongPassword", HttpsSite::Url("/auth/file.bin"), "alice", "wrong", End::kFailed, kHttpStatus,
     "HTTP 401"},
    {"NoCredentials", HttpsSite::Url("/auth/file.bin"), "", "", End::kFailed, kHttpStatus,
     "HTTP 401"},
    {"CredentialsNotForAnotherHost", HttpsSite::Url("/to-other-host"), "alice", "secret",
     End::kFailed, kHttpStatus, "HTTP 401"},
    {"UntrustedAuthority", "https://127.0.0.1:8445/file.bin", "", "", End::kFailed, kTlsFailed,
     "TLS: "},
    {"WrongName", "https://127.0.0.1:8444/file.bin", "", "", End::kFailed, kTlsFailed, "TLS: "},
    {"RedirectToHttp", HttpsSite::Url("/to-http"), "", "", End::kFailed, kRedirectRefused,
     "Redirect: "},
    {"RedirectLoop", HttpsSite::Url("/loop"), "", "", End::kFailed, kRedirectRefused, "Redirect: "},
    {"NoConnection", "https://127.0.0.1:1/file.bin", "", "", End::kConnectFailed, kConnectFailed,
     ""},
    {"NameNotResolved", "https://no-such-host.invalid/file.bin", "", "", End::kConnectFailed,
     kHostNotResolved, ""},
};

INSTANTIATE_TEST_SUITE_P(Https, HttpsDownload, ::testing::ValuesIn(kDownloads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsTransferTest, CredentialsGoToTheUrlsOwnHostOnly) {
  Download(HttpsSite::Url("/to-other-host"), "alice", "secret");
  int otherHost = 0;
  for (const std::string& request : site_.Requests(2)) {
    if (!request.starts_with("127.0.0.2:")) continue;
    ++otherHost;
    EXPECT_THAT(request, HasSubstr(" \"-\" "));  // nginx's mark for no Authorization line
  }
  EXPECT_GT(otherHost, 0);
}

struct RefusedUrl {
  const char* name;
  std::string url;
};

void PrintTo(const RefusedUrl& c, std::ostream* out) { *out << c.name; }

class RefusedUrlTest : public HttpsTransferTest,
                       public ::testing::WithParamInterface<RefusedUrl> {};

TEST_P(RefusedUrlTest, IsRefusedBeforeAnythingIsSent) {
  RecordingHooks hooks = Download(GetParam().url);
  EXPECT_EQ(hooks.end, End::kConnectFailed);
  EXPECT_EQ(hooks.number, kHostNotResolved);
  EXPECT_THAT(hooks.text, StartsWith("Invalid URL"));
  EXPECT_TRUE(ReadFile(target_) == kOldContent) << "the local file was changed";
  ExpectNothingReachedTheSite();
}

const RefusedUrl kRefusedUrls[] = {
    {"ControlByte", HttpsSite::Url("/file\t.bin")},
    {"LineBreak", HttpsSite::Url("/file.bin\r\nX-Injected: 1")},
    {"DeleteByte", HttpsSite::Url("/file\x7f.bin")},
    {"Space", HttpsSite::Url("/file .bin")},
    {"Ftp", "ftp://127.0.0.1/file.bin"},
    {"File", "file:///etc/passwd"},
    {"NoScheme", "127.0.0.1/file.bin"},
    {"UserAndPasswordInUrl", "https://alice:secret@127.0.0.1/auth/file.bin"},
    {"UserInUrl", "https://alice@127.0.0.1/file.bin"},
    {"UnclosedIpv6Literal", "https://[::1/file.bin"},
    {"Empty", ""},
};

INSTANTIATE_TEST_SUITE_P(Https, RefusedUrlTest, ::testing::ValuesIn(kRefusedUrls),
                         [](const auto& info) { return std::string(info.param.name); });

// http:// is the engine's too: the engine table sends it here from the options exports only
// (jobs/engine_table.h), so it is no longer among the refused URLs.
TEST_F(HttpsTransferTest, TakesPlainHttpAsTheEngineTableSendsIt) {
  RecordingHooks hooks = Download(HttpsSite::PlainUrl("/Tools/App.BIN"));
  EXPECT_EQ(hooks.end, End::kFinished);
  EXPECT_EQ(ReadFile(target_), site_.mixed_case_content());
}

TEST_F(HttpsTransferTest, MemoryModeCollectsTheBodyAndLeavesTheFileAlone) {
  RecordingHooks hooks;
  RunHttpsTransfer(
      TransferRequest{.url = HttpsSite::Url("/file.bin"), .localFile = target_, .memoryMode = true},
      hooks);
  EXPECT_EQ(hooks.end, End::kFinished);
  EXPECT_TRUE(hooks.body == site_.content());
  ExpectCompleteReports(hooks, site_.content().size());
  EXPECT_TRUE(ReadFile(target_) == kOldContent) << "the local file was changed";
}

TEST_F(HttpsTransferTest, EmptyBodyEmptiesTheFile) {
  RecordingHooks hooks = Download(HttpsSite::Url("/empty.bin"));
  EXPECT_EQ(hooks.end, End::kFinished);
  EXPECT_TRUE(std::filesystem::exists(target_));
  EXPECT_EQ(ReadFile(target_), "");
  ExpectCompleteReports(hooks, 0);
}

// The file is cut only when it is longer than where the body starts: whatever it held before,
// it ends as exactly the body.
TEST_F(HttpsTransferTest, BodyReplacesAnEarlierFileOfAnyLength) {
  const size_t length = site_.content().size();
  const struct {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
  } cases[] = {
      {"absent", std::nullopt},
      {"empty", ""},
      {"shorter", std::string(length / 2, 'x')},
      {"same length", std::string(length, 'x')},
      {"longer", std::string(length + 70000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target_);
    if (c.before) WriteFile(target_, *c.before);
    RecordingHooks hooks = Download(HttpsSite::Url("/file.bin"));
    EXPECT_EQ(hooks.end, End::kFinished);
    EXPECT_TRUE(ReadFile(target_) == site_.content());
  }
}

// The body is gathered before it is written: a write that fails, in the middle or in the last
// bytes written as the file closes, fails the transfer all the same, and the file holds the
// body's bytes up to where the write failed.
TEST_F(HttpsTransferTest, AFailedWriteFailsTheTransferWhereverItFails) {
  const size_t length = site_.content().size();
  for (const size_t limit : {size_t{100000}, length - 1}) {
    SCOPED_TRACE(limit);
    std::filesystem::remove(target_);
    RecordingHooks hooks;
    {
      FileSizeLimit fileSize(limit);
      hooks = Download(HttpsSite::Url("/file.bin"));
    }
    EXPECT_EQ(hooks.end, End::kFailed);
    EXPECT_EQ(hooks.number, kFileAccess);
    EXPECT_TRUE(ReadFile(target_) == site_.content().substr(0, limit));
  }
}

TEST_F(HttpsTransferTest, PortionAnsweringStopEndsTheTransfer) {
  RecordingHooks hooks;
  hooks.goOn = [](const TransferProgress&) { return false; };
  RunHttpsTransfer(TransferRequest{.url = HttpsSite::Url("/file.bin"), .memoryMode = true}, hooks);
  EXPECT_EQ(hooks.end, End::kFinished);
  ASSERT_EQ(hooks.portions.size(), 1u);
  EXPECT_LT(hooks.body.size(), site_.content().size());
}

// Local files the engine must not write through.
struct LocalFileCase {
  const char* name;
  std::function<void(const std::string& target, const std::string& elsewhere)> make;
  ErrorNumber number;
};

void PrintTo(const LocalFileCase& c, std::ostream* out) { *out << c.name; }

class LocalFile : public HttpsTransferTest, public ::testing::WithParamInterface<LocalFileCase> {};

TEST_P(LocalFile, IsRefusedAndNothingElseIsWritten) {
  const std::string elsewhere = local_.File("elsewhere");
  WriteFile(elsewhere, kOldContent);
  std::filesystem::remove(target_);
  GetParam().make(target_, elsewhere);
  const int descriptors = OpenDescriptorCount();
  RecordingHooks hooks = Download(HttpsSite::Url("/file.bin"));
  ReleaseIdleEasyHandles();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(hooks.end, End::kOpenFailed);
  EXPECT_EQ(hooks.number, GetParam().number);
  EXPECT_TRUE(ReadFile(elsewhere) == kOldContent) << "written through the local file";
}

const LocalFileCase kLocalFiles[] = {
    {"SymbolicLink", [](auto& t, auto& e) { std::filesystem::create_symlink(e, t); }, kFileAccess},
    {"FifoWithoutReader", [](auto& t, auto&) { ::mkfifo(t.c_str(), 0600); }, kFileAccess},
    {"Directory", [](auto& t, auto&) { std::filesystem::create_directory(t); }, kFileAccess},
};

INSTANTIATE_TEST_SUITE_P(Https, LocalFile, ::testing::ValuesIn(kLocalFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsTransferTest, FileLockedByAnotherOpenerIsRefused) {
  base::UniqueFd holder(::open(target_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
  RecordingHooks hooks = Download(HttpsSite::Url("/file.bin"));
  EXPECT_EQ(hooks.end, End::kOpenFailed);
  EXPECT_EQ(hooks.number, kPermissionDenied);
  EXPECT_TRUE(ReadFile(target_) == kOldContent) << "the local file was changed";
}

TEST_F(HttpsTransferTest, ConnectProxyFromTheEnvironmentCarriesTheTunnel) {
  ConnectProxy proxy("127.0.0.3", 3128);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  RecordingHooks hooks = Download(HttpsSite::Url("/file.bin"));
  ::unsetenv("https_proxy");
  EXPECT_EQ(hooks.end, End::kFinished);
  EXPECT_TRUE(ReadFile(target_) == site_.content());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.Requests()[0], StartsWith("CONNECT 127.0.0.1:443 HTTP/1.1\r\n"));
}

TEST_F(HttpsTransferTest, ProxyRefusingTheTunnelFails) {
  ConnectProxy proxy("127.0.0.3", 3128, ConnectProxy::Answer::kRefuse);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  RecordingHooks hooks = Download(HttpsSite::Url("/file.bin"));
  ::unsetenv("https_proxy");
  EXPECT_EQ(hooks.end, End::kFailed);
  EXPECT_EQ(hooks.number, kTransferFailed);
  EXPECT_FALSE(hooks.text.empty());
  EXPECT_TRUE(ReadFile(target_) == kOldContent) << "the local file was changed";
  ExpectNothingReachedTheSite();
}

}  // namespace
}  // namespace quenlo::testing
