// RunHttpsTransfer when the body stalls or breaks off: the TLS site relays, unbuffered, what a
// scripted plain HTTP peer behind it sends.
#include <gmock/gmock.h>

#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/recording_hooks.h"
#include "support/temp_dir.h"
#include "transfer/https/https_transfer.h"

namespace quenlo::testing {
namespace {

using ::testing::StartsWith;
using End = RecordingHooks::End;

constexpr size_t kSent = 1000;  // of the 100000 bytes the reply announces

PeerScript PartOfTheBody() {
  return PeerScript().AwaitRequest().Send(
      PeerScript::Reply({"HTTP/1.1 200 OK", "Content-Length: 100000"}, std::string(kSent, 'b')));
}

class Upstream : public ::testing::Test {
 protected:
  void Download(RecordingHooks& hooks) {
    RunHttpsTransfer(TransferRequest{.url = HttpsSite::Url("/upstream/file"), .localFile = target_},
                     hooks);
    EXPECT_EQ(hooks.ends, 1);
  }

  TempDir local_;
  const std::string target_ = local_.File("target.bin");
};

// The one slow case: nothing arrives for the whole 15 s of the engine's wait.
TEST_F(Upstream, StalledBodyTimesOut) {
  HttpPeer peer({PartOfTheBody().Stall()});
  HttpsSite site(peer.address());
  RecordingHooks hooks;
  Download(hooks);
  EXPECT_EQ(hooks.end, End::kFailed);
  EXPECT_EQ(hooks.number, kTransferTimedOut);
  EXPECT_THAT(hooks.text, StartsWith("Timeout"));
  ASSERT_FALSE(hooks.portions.empty());
  EXPECT_EQ(hooks.portions.back().received, static_cast<int32_t>(kSent));
}

TEST_F(Upstream, StopIsSeenWhileTheBodyStalls) {
  HttpPeer peer({PartOfTheBody().Stall()});
  HttpsSite site(peer.address());
  RecordingHooks hooks;
  // Portion() never says stop: only the polled StopRequested() can end the stalled transfer
  // before the 15 s wait would.
  hooks.stop = [&hooks] {
    return !hooks.portions.empty() && hooks.portions.back().received == kSent;
  };
  Download(hooks);
  EXPECT_EQ(hooks.end, End::kFinished);
  EXPECT_EQ(ReadFile(target_), std::string(kSent, 'b'));
}

TEST_F(Upstream, BodyShorterThanItsLengthFails) {
  HttpPeer peer({PartOfTheBody().Close()});
  HttpsSite site(peer.address());
  RecordingHooks hooks;
  Download(hooks);
  EXPECT_EQ(hooks.end, End::kFailed);
  EXPECT_EQ(hooks.number, kTransferFailed);
  EXPECT_FALSE(hooks.text.empty());
}

}  // namespace
}  // namespace quenlo::testing
