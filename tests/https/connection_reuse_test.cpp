// Connections and TLS sessions kept between the https engine's transfers, against TLS nginx: which
// requests share a connection, which never do, and that many threads at once use them safely.
#include "transfer/https/connection_reuse.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/recording_hooks.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"
#include "transfer/https/https_remote_look.h"
#include "transfer/https/https_transfer.h"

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

  HttpsSite site_;
  TempDir local_;
};

// A download through the engine to a file in local; true when it finished.
bool Download(const std::string& url, const std::string& target,
              const TransferOptions& options = {}, const std::string& user = {},
              const std::string& password = {}) {
  TransferRequest request{.url = url, .localFile = target, .user = user, .password = password};
  request.options = options;
  RecordingHooks hooks;
  RunHttpsTransfer(request, hooks);
  return hooks.end == RecordingHooks::End::kFinished;
}

struct ReuseCase {
  const char* name;
  std::string path;
  const char* user;
  bool withCaFile;  // the trusted authority's certificate named as the CA file
  size_t requests;  // logged for the look and the download (a challenge answered is two)
  bool shares;      // the download's last request comes on the look's first one's connection
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class SecondRequest : public ConnectionReuse, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(SecondRequest, SharesTheConnectionOnlyWithoutOptionsOfItsOwn) {
  const ReuseCase& c = GetParam();
  TransferOptions options;
  if (c.withCaFile) options.caFile = TestAuthority::Trusted().folder() + "/ca.pem";
  const std::string url = HttpsSite::Url(c.path);
  const std::string password = *c.user != '\0' ? "secret" : "";
  HttpsFileInfo look = HttpsRemoteFileInfo(url, c.user, password, options);
  ASSERT_EQ(look.number, 0) << look.text;
  ASSERT_TRUE(Download(url, local_.File("target"), options, c.user, password));
  std::vector<std::string> requests = site_.Requests(c.requests);
  ASSERT_EQ(requests.size(), c.requests);
  EXPECT_EQ(ConnectionOf(requests.front()).serial == ConnectionOf(requests.back()).serial, c.shares)
      << requests.front() << "\n"
      << requests.back();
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
  std::vector<std::string> requests = site_.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(ConnectionOf(requests[0]).serial, ConnectionOf(requests[1]).serial);
}

// Threads at once, each looking several times, as a server checking many targets of one host
// does: the pool keeps no more handles than ran at once.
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
  EXPECT_LE(IdleEasyHandleCount(), size_t{kThreads});
  std::vector<std::string> requests = site_.Requests(kThreads * kLooksEach);
  ASSERT_EQ(requests.size(), size_t{kThreads * kLooksEach});
  std::set<std::string> connections;
  for (const std::string& line : requests) connections.insert(ConnectionOf(line).serial);
  // A handle, and so its connection, serves one thread at a time.
  EXPECT_LE(connections.size(), size_t{kThreads});
  ReleaseIdleEasyHandles();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// The pool keeps every handle given back up to its bound: as many as were in use at once, so a
// burst of parallel transfers finds a connection each next time, and never more than the bound.
TEST(HandlePool, KeepsAsManyAsWereInUseAtOnceUpToItsBound) {
  for (size_t inUse : {size_t{12}, kIdleHandleLimit + 3}) {
    ReleaseIdleEasyHandles();
    std::vector<CURL*> handles;
    for (size_t i = 0; i < inUse; ++i) handles.push_back(TakeEasyHandle(true));
    ASSERT_THAT(handles, ::testing::Not(::testing::Contains(nullptr)));
    for (CURL* easy : handles) GiveBackEasyHandle(easy);
    EXPECT_EQ(IdleEasyHandleCount(), std::min(inUse, kIdleHandleLimit)) << inUse << " in use";
    // A handle of its own (a proxy, a CA file, credentials) is never kept.
    GiveBackEasyHandle(TakeEasyHandle(false));
    EXPECT_EQ(IdleEasyHandleCount(), std::min(inUse, kIdleHandleLimit));
  }
  EXPECT_EQ(ReleaseIdleEasyHandles(), kIdleHandleLimit);
  EXPECT_EQ(IdleEasyHandleCount(), 0u);
}

}  // namespace
}  // namespace quenlo::testing
