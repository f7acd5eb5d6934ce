// The reply loop that every variant shares (RunTransfer), seen through a policy that records each
// hook call: which hooks run, in which order, with which counts, over scripted replies. The
// variants' own tests then only show how they turn these hooks into reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "support/file_size_limit.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/web_server.h"
#include "transfer/http10/http_format.h"
#include "transfer/http10/net.h"
#include "transfer/http10/transfer.h"

namespace quenlo {
namespace {

using ::testing::ElementsAreArray;
using testing::FileSizeLimit;
using testing::HttpPeer;
using testing::PeerScript;

// Records every hook as a line: "Portion expected/received +length", "Failed number after
// received", "Finished expected/received", and the early failures by name.
class RecordingPolicy final : public TransferHooks {
 public:
  explicit RecordingPolicy(int stopAtPortion) : stopAtPortion_(stopAtPortion) {}

  void ConnectFailed(int32_t, std::string_view) override { calls.push_back("ConnectFailed"); }
  void DeleteFailed(ErrorNumber number) override {
    calls.push_back("DeleteFailed " + std::to_string(number));
  }
  void OpenFailed(ErrorNumber number) override {
    calls.push_back("OpenFailed " + std::to_string(number));
  }
  bool Portion(const TransferProgress& progress, size_t length) override {
    calls.push_back("Portion " + Counts(progress) + " +" + std::to_string(length));
    return ++portions_ != stopAtPortion_;
  }
  void Failed(int32_t number, std::string_view, const TransferProgress& progress) override {
    calls.push_back("Failed " + std::to_string(number) + " after " +
                    std::to_string(progress.received));
    body = progress.body;
  }
  void Finished(TransferProgress& progress) override {
    calls.push_back("Finished " + Counts(progress));
    body = progress.body;
  }

  std::vector<std::string> calls;
  std::string body;  // memory mode: what the last hook saw collected

 private:
  static std::string Counts(const TransferProgress& progress) {
    return std::to_string(progress.expectedLength) + "/" + std::to_string(progress.received);
  }
  int stopAtPortion_;
  int portions_ = 0;
};

std::string Header(const std::string& length) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
}

const std::string kChallenge =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n"
    "Content-Length: 12\r\n\r\nunauthorized";
const std::string kAuthorization = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret

struct LoopCase {
  const char* name;
  PeerScript script;
  std::vector<std::string> calls;
  std::string content;    // the body collected, or the local file written, when the loop ended
  int stopAtPortion = 0;  // the policy asks to stop in this portion (1-based); 0 never
};

const LoopCase kCases[] = {
    // The challenge block is answered on the same connection and dropped: no hook sees it, and
    // its Content-Length does not count once the real header has its own.
    {"Challenge",
     PeerScript()
         .AwaitRequest()
         .Send(kChallenge)
         .AwaitText(kAuthorization)
         .Send(Header("5") + "hello")
         .Close(),
     {"Portion 5/5 +5", "Portion 5/5 +0", "Finished 5/5"},
     "hello"},
    // A server that keeps the connection open without sending: the time-out ends it as a
    // failure, with what came kept.
    {"Stall",
     PeerScript().AwaitRequest().Send(Header("6") + "sixsix").Stall(),
     {"Portion 6/6 +6", "Failed 24 after 6"},
     "sixsix"},
    {"Reset",
     PeerScript().AwaitRequest().Send(Header("5") + "12").Pause(100).Reset(),
     {"Portion 5/2 +2", "Failed 57 after 2"},
     "12"},
    // A header block in a write of its own is an empty portion, not the end: the body follows.
    {"HeaderOnlyFirstBlock",
     PeerScript().AwaitRequest().Send(Header("5")).Pause(200).Send("12345").Close(),
     {"Portion 5/0 +0", "Portion 5/5 +5", "Portion 5/5 +0", "Finished 5/5"},
     "12345"},
    {"HeaderOnlyThenClose",
     PeerScript().AwaitRequest().Send(Header("5")).Pause(100).Close(),
     {"Portion 5/0 +0", "Portion 5/0 +0", "Finished 5/0"},
     ""},
    // Nothing at all: the end of the stream is the one, empty, portion.
    {"EmptyReply", PeerScript().AwaitRequest().Close(), {"Portion 0/0 +0", "Finished 0/0"}, ""},
    // The policy's false stops reading at once; what came so far stays.
    {"PolicyStops",
     PeerScript().AwaitRequest().Send(Header("10") + "12345").Pause(200).Send("67890").Close(),
     {"Portion 10/5 +5", "Finished 10/5"},
     "12345",
     1},
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class ReplyLoop : public ::testing::TestWithParam<std::tuple<LoopCase, bool>> {
 protected:
  testing::TempDir dir_;
};

TEST_P(ReplyLoop, HookCallsInOrder) {
  const auto& [c, memory_mode] = GetParam();
  HttpPeer peer({c.script});
  std::string localFile = memory_mode ? "" : dir_.File("local.bin");
  TransferRequest request{.host = peer.address(),
                          .path = "/f",
                          .localFile = localFile,
                          .user = "user",
                          .password = "secret",
                          .memoryMode = memory_mode};
  RecordingPolicy policy(c.stopAtPortion);
  RunTransfer(request, policy);
  EXPECT_THAT(policy.calls, ElementsAreArray(c.calls));
  EXPECT_EQ(memory_mode ? policy.body : testing::ReadFile(localFile), c.content);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyLoop,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "InMemory" : "ToFile");
                         });

// Three blocks' worth of body in one send, the file taking 5000 bytes: the write fails in the
// second block, so the first block is reported and the loop ends in the second with Failed, the
// file holding what it took, however the blocks arrive and are written.
TEST(ReplyLoopWrite, AFailedWriteEndsTheLoopInTheBlockItFailedIn) {
  testing::TempDir dir;
  const std::string header = Header("12000");
  const std::string body(12000, 'b');
  HttpPeer peer({PeerScript().AwaitRequest().Send(header + body).Pause(100).Close()});
  const std::string localFile = dir.File("local.bin");
  RecordingPolicy policy(0);
  {
    FileSizeLimit limit(5000);
    RunTransfer({.host = peer.address(), .path = "/f", .localFile = localFile}, policy);
  }
  const std::string first = std::to_string(4096 - header.size());
  EXPECT_THAT(policy.calls, ElementsAreArray({"Portion 12000/" + first + " +" + first,
                                              "Failed 75 after " + first}));
  EXPECT_EQ(testing::ReadFile(localFile), body.substr(0, 5000));
}

// The ways out before the request: each ends with its own hook and nothing after it.
TEST(ReplyLoopEarly, EachEarlyFailureHasItsOwnHookAndTheOldFileStays) {
  testing::TempDir dir;
  std::string oldFile = dir.File("old.bin");
  HttpPeer peer({PeerScript().Close()});
  struct Case {
    const char* name;
    std::string host;
    std::string localFile;
    bool readOnly;
    std::string call;
  } cases[] = {
      {"refused", testing::RandomLoopbackAddress(), oldFile, false, "ConnectFailed"},
      {"read-only old file", peer.address(), oldFile, true, "DeleteFailed 70"},
      {"no folder", peer.address(), dir.File("missing/x.bin"), false, "OpenFailed 76"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(oldFile, "old");
    ::chmod(oldFile.c_str(), c.readOnly ? 0444 : 0644);
    RecordingPolicy policy(0);
    RunTransfer({.host = c.host, .path = "/f", .localFile = c.localFile}, policy);
    EXPECT_THAT(policy.calls, ElementsAreArray({c.call}));
    EXPECT_EQ(testing::ReadFile(oldFile), "old");
    ::chmod(oldFile.c_str(), 0644);
  }
}

// The ways a challenge is answered, on a connection whose first block was the challenge: the
// bytes each connection received. The answer goes on the same connection unless the server said
// it closes, or sending it fails because the server has gone (here it has reset the connection
// before the answer is sent).
TEST(AnswerChallenge, SameConnectionOrOnceMoreOnANewOne) {
  const std::string closing =
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
      "WWW-Authenticate: Basic realm=\"UempxItueh\"\r\n\r\n";
  struct Case {
    const char* name;
    PeerScript first;
    bool serverCloses;
    bool goneBeforeTheAnswer;
    size_t connections;
  } cases[] = {
      {"stays", PeerScript().AwaitRequest().Send(kChallenge).AwaitText(kAuthorization).Close(),
       false, false, 1},
      {"says it closes", PeerScript().AwaitRequest().Send(closing).Close(), true, false, 2},
      {"has reset", PeerScript().AwaitRequest().Send(kChallenge).Reset(), false, true, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer({c.first, PeerScript().AwaitRequest().Close()});
    const std::string request =
        "GET /f HTTP/1.0\r\nUser-Agent: Mozilla/4.01 [en] [Linux]\r\nHost: " + peer.address() +
        "\r\n";
    TcpConnection connection;
    ASSERT_EQ(TcpOpen(peer.address(), kHttpPort, kTimeoutMs, connection), kOk);
    ASSERT_EQ(SendRequest(connection, peer.address(), "/f"), kOk);
    std::array<char, kBlockSize> block;
    size_t length = 0;
    ASSERT_EQ(TcpReceive(connection, block, length), kOk);
    if (c.goneBeforeTheAnswer) {
      ASSERT_TRUE(peer.WaitForFinished(1));
    }
    EXPECT_EQ(AnswerChallenge(connection, peer.address(), "/f", kAuthorization, c.serverCloses),
              kOk);
    TcpClose(connection);
    ASSERT_TRUE(peer.WaitForFinished(c.connections));
    ASSERT_EQ(peer.connections(), c.connections);
    if (c.connections == 1) {
      EXPECT_EQ(peer.Received(0), request + "\r\n" + kAuthorization);
    } else {
      EXPECT_EQ(peer.Received(0), request + "\r\n");
      EXPECT_EQ(peer.Received(1), request + kAuthorization + "\r\n");
    }
  }
}

}  // namespace
}  // namespace quenlo
