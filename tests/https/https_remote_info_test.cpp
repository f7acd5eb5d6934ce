// HttpsRemoteFileInfo against the TLS site: HEAD, the first-byte fallback, and failures.
#include <gmock/gmock.h>

#include "support/https_site.h"
#include "transfer/https/https_remote_look.h"

namespace quenlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

class RemoteInfo : public ::testing::Test {
 protected:
  HttpsSite site_;
};

TEST_F(RemoteInfo, HeadGivesSizeAndLastModifiedAsSent) {
  HttpsFileInfo info = HttpsRemoteFileInfo(HttpsSite::Url("/file.bin"), "", "");
  EXPECT_EQ(info.number, 0);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.size, static_cast<int64_t>(site_.content().size()));
  EXPECT_THAT(info.lastModified, Optional(std::string(HttpsSite::kLastModified)));
  std::vector<std::string> requests = site_.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], HasSubstr(" HEAD /file.bin 200 "));
}

// The body bytes nginx logged for a request line: its bytes_sent field.
long BytesSent(const std::string& line) {
  std::istringstream fields(line);
  std::string address, method, uri, status;
  long bytes = -1;
  fields >> address >> method >> uri >> status >> bytes;
  return bytes;
}

TEST_F(RemoteInfo, HeadRefusedFallsBackToTheFirstByte) {
  HttpsFileInfo info = HttpsRemoteFileInfo(HttpsSite::Url("/no-head/file.bin"), "", "");
  EXPECT_EQ(info.number, 0);
  EXPECT_EQ(info.status, 206);
  EXPECT_EQ(info.size, static_cast<int64_t>(site_.content().size()));
  EXPECT_THAT(info.lastModified, Optional(std::string(HttpsSite::kLastModified)));
  std::vector<std::string> requests = site_.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr(" HEAD /no-head/file.bin 405 "));
  EXPECT_THAT(requests[1], HasSubstr(" GET /no-head/file.bin 206 "));
  EXPECT_LT(BytesSent(requests[1]), 1024);  // the check costs the server under 1 KiB
}

TEST_F(RemoteInfo, HeadRefusedOnAnEmptyFileGivesSizeZero) {
  HttpsFileInfo info = HttpsRemoteFileInfo(HttpsSite::Url("/no-head/empty.bin"), "", "");
  EXPECT_EQ(info.number, 0);
  EXPECT_EQ(info.size, 0);
}

TEST_F(RemoteInfo, CredentialsAreAnsweredAsForADownload) {
  HttpsFileInfo info = HttpsRemoteFileInfo(HttpsSite::Url("/auth/file.bin"), "alice", "secret");
  EXPECT_EQ(info.number, 0);
  EXPECT_EQ(info.size, static_cast<int64_t>(site_.content().size()));
}

struct FailedInfo {
  const char* name;
  std::string url;
  std::string password;
  int32_t number;
  const char* text;
  long status;
};

void PrintTo(const FailedInfo& c, std::ostream* out) { *out << c.name; }

class FailedInfoTest : public RemoteInfo, public ::testing::WithParamInterface<FailedInfo> {};

TEST_P(FailedInfoTest, SaysWhy) {
  const FailedInfo& c = GetParam();
  HttpsFileInfo info = HttpsRemoteFileInfo(c.url, c.password.empty() ? "" : "alice", c.password);
  EXPECT_EQ(info.number, c.number);
  EXPECT_THAT(info.text, StartsWith(c.text));
  EXPECT_EQ(info.status, c.status);
}

const FailedInfo kFailures[] = {
    {"NotFound", HttpsSite::Url("/absent"), "", kHttpStatus, "HTTP 404", 404},
    {"WrongPassword", HttpsSite::Url("/auth/file.bin"), "wrong", kHttpStatus, "HTTP 401", 401},
    {"UntrustedAuthority", "https://127.0.0.1:8445/file.bin", "", kTlsFailed, "TLS: ", 0},
    {"WrongName", "https://127.0.0.1:8444/file.bin", "", kTlsFailed, "TLS: ", 0},
    {"RedirectToHttp", HttpsSite::Url("/to-http"), "", kRedirectRefused, "Redirect: ", 0},
    {"Ftp", "ftp://127.0.0.1/file.bin", "", kHostNotResolved, "Invalid URL", 0},
    {"UserInUrl", "https://alice:secret@127.0.0.1/file.bin", "", kHostNotResolved, "Invalid URL",
     0},
    {"NoConnection", "https://127.0.0.1:1/file.bin", "", kConnectFailed, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Https, FailedInfoTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlo::testing
