// HTTPDownload against scripted peers: every result number with the state of the local file it
// promises, the exact request, the answer to a challenge, and bad input. Each case also checks
// that no descriptor is left open.
#include "transfer/http10/sync_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {
namespace {

using ::testing::HasSubstr;
using testing::HttpPeer;
using ::testing::Not;
using testing::PeerScript;

// Doubles as the mark for "untouched": a row whose fileAfter is kOld demands that the download
// failed before it opened or emptied the local file.
const std::string kOld = "old content of the local file";
// The announced length of 5 is not a limit on what is stored: BodyInSmallBlocks sends ten bytes
// behind this header and expects all ten in the file, because the transfer runs until the peer
// closes.
const std::string kHeader = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
// The page after the empty line matters: "login page" may reach the local file only when the
// challenge is taken as the final reply, as in ASecondChallengeIsTheBody.
const std::string kChallenge =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n\r\nlogin page";

const std::string kAuthorization = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret

// State of local.bin before the call. It is prepared under that name even when the download is
// given another one, so a failed name can be shown to leave the neighbouring file alone.
enum class Before { kNoFile, kOldFile, kReadOnlyOldFile };
enum class Name { kNormal, kInMissingFolder, kEmpty, kTooLong };

// Rows fill this aggregate by position, so a new field belongs at the end with a default;
// inserting one earlier would shift the values of the existing rows.
struct DownloadCase {
  std::string name;
  std::vector<PeerScript> scripts;  // empty: no peer listens
  int32_t result;
  std::optional<std::string> fileAfter;  // nullopt: no file; kOld: untouched
  // An old file is the default so that a successful row also proves replacement: "12345" must be
  // the whole content, not an addition to the old text.
  Before before = Before::kOldFile;
  Name local = Name::kNormal;
  std::string urlPath = "/File.BIN";
  std::string user = "user", password = "secret";
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of a dump of the object's bytes.
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class DownloadCases : public ::testing::TestWithParam<DownloadCase> {
 protected:
  std::string LocalName() {
    switch (GetParam().local) {
      case Name::kNormal: return dir_.File("local.bin");
      case Name::kInMissingFolder: return dir_.File("missing/local.bin");
      case Name::kEmpty: return "";
      // 300 characters exceed the 255 bytes that common Linux file systems allow for one name, so
      // opening fails although the folder exists.
      case Name::kTooLong: return dir_.File(std::string(300, 'n'));
    }
    // Reached only by a value outside the enumeration; it keeps the function returning a value on
    // every path.
    return "";
  }
  testing::TempDir dir_;
};

TEST_P(DownloadCases, ResultAndLocalFile) {
  const DownloadCase& c = GetParam();
  const std::string local = LocalName();
  if (c.before != Before::kNoFile) testing::WriteFile(dir_.File("local.bin"), kOld);
  if (c.before == Before::kReadOnlyOldFile) ::chmod(dir_.File("local.bin").c_str(), 0444);

  const int descriptors = testing::OpenDescriptorCount();
  {
    std::optional<HttpPeer> peer;
    std::string url = "http://" + testing::RandomLoopbackAddress() + c.urlPath;
    if (!c.scripts.empty()) {
      peer.emplace(c.scripts);
      url = peer->Url(c.urlPath);
    }
    EXPECT_EQ(HTTPDownload(url.c_str(), local.c_str(), c.user.c_str(), c.password.c_str()),
              c.result);
    if (peer) {
      EXPECT_TRUE(peer->WaitForFinished(peer->connections()));
    }
  }
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);

  struct stat info;
  const bool exists = ::stat(dir_.File("local.bin").c_str(), &info) == 0;
  if (!c.fileAfter) {
    EXPECT_FALSE(exists);
  } else {
    ASSERT_TRUE(exists);
    EXPECT_EQ(testing::ReadFile(dir_.File("local.bin")), *c.fileAfter);
  }
}

PeerScript Answer(const std::string& reply) {
  return PeerScript().AwaitRequest().Send(reply).Close();
}

INSTANTIATE_TEST_SUITE_P(
    SyncDownload, DownloadCases,
    ::testing::Values(
        DownloadCase{"Downloaded", {Answer(kHeader + "12345")}, 0, "12345"},
        DownloadCase{"NotFoundPageIsTheContent",
                     {Answer("HTTP/1.0 404 Not Found\r\n\r\n<h1>gone</h1>")},
                     0,
                     "<h1>gone</h1>"},
        DownloadCase{"NothingListens", {}, 102, kOld},
        DownloadCase{"MissingFolder",
                     {Answer(kHeader + "12345")},
                     103,
                     kOld,
                     Before::kOldFile,
                     Name::kInMissingFolder},
        DownloadCase{
            "EmptyName", {Answer(kHeader + "12345")}, 103, kOld, Before::kOldFile, Name::kEmpty},
        DownloadCase{"OverLongName",
                     {Answer(kHeader + "12345")},
                     103,
                     kOld,
                     Before::kOldFile,
                     Name::kTooLong},
        DownloadCase{
            "ReadOnlyOldFile", {Answer(kHeader + "12345")}, 70, kOld, Before::kReadOnlyOldFile},
        // The body may follow a header block that came alone (as http.server sends it).
        DownloadCase{"HeaderOnlyInTheFirstBlock",
                     {PeerScript().AwaitRequest().Send(kHeader).Pause(200).Send("12345").Close()},
                     0,
                     "12345"},
        DownloadCase{"HeaderOnlyThenClose",
                     {PeerScript().AwaitRequest().Send(kHeader).Pause(100).Close()},
                     106,
                     ""},
        DownloadCase{"ClosedWithoutReply", {PeerScript().AwaitRequest().Close()}, 106, ""},
        DownloadCase{
            "BodyInSmallBlocks",
            {PeerScript().AwaitRequest().Send(kHeader).SendBlocks("abcdefghij", 3, 20).Close()},
            0,
            "abcdefghij"},
        DownloadCase{
            "ChallengeThenClose", {PeerScript().AwaitRequest().Send(kChallenge).Close()}, 106, ""},
        DownloadCase{"ChallengeThenReply",
                     {PeerScript()
                          .AwaitRequest()
                          .Send(kChallenge)
                          .AwaitText(kAuthorization)
                          .Send(kHeader + "12345")
                          .Close()},
                     0,
                     "12345"},
        DownloadCase{"ResetInTheBody",
                     {PeerScript().AwaitRequest().Send(kHeader + "12").Pause(100).Reset()},
                     57,
                     "12"},
        DownloadCase{"HeaderThatNeverEndsThenClose",
                     {Answer("HTTP/1.0 200 OK\r\nServer: endless")},
                     0,
                     "P/1.0 200 OK\r\nServer: endless"},
        DownloadCase{
            "ReplyOfZeroBytes", {Answer(std::string(3000, '\0'))}, 0, std::string(2997, '\0')}),
    [](const auto& info) { return info.param.name; });

std::string Request(const HttpPeer& peer, const std::string& path) {
  return "GET " + path +
         " HTTP/1.0\r\nUser-Agent: Mozilla/4.01 [en] [Linux]\r\nHost: " + peer.address() +
         "\r\n\r\n";
}

class SyncDownload : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it: members are constructed in
  // declaration order.
  std::string local_ = dir_.File("local.bin");
};

TEST_F(SyncDownload, SendsExactlyTheRequestWithTheURLLowered) {
  HttpPeer peer({Answer(kHeader + "12345")});
  EXPECT_EQ(HTTPDownload(peer.Url("/Dir/Setup.EXE").c_str(), local_.c_str(), "", ""), 0);
  EXPECT_EQ(peer.Received(0), Request(peer, "/dir/setup.exe"));
}

TEST_F(SyncDownload, AnswersTheChallengeOnTheSameConnection) {
  struct Credentials {
    const char *user, *password;
    std::string line;
  };
  for (const Credentials& c : {Credentials{"user", "secret", kAuthorization},
                               Credentials{"", "", "Authorization: Basic Og==\r\n"},
                               Credentials{nullptr, nullptr, "Authorization: Basic Og==\r\n"}}) {
    HttpPeer peer({PeerScript()
                       .AwaitRequest()
                       .Send(kChallenge)
                       .AwaitText(c.line)
                       .Send(kHeader + "12345")
                       .Close()});
    EXPECT_EQ(HTTPDownload(peer.Url("/f").c_str(), local_.c_str(), c.user, c.password), 0);
    EXPECT_EQ(peer.Received(0), Request(peer, "/f") + c.line);
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(testing::ReadFile(local_), "12345");
  }
}

std::string AuthorizedRequest(const HttpPeer& peer, const std::string& path,
                              const std::string& line) {
  return "GET " + path +
         " HTTP/1.0\r\nUser-Agent: Mozilla/4.01 [en] [Linux]\r\nHost: " + peer.address() + "\r\n" +
         line + "\r\n";
}

// A server that says it closes after its challenge gets the request once more on a new
// connection, with the authorization line before the empty line; nothing more goes on the first.
TEST_F(SyncDownload, AnswersAChallengeThatClosesOnANewConnection) {
  for (const char* line :
       {"Connection: close", "connection: CLOSE", "Connection: keep-alive, close"}) {
    SCOPED_TRACE(line);
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\n" + std::string(line) +
        "\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n\r\nlogin page";
    HttpPeer peer({PeerScript().AwaitRequest().Send(challenge).Close(),
                   PeerScript().AwaitRequest().Send(kHeader + "12345").Close()});
    EXPECT_EQ(HTTPDownload(peer.Url("/F").c_str(), local_.c_str(), "user", "secret"), 0);
    EXPECT_EQ(testing::ReadFile(local_), "12345");
    ASSERT_EQ(peer.connections(), 2u);
    EXPECT_EQ(peer.Received(0), Request(peer, "/f"));
    EXPECT_EQ(peer.Received(1), AuthorizedRequest(peer, "/f", kAuthorization));
  }
}

TEST_F(SyncDownload, ASecondChallengeIsTheBody) {
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(kChallenge)
                     .AwaitText(kAuthorization)
                     .Send(kChallenge)
                     .Close()});
  EXPECT_EQ(HTTPDownload(peer.Url("/f").c_str(), local_.c_str(), "user", "secret"), 0);
  EXPECT_EQ(testing::ReadFile(local_), "login page");
  EXPECT_THAT(peer.Received(0), Not(HasSubstr(kAuthorization + "Authorization")));
}

TEST_F(SyncDownload, HostThatDoesNotResolveLeavesTheFile) {
  testing::WriteFile(local_, kOld);
  // The first name lies in the reserved .invalid domain, which never resolves, and the second is
  // longer than a DNS name may be. All must fail before the local file is touched.
  const std::string urls[] = {"http://no-such-host.invalid/file",
                              "http://" + std::string(300, 'h') + "/f",
                              "http://127.0.0.1:80/f"};  // the port stays part of the name
  for (const std::string& url : urls) {
    EXPECT_EQ(HTTPDownload(url.c_str(), local_.c_str(), "", ""), 101) << url;
    EXPECT_EQ(testing::ReadFile(local_), kOld);
  }
}

TEST_F(SyncDownload, StalledServerTimesOutAndTheFileKeepsWhatCame) {
  testing::WriteFile(local_, kOld);
  HttpPeer peer({PeerScript().AwaitRequest().Send(kHeader + "123").Stall()});
  // Counted while the peer is already listening, so the second count must wait until the peer has
  // finished with its connection.
  const int descriptors = testing::OpenDescriptorCount();
  EXPECT_EQ(HTTPDownload(peer.Url("/f").c_str(), local_.c_str(), "", ""), 24);
  EXPECT_EQ(testing::ReadFile(local_), "123");
  EXPECT_TRUE(peer.WaitForFinished(1));  // it saw the connection closed
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
}

// Shows the order of the steps: the connection is made first, then the file is opened, and only
// then is the request sent. Hence the peer sees one connection but receives no byte.
TEST_F(SyncDownload, NullTextsReadAsEmpty) {
  // An empty URL has an empty host, the local computer; the empty file name then fails to open.
  HttpPeer peer("127.0.0.1", {PeerScript().AwaitRequest().Close()});
  EXPECT_EQ(HTTPDownload(nullptr, nullptr, nullptr, nullptr), 103);
  EXPECT_TRUE(peer.WaitForFinished(1));
  EXPECT_EQ(peer.Received(0), "");
}

TEST_F(SyncDownload, OverLongPathIsSentWhole) {
  // Lower-case letters, so the lowering of the URL leaves the path unchanged and the comparison
  // shows only whether it was cut.
  const std::string path = "/" + std::string(100000, 'p');
  HttpPeer peer({Answer(kHeader + "12345")});
  EXPECT_EQ(HTTPDownload(peer.Url(path).c_str(), local_.c_str(), "", ""), 0);
  EXPECT_EQ(peer.Received(0), Request(peer, path));
}

// The log function is a plain function pointer without a context argument, so the lines have to be
// collected in a global. Each case clears it before its download.
std::vector<std::string> loggedLines;
void RecordLine(const char* line) { loggedLines.push_back(line); }

// A failure's number goes to the log function the download was handed, as "Error: " and the
// number; an outcome with a result of its own (102) and a download log nothing.
TEST_F(SyncDownload, FailureNumbersGoToTheLogItWasHanded) {
  struct Case {
    const char* name;
    PeerScript script;
    bool refused;
    int32_t result;
    std::vector<std::string> lines;
  } cases[] = {
      {"reset",
       PeerScript().AwaitRequest().Send(kHeader + "12").Pause(100).Reset(),
       false,
       57,
       {"Error: 57"}},
      {"refused", PeerScript().Close(), true, 102, {}},
      {"downloaded", Answer(kHeader + "12345"), false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer({c.script});
    std::string url =
        c.refused ? "http://" + testing::RandomLoopbackAddress() + "/f" : peer.Url("/f");
    loggedLines.clear();
    EXPECT_EQ(HttpDownload(url, local_, "", "", RecordLine), c.result);
    EXPECT_EQ(loggedLines, c.lines);
  }
}

TEST_F(SyncDownload, ReplyOfRandomBytes) {
  // The fixed seed yields the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  HttpPeer peer({Answer(noise)});
  EXPECT_EQ(HTTPDownload(peer.Url("/f").c_str(), local_.c_str(), "", ""), 0);
  const std::string got = testing::ReadFile(local_);
  // Needed beside the next check, because every string ends with the empty string.
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(noise.ends_with(got));  // the bytes after what was taken for a header
}

}  // namespace
}  // namespace quenlo
