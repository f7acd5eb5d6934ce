// Connections and TLS sessions kept between the https engine's transfers, against TLS nginx: which
// requests share a connection, which never do, and that many threads at once use them safely.
#include <gmock/gmock.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "https/connection_reuse.h"
#include "https/https_transfer.h"
#include "recording_policy.h"
#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"

namespace quenlo::testing {
namespace {

// nginx's serial number of the connection a logged request came on.
struct LoggedConnection {
  std::string serial;
};

LoggedConnection ConnectionOf(const std::string& line) {
  std::istringstream fields(line);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  if (words.size() < 2) return {};
  return {words[words.size() - 2]};
}

class ConnectionReuse : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseIdleEasyHandles(); }
  void TearDown() override { ReleaseIdleEasyHandles(); }

  HttpsSite site;
  TempDir local;
};

// A download through the engine to a file in local; true when it finished.
bool Download(const std::string& url, const std::string& target, const HttpsOptions& options = {},
              const std::string& user = {}, const std::string& password = {}) {
  HttpsRequest request{url, target, user, password};
  request.options = options;
  RecordingPolicy policy;
  RunHttpsTransfer(request, policy);
  return policy.end == RecordingPolicy::End::kFinished;
}

struct ReuseCase {
  const char* name;
  std::string path;
  const char* user;
  bool with_ca_file;  // the trusted authority's certificate named as the CA file
  size_t requests;    // logged for the look and the download (a challenge answered is two)
  bool shares;        // the download's last request comes on the look's first one's connection
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class SecondRequest : public ConnectionReuse, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(SecondRequest, SharesTheConnectionOnlyWithoutOptionsOfItsOwn) {
  const ReuseCase& c = GetParam();
  HttpsOptions options;
  if (c.with_ca_file) options.ca_file = TestAuthority::Trusted().folder() + "/ca.pem";
  const std::string url = HttpsSite::Url(c.path);
  const std::string password = *c.user != '\0' ? "secret" : "";
  HttpsFileInfo look = HttpsRemoteFileInfo(url, c.user, password, options);
  ASSERT_EQ(look.number, 0) << look.text;
  ASSERT_TRUE(Download(url, local.File("target"), options, c.user, password));
  std::vector<std::string> requests = site.Requests(c.requests);
  ASSERT_EQ(requests.size(), c.requests);
  EXPECT_EQ(ConnectionOf(requests.front()).serial == ConnectionOf(requests.back()).serial, c.shares)
      << requests.front() << "\n" << requests.back();
}

const ReuseCase kReuseCases[] = {
    {"Plain", "/file.bin", "", false, 2, true},
    {"CaFileOfItsOwn", "/file.bin", "", true, 2, false},
    {"Credentials", "/auth/file.bin", "alice", false, 4, false},
};

INSTANTIATE_TEST_SUITE_P(Https, SecondRequest, ::testing::ValuesIn(kReuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionReuse, ReleasedConnectionsCloseAndTheNextRequestOpensANewOne) {
  const int descriptors = OpenDescriptorCount();
  ASSERT_EQ(HttpsRemoteFileInfo(HttpsSite::Url("/file.bin"), "", "").number, 0);
  EXPECT_EQ(IdleEasyHandleCount(), 1u);
  ReleaseIdleEasyHandles();
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a released connection stayed open";
  ASSERT_EQ(HttpsRemoteFileInfo(HttpsSite::Url("/file.bin"), "", "").number, 0);
  std::vector<std::string> requests = site.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(ConnectionOf(requests[0]).serial, ConnectionOf(requests[1]).serial);
}

// More threads than idle handles kept, each looking several times, as a server checking many
// targets of one host does.
TEST_F(ConnectionReuse, ThreadsAtOnceUseAtMostOneConnectionEachAndKeepABoundedPool) {
  constexpr int kThreads = 12;
  constexpr int kLooksEach = 4;
  const int descriptors = OpenDescriptorCount();
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&failures, t] {
        for (int i = 0; i < kLooksEach; ++i)
          if (HttpsRemoteFileInfo(HttpsSite::Url("/file.bin"), "", "").number != 0) ++failures[t];
      });
  }
  EXPECT_THAT(failures, ::testing::Each(0));
  EXPECT_LE(IdleEasyHandleCount(), kIdleHandleLimit);
  std::vector<std::string> requests = site.Requests(kThreads * kLooksEach);
  ASSERT_EQ(requests.size(), size_t{kThreads * kLooksEach});
  std::set<std::string> connections;
  for (const std::string& line : requests) connections.insert(ConnectionOf(line).serial);
  // A handle, and so its connection, serves one thread at a time.
  EXPECT_LE(connections.size(), size_t{kThreads});
  ReleaseIdleEasyHandles();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace quenlo::testing
