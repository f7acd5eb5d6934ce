// HTTPRemoteFileInfoAuth: a size for a usable reply (200, whole header in the first block), and
// for every failure a negative number with the reason in words, against scripted replies and
// failures; a Basic challenge answered as HTTPDownload answers it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {
namespace {

using testing::HttpPeer;
using testing::PeerScript;

constexpr const char* kDate = "Tue, 15 Nov 1994 08:12:31 GMT";
// There is neither a Content-Length nor a Connection header, so nothing in the reply announces a
// close and the answer goes out on the same connection.
const std::string kChallenge =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n\r\nlogin page";
const std::string kAuthorization = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret
// Here kOk is the text of a whole reply, not an error number. It announces 1500 bytes but carries
// only 17, so a result of 1500 can only come from the header.
const std::string kOk =
    "HTTP/1.0 200 OK\r\nContent-Length: 1500\r\nLast-Modified: " + std::string(kDate) +
    "\r\n\r\nstart of the body";

// The caller's reference, holding "caller's text" until the export replaces it.
class Reference {
 public:
  // The 13 is the byte length of the text, which is stored with the string and not found by a
  // terminator.
  Reference() : value_(SysAllocStringByteLen("caller's text", 13)) {}
  // Frees whichever string is held at the end, the first one or the one the export put in its
  // place.
  ~Reference() { SysFreeString(value_); }
  // Hands out the address of the pointer, so that the export can swap the string itself.
  HostString* Get() { return &value_; }
  std::string Text() const { return std::string(value_, SysStringByteLen(value_)); }

 private:
  HostString value_;
};

// Sends the reply only after the request has come in, then closes, which makes it the script of
// one complete connection.
PeerScript Answer(const std::string& reply) {
  return PeerScript().AwaitRequest().Send(reply).Close();
}

struct CheckCase {
  const char* name;
  // One script for each connection, in the order in which they are accepted.
  std::vector<PeerScript> scripts;
  // The size from the header, with 0 when the reply gives none, or a negative number for a
  // failure.
  int32_t result;
  std::string text;  // the reference afterwards
  size_t connections = 1;
};
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class RemoteCheckReplies : public ::testing::TestWithParam<CheckCase> {};

// Credentials are passed in every case, yet the first request has to end right after its Host
// line, which the blank line in the expected text proves. The path also shows the lowering:
// "/Dir/File.EXE" is requested as "/dir/file.exe".
TEST_P(RemoteCheckReplies, ResultAndText) {
  const CheckCase& c = GetParam();
  HttpPeer peer(c.scripts);
  Reference reference;
  EXPECT_EQ(
      HTTPRemoteFileInfoAuth(peer.Url("/Dir/File.EXE").c_str(), "user", "secret", reference.Get()),
      c.result);
  EXPECT_EQ(reference.Text(), c.text);
  // Waiting for the scripts to finish comes before the count, so that a connection still in
  // progress is not missed.
  EXPECT_TRUE(peer.WaitForFinished(c.connections));
  EXPECT_EQ(peer.connections(), c.connections);
  // The request of a download, lowered; credentials only in answer to a challenge.
  EXPECT_TRUE(
      peer.Received(0).starts_with("GET /dir/file.exe HTTP/1.0\r\nUser-Agent: Mozilla/4.01 [en] "
                                   "[Linux]\r\nHost: " +
                                   peer.address() + "\r\n\r\n"));
}

// A reply that cannot be used gives -106, whatever the cause; the text tells the causes apart. For
// a status other than 200 it is the status line, unless that line repeats the password or its
// encoded form, when a fixed sentence takes its place. A challenge is answered once: on the same
// connection, or on a new one if the reply said Connection: close. A second 401 is final, and so
// is a connection that closes without having announced it. A reset gives -57 instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, RemoteCheckReplies,
    ::testing::Values(
        CheckCase{"SizeAndDate", {Answer(kOk)}, 1500, kDate},
        CheckCase{"NoLastModifiedKeepsTheReference",
                  {Answer("HTTP/1.1 200 OK\r\nContent-Length: 77\r\n\r\nbody")},
                  77,
                  "caller's text"},
        CheckCase{"NoSize",
                  {Answer("HTTP/1.1 200 OK\r\nLast-Modified: " + std::string(kDate) + "\r\n\r\n")},
                  0,
                  kDate},
        CheckCase{"NotFound",
                  {Answer("HTTP/1.0 404 Not Found\r\nContent-Length: 512\r\n\r\n<html>")},
                  -106,
                  "HTTP/1.0 404 Not Found"},
        CheckCase{"ARedirectWithLastModified",
                  {Answer("HTTP/1.1 301 Moved Permanently\r\nLast-Modified: " + std::string(kDate) +
                          "\r\nLocation: /elsewhere\r\n\r\n")},
                  -106,
                  "HTTP/1.1 301 Moved Permanently"},
        CheckCase{"AServerErrorPage",
                  {Answer("HTTP/1.1 500 Internal Server Error\r\n\r\noops")},
                  -106,
                  "HTTP/1.1 500 Internal Server Error"},
        CheckCase{"HeaderThatDoesNotEndInTheFirstBlock",
                  {PeerScript()
                       .AwaitRequest()
                       .Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n")
                       .Pause(200)
                       .Send("Last-Modified: " + std::string(kDate) + "\r\n\r\nbody")
                       .Close()},
                  -106,
                  "the reply header did not end in its first block"},
        CheckCase{"ClosedWithoutAReply",
                  {PeerScript().AwaitRequest().Close()},
                  -106,
                  "the server closed the connection without a reply"},
        CheckCase{"NotHttp",
                  {Answer("<html>hello</html>")},
                  -106,
                  "the reply does not begin with an HTTP status line"},
        CheckCase{"AStatusLineThatRepeatsThePassword",
                  {Answer("HTTP/1.0 403 secret\r\n\r\n")},
                  -106,
                  "a reply whose status line repeats the credentials"},
        CheckCase{"AStatusLineThatRepeatsTheEncodedCredentials",
                  {Answer("HTTP/1.0 403 dXNlcjpzZWNyZXQ=\r\n\r\n")},
                  -106,
                  "a reply whose status line repeats the credentials"},
        CheckCase{"ChallengeAnsweredOnTheSameConnection",
                  {PeerScript()
                       .AwaitRequest()
                       .Send(kChallenge)
                       .AwaitText(kAuthorization)
                       .Send(kOk)
                       .Close()},
                  1500,
                  kDate},
        CheckCase{
            "ChallengeThatClosesAnsweredOnANewConnection",
            {Answer("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nWWW-Authenticate: Basic "
                    "realm=\"UempxItueh\"\r\n\r\n"),
             PeerScript().AwaitText(kAuthorization + "\r\n").Send(kOk).Close()},
            1500,
            kDate,
            2},
        CheckCase{"AChallengeAgainIsUnusable",
                  {PeerScript()
                       .AwaitRequest()
                       .Send(kChallenge)
                       .AwaitText(kAuthorization)
                       .Send(kChallenge)
                       .Close()},
                  -106,
                  "HTTP/1.0 401 Unauthorized"},
        CheckCase{"ChallengeThenClosedWithoutAnswer",
                  {Answer(kChallenge)},
                  -106,
                  "the server closed the connection without a reply"},
        CheckCase{"AReset",
                  {PeerScript().AwaitRequest().Reset()},
                  -57,
                  "the connection failed (network failure)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is received in these cases, so the number tells only how far the attempt came: -101 when
// the name does not resolve, -102 when the address refuses the connection.
TEST(RemoteCheck, FailuresBeforeAnyReply) {
  struct Case {
    const char* name;
    std::string url;
    int32_t result;
    std::string text;
  } cases[] = {
      {"no listener", "http://" + testing::RandomLoopbackAddress() + "/f", -102,
       "connection refused"},
      {"no such host", "http://no-such-host.invalid/f", -101, "the host name does not resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reference for each case, so a text left by the previous one cannot satisfy the check.
    Reference reference;
    EXPECT_EQ(HTTPRemoteFileInfoAuth(c.url.c_str(), "user", "secret", reference.Get()), c.result);
    EXPECT_EQ(reference.Text(), c.text);
  }
}

// The peer takes the request and then says nothing. Nothing here shortens the time-out, so the
// test runs for the full 15 seconds.
TEST(RemoteCheck, ASilentServerIs24) {
  HttpPeer peer({PeerScript().AwaitRequest().Stall()});
  Reference reference;
  EXPECT_EQ(HTTPRemoteFileInfoAuth(peer.Url("/f").c_str(), "", "", reference.Get()), -24);
  EXPECT_EQ(reference.Text(), "no reply within 15 seconds");
}

// The reference is optional: without one the size and the failure number are returned as usual and
// only the text is lost. Null credentials are accepted as well, both for a download check that
// succeeds and for one that fails.
TEST(RemoteCheck, NullTextsAndANullReference) {
  HttpPeer peer({Answer(kOk)});
  EXPECT_EQ(HTTPRemoteFileInfoAuth(peer.Url("/f").c_str(), nullptr, nullptr, nullptr), 1500);
  EXPECT_EQ(HTTPRemoteFileInfoAuth("http://no-such-host.invalid/f", nullptr, nullptr, nullptr),
            -101);
}

}  // namespace
}  // namespace quenlo
