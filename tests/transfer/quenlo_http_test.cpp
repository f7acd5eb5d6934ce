// The HTTP/1.0 engine's low-speed bound (shortened window), and QuenloDownloadAsync with a URL
// without a scheme, which stays on that engine (http:// goes to libcurl there: see
// tests/https/quenlo_plain_http_test.cpp): the bytes of the old export, the options it refuses,
// the replies it refuses (one without a status line too).
#include <gmock/gmock.h>

#include <filesystem>

#include "support/http_peer.h"
#include "support/quenlo_job_recorder.h"
#include "support/recording_hooks.h"
#include "support/temp_dir.h"
#include "transfer/http10/transfer.h"
#include "transfer/include/Quenlo.h"

namespace quenlo::testing {
namespace {

using ::testing::StartsWith;

// Bytes keep arriving here, so no single read has to go without data for long; it is the low-speed
// bound that ends the transfer, with the same number as a read time-out.
TEST(Http10Bounds, ADripFailsWithTheReadTimeout) {
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n")
                     .SendBlocks(std::string(100, 'd'), 1, 200)});
  TempDir local;
  TransferRequest request{
      .host = peer.address(), .path = "/drip", .localFile = local.File("target")};
  // The whole body is 100 bytes, fewer than the 1024 set here, so the bound cannot be met however
  // the blocks are spread over the two seconds.
  request.lowSpeed = {std::chrono::seconds(2), 1024};
  testing::RecordingHooks hooks;
  RunTransfer(request, hooks);
  EXPECT_EQ(hooks.end, testing::RecordingHooks::End::kFailed);
  EXPECT_EQ(hooks.number, kTimedOut);
}

// Both downloads ask the same peer for the same path, the first through the job and the second
// through HTTPDownload. The single script answers both connections, and the two recorded requests
// must then be equal byte for byte.
TEST(QuenloHttp, WithoutOptionsSendsTheBytesOfTheOldExport) {
  const std::string reply = PeerScript::Reply({"HTTP/1.0 200 OK", "Content-Length: 4"}, "body");
  HttpPeer peer({PeerScript().AwaitRequest().Send(reply).Close()});
  TempDir local;
  const std::string url = peer.address() + "/f.bin";
  QuenloJobRecord job = RunQuenloJob(url, local.File("new"));
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(ReadFile(local.File("new")), "body");
  // The last progress report equals the full body length, 4.
  EXPECT_EQ(job.receiveds.back(), 4);
  EXPECT_EQ(job.lines, (std::vector<std::string>{"GET /f.bin HTTP/1.0", "HTTP/1.0 200 OK"}));
  int32_t handle = HTTPDownload(url.c_str(), local.File("old").c_str(), "", "");
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(peer.Received(0), peer.Received(1));
}

TEST(QuenloHttp, RefusalsEndWithTheirText) {
  QuenloOptions proxy = NoOptions();
  proxy.proxy = "http://127.0.0.1:3128";
  QuenloOptions resume = NoOptions();
  resume.resumeFrom = 10;
  QuenloOptions maxBytes = NoOptions();
  maxBytes.maxBytes = 5000;
  // The cancel option holds the address of this word and the cases copy that pointer, so it must
  // outlive them all.
  int32_t word = 0;
  QuenloOptions cancel = NoOptions();
  cancel.cancel = &word;
  // Twice the maxBytes of 5000, so that case has to stop on a body the server would have sent in
  // full.
  const std::string large =
      PeerScript::Reply({"HTTP/1.0 200 OK", "Content-Length: 10000"}, std::string(10000, 'b'));
  struct Case {
    const char* name;
    std::string reply;  // "": the peer closes without a word
    QuenloOptions options;
    const char* error;
    bool connects;
    // 0 means that the word is never set.
    size_t cancelAt = 0;  // the progress report that sets the cancel word
  };
  const Case cases[] = {
      {"proxy", "", proxy, "Invalid option: proxy is not supported for http://", false},
      {"resume", "", resume, "Invalid option: resumeFrom is not supported for http://", false},
      {"gzip", PeerScript::Reply({"HTTP/1.0 200 OK", "Content-Encoding: gzip"}, "zz"), NoOptions(),
       "unexpected Content-Encoding: gzip", true},
      {"status", PeerScript::Reply({"HTTP/1.0 404 Not Found"}, "none"), NoOptions(), "HTTP 404",
       true},
      {"no reply", "", NoOptions(), "the server closed the connection without a reply", true},
      {"maxBytes", large, maxBytes, "the body is larger than maxBytes (5000)", true},
      {"cancel word", large, cancel, "Transfer cancelled", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer({PeerScript().AwaitRequest().Send(c.reply).Close()});
    TempDir local;
    // A word left set by an earlier case would cancel the next one that uses it.
    word = 0;
    QuenloJobRecord job =
        RunQuenloJobCancelledAt(peer.address() + "/f", local.File("target"), c.options, c.cancelAt);
    // A refusal, failure or cancellation must be reported once, and not followed by a second end.
    EXPECT_EQ(job.ends, 1);
    if (c.cancelAt != 0) {
      EXPECT_EQ(job.receiveds.size(), c.cancelAt);  // no block after the one that set it
    }
    EXPECT_EQ(job.error, c.error);
    // No file may remain, even where part of the body had already come in, as with maxBytes and
    // the cancel word.
    EXPECT_FALSE(std::filesystem::exists(local.File("target")));
    // The unsupported options are refused before any connection is made; the other cases need the
    // server's reply, or its close, to fail.
    EXPECT_EQ(peer.connections(), c.connects ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quenlo::testing
