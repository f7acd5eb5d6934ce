// HTTPRemoteFileInfo: the size and the Last-Modified text from the first block of a reply, against
// scripted replies and against real web servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "support/http_peer.h"
#include "support/job_reports.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {
namespace {

using testing::HttpPeer;
using testing::PeerScript;
using testing::TempDir;
using testing::WebServer;

// The tests call HTTPRemoteFileInfo with a URL and the address of a caller's string, then check
// both outputs. The peer's script decides what the call meets: a reply, a split reply, a reset or
// silence. One int32_t carries the size as well as the error numbers, so a result of 24 may be a
// time-out or a file of 24 bytes. The string therefore gets its own check through Reference, which
// must stay untouched wherever no Last-Modified line was read. The last test repeats the check
// against real servers.
constexpr const char* kDate = "Tue, 15 Nov 1994 08:12:31 GMT";

// Holds the caller's reference; "untouched" means it still holds the same string.
class Reference {
 public:
  // value_ must be declared before initial_, because members are initialized in declaration order
  // and initial_ copies the pointer from value_.
  explicit Reference(std::string_view initial)
      : value_(SysAllocStringByteLen(initial.data(), static_cast<uint32_t>(initial.size()))),
        initial_(value_) {}
  // Only value_ is freed, as it is the string the caller owns after the call. initial_ is just a
  // remembered address and must not be read or freed.
  ~Reference() { SysFreeString(value_); }
  HostString* Get() { return &value_; }
  // This compares addresses, not text, so tests that start with an empty string can still tell
  // "not written" from "written as empty".
  bool Untouched() const { return value_ == initial_; }
  // The length comes from the string itself, so a zero byte inside the text would not cut it
  // short.
  std::string Text() const { return std::string(value_, SysStringByteLen(value_)); }

 private:
  HostString value_;
  HostString initial_;
};

struct ReplyCase {
  const char* name;
  std::string reply;  // all the peer sends, in one arrival, before it closes
  // The Content-Length as a number, or 0 when the reply has none.
  int32_t result;
  std::optional<std::string> lastModified;  // nullopt: the reference stays untouched
};

// Ends each line with CRLF. A last element of "" gives the blank line that closes the header:
// {"HTTP/1.0 200 OK", ""} becomes "HTTP/1.0 200 OK\r\n\r\n".
std::string Header(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// GoogleTest finds this by argument type and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class RemoteInfoReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RemoteInfoReplies, SizeAndLastModified) {
  const ReplyCase& c = GetParam();
  HttpPeer peer({PeerScript().AwaitRequest().Send(c.reply).Close()});
  Reference reference("caller's text");
  EXPECT_EQ(HTTPRemoteFileInfo(peer.Url("/Dir/File.EXE").c_str(), reference.Get()), c.result);
  if (c.lastModified) {
    EXPECT_FALSE(reference.Untouched());
    EXPECT_EQ(reference.Text(), *c.lastModified);
  } else {
    EXPECT_TRUE(reference.Untouched());
    EXPECT_EQ(reference.Text(), "caller's text");
  }
  // The request of a download, lowered, with no authorization line.
  EXPECT_EQ(peer.Received(0),
            "GET /dir/file.exe HTTP/1.0\r\nUser-Agent: Mozilla/4.01 [en] [Linux]\r\n"
            "Host: " +
                peer.address() + "\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RemoteInfoReplies,
    ::testing::Values(
        ReplyCase{"SizeAndDate",
                  Header({"HTTP/1.0 200 OK", "Content-Length: 1500",
                          std::string("Last-Modified: ") + kDate, ""}) +
                      "start of the body",
                  1500, kDate},
        ReplyCase{"NoLastModifiedKeepsTheReference",
                  Header({"HTTP/1.0 200 OK", "Content-Length: 77", ""}) + "body", 77, std::nullopt},
        ReplyCase{"NeitherValue", Header({"HTTP/1.0 200 OK", ""}) + "body", 0, std::nullopt},
        ReplyCase{"OtherCaseIsNoLastModified",
                  Header({"HTTP/1.0 200 OK", std::string("last-modified: ") + kDate,
                          "Content-Length: 3", ""}),
                  3, std::nullopt},
        ReplyCase{"NoBlankAfterTheColon",
                  Header({"HTTP/1.0 200 OK", std::string("Last-Modified:") + kDate, ""}), 0,
                  std::nullopt},
        ReplyCase{"TwoBlanksKeepTheFirst",
                  Header({"HTTP/1.0 200 OK", std::string("Last-Modified:  ") + kDate, ""}), 0,
                  std::string(" ") + kDate},
        ReplyCase{"LastModifiedOnTheLastHeaderLine",
                  Header({"HTTP/1.0 200 OK", "Content-Length: 10",
                          std::string("Last-Modified: ") + kDate, ""}) +
                      "0123456789",
                  10, kDate},
        ReplyCase{"HeaderCutOffInsideTheValueStoresAnEmptyText",
                  "HTTP/1.0 200 OK\r\nContent-Length: 12\r\nLast-Modified: Tue, 15 No", 12,
                  std::string()},
        ReplyCase{"ErrorPageIsReadTheSame",
                  Header({"HTTP/1.0 404 Not Found", "Content-Length: 512", ""}) + "<html>", 512,
                  std::nullopt},
        ReplyCase{"ContentLengthBeyond32Bits",
                  Header({"HTTP/1.0 200 OK", "Content-Length: 1099511627776", ""}), INT32_MIN,
                  std::nullopt},
        ReplyCase{"EmptyReply", "", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The pause of 200 keeps the two sends from arriving as one block. Without it the date could be
// read with the length and the test would fail.
TEST(RemoteInfo, OnlyTheFirstBlockIsRead) {
  // The Last-Modified line comes in a second arrival: it is never seen.
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n")
                     .Pause(200)
                     .Send(std::string("Last-Modified: ") + kDate + "\r\n\r\nbody")
                     .Close()});
  Reference reference("");
  EXPECT_EQ(HTTPRemoteFileInfo(peer.Url("/f").c_str(), reference.Get()), 4);
  EXPECT_TRUE(reference.Untouched());
}

TEST(RemoteInfo, NamesThatDoNotResolveMakeNoConnection) {
  HttpPeer peer({PeerScript().AwaitRequest().Close()});
  Reference reference("keep");
  // The port stays part of the host name, which then does not resolve.
  EXPECT_EQ(HTTPRemoteFileInfo(("http://" + peer.address() + ":80/f").c_str(), reference.Get()), 0);
  // The top-level name .invalid is reserved and never resolves, so the result does not depend on
  // the network.
  EXPECT_EQ(HTTPRemoteFileInfo("http://no-such-host.invalid/f", reference.Get()), 0);
  EXPECT_TRUE(reference.Untouched());
  // A result of 0 also stands for a reply without a length, so the count of connections is what
  // proves that none was made.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(RemoteInfo, NoListenerIs102) {
  Reference reference("keep");
  std::string address = testing::RandomLoopbackAddress();
  EXPECT_EQ(HTTPRemoteFileInfo(("http://" + address + "/f").c_str(), reference.Get()), 102);
  EXPECT_TRUE(reference.Untouched());
}

// The peer takes the request before it resets, so the failure comes while the reply is awaited,
// not while connecting as in the test above.
TEST(RemoteInfo, ABrokenConnectionIsItsErrorNumber) {
  HttpPeer peer({PeerScript().AwaitRequest().Reset()});
  Reference reference("keep");
  EXPECT_EQ(HTTPRemoteFileInfo(peer.Url("/f").c_str(), reference.Get()), 57);
  EXPECT_TRUE(reference.Untouched());
}

// The peer never answers or closes, so only the call's own time-out can end it, and this test
// lasts that long.
TEST(RemoteInfo, ASilentServerIs24) {
  HttpPeer peer({PeerScript().AwaitRequest().Stall()});
  Reference reference("keep");
  EXPECT_EQ(HTTPRemoteFileInfo(peer.Url("/f").c_str(), reference.Get()), 24);
  EXPECT_TRUE(reference.Untouched());
  EXPECT_TRUE(peer.WaitForFinished(1));  // the connection was closed
}

TEST(RemoteInfo, ANullReferenceIsNotWritten) {
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(Header({"HTTP/1.0 200 OK", "Content-Length: 9",
                                   std::string("Last-Modified: ") + kDate, ""}))
                     .Close()});
  EXPECT_EQ(HTTPRemoteFileInfo(peer.Url("/f").c_str(), nullptr), 9);
}

// The Last-Modified text a server sends for a file of this modification time.
std::string HttpDate(time_t when) {
  struct tm parts;
  gmtime_r(&when, &parts);
  char text[64];
  // The day and month names follow the C locale, which is in force unless the program calls
  // setlocale. The text takes 29 characters, well within the 64.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

class RemoteInfoRealServer : public ::testing::TestWithParam<WebServer::Kind> {};

TEST_P(RemoteInfoRealServer, GivesTheServersLastModifiedAndSize) {
  TempDir dir;
  std::string content(123457, 'q');
  testing::WriteFile(dir.File("Setup.exe"), content);
  time_t when = 784887151;  // Tue, 15 Nov 1994 08:12:31 GMT
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(dir.File("Setup.exe").c_str(), &times), 0);
  // The path is requested in lower case: the served name must be too.
  ::rename(dir.File("Setup.exe").c_str(), dir.File("setup.exe").c_str());

  WebServer server(dir.path(), GetParam());
  Reference reference("");
  EXPECT_EQ(HTTPRemoteFileInfo(server.Url("/Setup.exe").c_str(), reference.Get()), 123457);
  EXPECT_EQ(reference.Text(), HttpDate(when));
  EXPECT_EQ(reference.Text(), kDate);
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteInfoRealServer,
                         ::testing::Values(WebServer::Kind::kPython, WebServer::Kind::kNginx),
                         [](const auto& info) {
                           return info.param == WebServer::Kind::kPython ? "Python" : "Nginx";
                         });

}  // namespace
}  // namespace quenlo
