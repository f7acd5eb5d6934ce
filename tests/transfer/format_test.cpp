// The request and reply format: URL splitting and its control-byte test, the header cut, the two
// header values, the challenge test, Connection: close and the credentials line, the header
// states of a reply, and the reading of a remote file check's reply.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "transfer/http10/http_format.h"

namespace quenlo {
namespace {

using namespace std::string_literals;

struct SplitCase {
  std::string url, host, path;
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.url); }

class SplitUrlCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrlCases, GivesHostAndPath) {
  UrlParts parts = SplitUrl(GetParam().url);
  EXPECT_EQ(parts.host, GetParam().host);
  EXPECT_EQ(parts.path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Format, SplitUrlCases,
    ::testing::Values(
        SplitCase{"Server/Dir/Setup.EXE", "server", "/dir/setup.exe"},
        SplitCase{"HTTP://Server/Dir/Setup.EXE", "server", "/dir/setup.exe"},
        SplitCase{"http://server/dir/setup.exe", "server", "/dir/setup.exe"},
        SplitCase{"ftp://server/file", "ftp:", "//server/file"},
        SplitCase{"https://server/file", "https:", "//server/file"},
        SplitCase{"http://", "http:", "//"},  // exactly 7 bytes keep the prefix
        SplitCase{"http://server", "", ""},   // no "/" after the host
        SplitCase{"server", "", ""}, SplitCase{"", "", ""},
        SplitCase{"http:///file", "", "/file"},       // empty host: the local computer
        SplitCase{"Server:81/x", "server:81", "/x"},  // the port is not split off
        SplitCase{"http://a/B?Q=1#F", "a", "/b?q=1#f"},
        // The code page 437 capitals with a lower-case letter there; other high bytes stay.
        SplitCase{"h/\x80\x8E\x8F\x90\x99\x9A\xA5\x81\xFF", "h",
                  "/\x87\x84\x86\x82\x94\x81\xA4\x81\xFF"}));

struct CutCase {
  std::string name, block, header, body;
  bool complete;
};
void PrintTo(const CutCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.name); }

class HeaderCutCases : public ::testing::TestWithParam<CutCase> {};

TEST_P(HeaderCutCases, CutsAtTheFirstEmptyLine) {
  HeaderCut cut = CutHeader(GetParam().block);
  EXPECT_EQ(cut.header, GetParam().header);
  EXPECT_EQ(cut.body, GetParam().body);
  EXPECT_EQ(cut.complete, GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(
    Format, HeaderCutCases,
    ::testing::Values(CutCase{"TenBytesWithoutEnd", "0123456789", "0123456789", "3456789", false},
                      CutCase{"EndsWithTheEmptyLine", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK",
                              "", true},
                      CutCase{"BodyAfter", "H\r\nA: b\r\n\r\nbody\r\n\r\nmore", "H\r\nA: b",
                              "body\r\n\r\nmore", true},
                      CutCase{"EmptyBlock", "", "", "", false},
                      CutCase{"TwoBytes", "ab", "ab", "", false},
                      CutCase{"OnlyTheEmptyLine", "\r\n\r\n", "", "", true},
                      CutCase{"ZeroBytesKept", "a\0b\r\n\r\nc\0d"s, "a\0b"s, "c\0d"s, true}),
    [](const auto& info) { return info.param.name; });

struct LengthCase {
  std::string name, header;
  int32_t previous, expected;
};
void PrintTo(const LengthCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.name); }

class ExpectedLengthCases : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ExpectedLengthCases, ReadsContentLength) {
  EXPECT_EQ(ExpectedLength(GetParam().header, GetParam().previous), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Format, ExpectedLengthCases,
    ::testing::Values(
        LengthCase{"FollowedByLines", "HTTP/1.0 200 OK\r\nContent-Length: 512\r\nServer: x", 0,
                   512},
        LengthCase{"LowerCaseL", "HTTP/1.0 200 OK\r\nContent-length: 512\r\n", 0, 0},
        LengthCase{"NoneKeepsPrevious", "HTTP/1.0 200 OK", 77, 77},
        LengthCase{"ReplacesPrevious", "Content-Length: 5", 77, 5},
        LengthCase{"AtTheEnd", "Content-Length: 1500", 0, 1500},
        LengthCase{"BlanksTabsLineFeedsSkipped", "Content-Length:  \t\n42\r\n", 0, 42},
        LengthCase{"CarriageReturnStops", "Content-Length: \r\n42", 0, 0},
        LengthCase{"NoNumber", "Content-Length: abc", 9, 0},
        LengthCase{"Fraction", "Content-Length: 12.7\r\n", 0, 13},
        LengthCase{"HalfToEven", "Content-Length: 12.5\r\n", 0, 12},
        LengthCase{"HalfAndMore", "Content-Length: 12.501\r\n", 0, 13},
        LengthCase{"Negative", "Content-Length: -3\r\n", 0, -3},
        LengthCase{"Plus", "Content-Length: +3\r\n", 0, 3},
        LengthCase{"Largest", "Content-Length: 2147483647\r\n", 0, INT32_MAX},
        LengthCase{"TwoToThe31Saturates", "Content-Length: 2147483648\r\n", 0, INT32_MIN},
        LengthCase{"RoundsUpBeyond", "Content-Length: 2147483647.5\r\n", 0, INT32_MIN},
        LengthCase{"HugeSaturates", "Content-Length: 99999999999999999999999999\r\n", 0, INT32_MIN},
        LengthCase{"VeryNegativeSaturates", "Content-Length: -2147483649\r\n", 0, INT32_MIN},
        LengthCase{"FirstOccurrence", "Content-Length: 1\r\nContent-Length: 2\r\n", 0, 1}),
    [](const auto& info) { return info.param.name; });

struct LastModifiedCase {
  std::string name, header;
  bool complete;
  bool present;
  std::string value;
};
void PrintTo(const LastModifiedCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.name);
}

class LastModifiedCases : public ::testing::TestWithParam<LastModifiedCase> {};

TEST_P(LastModifiedCases, TakesTheValueByteForByte) {
  EXPECT_EQ(HasLastModified(GetParam().header), GetParam().present);
  EXPECT_EQ(LastModifiedValue(GetParam().header, GetParam().complete), GetParam().value);
}

constexpr const char* kDate = "Tue, 15 Nov 1994 08:12:31 GMT";

INSTANTIATE_TEST_SUITE_P(
    Format, LastModifiedCases,
    ::testing::Values(
        LastModifiedCase{"WithLineEnd", "H\r\nLast-Modified: "s + kDate + "\r\nServer: x", true,
                         true, kDate},
        LastModifiedCase{"TwoBlanks", "H\r\nLast-Modified:  "s + kDate + "\r\n", true, true,
                         " "s + kDate},
        LastModifiedCase{"TrailingBlanksStay", "H\r\nLast-Modified: x  \r\n", true, true, "x  "},
        LastModifiedCase{"LastLineOfACompleteHeader", "H\r\nLast-Modified: "s + kDate, true, true,
                         kDate},
        LastModifiedCase{"LastLineOfACutOffBlock", "H\r\nLast-Modified: Tue, 15 No", false, true,
                         ""},
        LastModifiedCase{"OtherCase", "H\r\nlast-modified: "s + kDate + "\r\n", true, false, ""},
        LastModifiedCase{"NoBlank", "H\r\nLast-Modified:"s + kDate + "\r\n", true, false, ""},
        LastModifiedCase{"EmptyValue", "H\r\nLast-Modified: \r\nX: y", true, true, ""},
        LastModifiedCase{"None", "HTTP/1.0 200 OK\r\nServer: x", true, false, ""}),
    [](const auto& info) { return info.param.name; });

struct ChallengeCase {
  std::string header;
  bool challenge;
};
void PrintTo(const ChallengeCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.header);
}

class ChallengeCases : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeCases, KnowsOnlyTheFixedRealm) {
  EXPECT_EQ(IsChallenge(GetParam().header), GetParam().challenge) << GetParam().header;
}

INSTANTIATE_TEST_SUITE_P(
    Format, ChallengeCases,
    ::testing::Values(
        ChallengeCase{"HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"", true},
        ChallengeCase{"WWW-Authenticate: Basic realm=\"UempxItueh\"\r\nX: y", true},
        ChallengeCase{"HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=\"uempxitueh\"", false},
        ChallengeCase{"HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=UempxItueh", false},
        ChallengeCase{"HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=\"Other\"", false},
        ChallengeCase{"HTTP/1.0 401\r\nWWW-Authenticate:  Basic realm=\"UempxItueh\"", false},
        ChallengeCase{"HTTP/1.0 401\r\nwww-authenticate: Basic realm=\"UempxItueh\"", false}));

TEST(Format, Base64OfEveryRemainder) {
  std::string longText;
  for (int i = 0; i < 100; ++i) longText += "YWFh";  // no line breaks, however long
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\x00"s, "//4A"},
      {std::string(300, 'a'), longText}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(EncodeBase64(bytes), text) << bytes;
}

TEST(Format, ControlBytesInAURL) {
  for (std::string url : {"http://server/a\r\nX: y"s, "http://server/\t"s, "http://ser\x7fver/"s,
                          "http://server/\x01"s, "\x1f"s})
    EXPECT_TRUE(HasControlByte(url)) << ::testing::PrintToString(url);
  for (std::string url : {"http://server/a b?c=d#e~"s, "http://server/\x80\xff\xe4"s, ""s})
    EXPECT_FALSE(HasControlByte(url)) << ::testing::PrintToString(url);
}

struct CloseCase {
  std::string header;
  bool complete;
  bool closes;
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.header); }

class ConnectionCloseCases : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ConnectionCloseCases, FindsTheHeaderLine) {
  EXPECT_EQ(AsksToClose(GetParam().header, GetParam().complete), GetParam().closes);
}

INSTANTIATE_TEST_SUITE_P(
    Format, ConnectionCloseCases,
    ::testing::Values(
        CloseCase{"HTTP/1.1 401 Unauthorized\r\nServer: nginx\r\nConnection: close", true, true},
        CloseCase{"HTTP/1.1 401\r\nconnection: CLOSE\r\nX: y", true, true},
        CloseCase{"HTTP/1.1 401\r\nConnection:close", true, true},
        CloseCase{"HTTP/1.1 401\r\nConnection:  keep-alive , Close \r\nX: y", true, true},
        CloseCase{"HTTP/1.1 401\r\nConnection: keep-alive", true, false},
        CloseCase{"HTTP/1.1 401\r\nConnection: closed", true, false},
        CloseCase{"HTTP/1.1 401\r\nX-Connection: close", true, false},
        CloseCase{"HTTP/1.1 401\r\nConnection : close", true, false},
        CloseCase{"HTTP/1.1 401\r\nX: Connection: close", true, false},
        CloseCase{"HTTP/1.1 401 Connection: close", true, false},  // the status line
        // A header cut off inside its last line: that line may go on ("Connection: close-ish").
        CloseCase{"HTTP/1.1 401\r\nConnection: close", false, false},
        CloseCase{"HTTP/1.1 401\r\nConnection: close\r\nX: y", false, true}));

TEST(Format, RequestAndAuthorizationLines) {
  EXPECT_EQ(RequestLine("/dir/setup.exe"), "GET /dir/setup.exe HTTP/1.0\r\n");
  EXPECT_EQ(UserAgentLine(), "User-Agent: Mozilla/4.01 [en] [Linux]\r\n");
  EXPECT_EQ(HostLine("server"), "Host: server\r\n\r\n");
  EXPECT_EQ(HostLine("server", "Authorization: Basic Og==\r\n"),
            "Host: server\r\nAuthorization: Basic Og==\r\n\r\n");
  EXPECT_EQ(AuthorizationLine("Aladdin", "open sesame"),
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(AuthorizationLine("", ""), "Authorization: Basic Og==\r\n");  // the single byte ":"
}

// The header states over a sequence of blocks: what each block contributes.
struct ReplyCase {
  std::string name;
  std::vector<std::string> blocks;
  std::vector<std::string> portions;  // "!" marks a dropped challenge block
  int32_t expectedLength;
};
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.name); }

class ReplyReaderCases : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReaderCases, FeedsBlockByBlock) {
  ReplyReader reader;
  std::vector<std::string> portions;
  for (const std::string& block : GetParam().blocks) {
    ReplyReader::Step step = reader.Feed(block);
    portions.push_back(step.sendAuthorization ? (step.serverCloses ? "!close" : "!")
                                              : std::string(step.portion));
  }
  EXPECT_EQ(portions, GetParam().portions);
  EXPECT_EQ(reader.ExpectedLength(), GetParam().expectedLength);
}

const std::string kChallenge =
    "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n"
    "Content-Length: 9\r\n\r\nignored";

INSTANTIATE_TEST_SUITE_P(
    Format, ReplyReaderCases,
    ::testing::Values(
        ReplyCase{
            "PlainReply", {"H\r\nContent-Length: 6\r\n\r\nabc", "def", ""}, {"abc", "def", ""}, 6},
        ReplyCase{"HeaderOnly", {"H\r\n\r\n"}, {""}, 0},
        ReplyCase{"ChallengeThenReply",
                  {kChallenge, "H\r\nContent-Length: 3\r\n\r\nxyz", ""},
                  {"!", "xyz", ""},
                  3},
        ReplyCase{
            "ChallengeKeepsLengthWithoutANewOne", {kChallenge, "H\r\n\r\nxy"}, {"!", "xy"}, 9},
        ReplyCase{"SecondChallengeIsBody", {kChallenge, kChallenge}, {"!", "ignored"}, 9},
        ReplyCase{"ChallengeSayingItCloses",
                  {"HTTP/1.1 401\r\nConnection: close\r\nWWW-Authenticate: Basic "
                   "realm=\"UempxItueh\"\r\n\r\n",
                   "H\r\n\r\nxy"},
                  {"!close", "xy"},
                  0},
        ReplyCase{"BodyIsNeverCut",
                  {"H\r\n\r\na", "\r\n\r\nb", "Content-Length: 5\r\n\r\n"},
                  {"a", "\r\n\r\nb", "Content-Length: 5\r\n\r\n"},
                  0},
        ReplyCase{"HeaderWithoutEnd", {"HTTP/1.0 200 OK"}, {"P/1.0 200 OK"}, 0}),
    [](const auto& info) { return info.param.name; });

// The first block of a remote file check's reply: usable only for a 200 whose header ended.
struct CheckCase {
  std::string name;
  std::string block;
  bool usable;
  int32_t size;                             // usable only
  std::optional<std::string> lastModified;  // usable only
  std::string reason;                       // not usable only
};
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckReplyCases : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckReplyCases, UsableOrWhyNot) {
  const CheckCase& c = GetParam();
  CheckReply reply = ReadCheckReply(c.block);
  EXPECT_EQ(reply.usable, c.usable);
  if (c.usable) {
    EXPECT_EQ(reply.size, c.size);
    EXPECT_EQ(reply.lastModified, c.lastModified);
  } else {
    EXPECT_EQ(reply.reason, c.reason);
  }
}

const std::string kModified = "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";

INSTANTIATE_TEST_SUITE_P(
    Format, CheckReplyCases,
    ::testing::Values(
        CheckCase{"Ok", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n" + kModified + "\r\nbody", true,
                  12, "Tue, 15 Nov 1994 08:12:31 GMT", ""},
        CheckCase{"OkOfHttp11WithoutReasonPhrase", "HTTP/1.1 200\r\n\r\n", true, 0, std::nullopt,
                  ""},
        CheckCase{"LastModifiedOnTheLastLine", "HTTP/1.1 200 OK\r\n" + kModified + "\r\n", true, 0,
                  "Tue, 15 Nov 1994 08:12:31 GMT", ""},
        CheckCase{"NotFound", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false,
                  0, std::nullopt, "HTTP/1.0 404 Not Found"},
        CheckCase{"ARedirectWithLastModified",
                  "HTTP/1.1 301 Moved Permanently\r\n" + kModified + "Location: /x\r\n\r\n", false,
                  0, std::nullopt, "HTTP/1.1 301 Moved Permanently"},
        CheckCase{"NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 0, std::nullopt,
                  "HTTP/1.1 304 Not Modified"},
        CheckCase{"ACodeThatOnlyBeginsWith200", "HTTP/1.0 2000 OK\r\n\r\n", false, 0, std::nullopt,
                  "HTTP/1.0 2000 OK"},
        CheckCase{"TheCodeIsNotTheReasonPhrase", "HTTP/1.0 500 200\r\n\r\n", false, 0, std::nullopt,
                  "HTTP/1.0 500 200"},
        CheckCase{"AStatusLineCutToPrintableBytes", "HTTP/1.0 500 \x1b[31mbad\x7f\xff\r\n\r\n",
                  false, 0, std::nullopt, "HTTP/1.0 500 ?[31mbad??"},
        CheckCase{"ALongStatusLineCut", "HTTP/1.0 500 " + std::string(1000, 'x') + "\r\n\r\n",
                  false, 0, std::nullopt, "HTTP/1.0 500 " + std::string(kMaxReasonLine - 13, 'x')},
        CheckCase{"HeaderThatDidNotEnd", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n", false, 0,
                  std::nullopt, "the reply header did not end in its first block"},
        CheckCase{"NoStatusLine", "<html>hello</html>", false, 0, std::nullopt,
                  "the reply does not begin with an HTTP status line"},
        CheckCase{"NoReply", "", false, 0, std::nullopt,
                  "the server closed the connection without a reply"},
        CheckCase{"ALengthBeyond31Bits", "HTTP/1.0 200 OK\r\nContent-Length: 2147483648\r\n\r\n",
                  false, 0, std::nullopt,
                  "the reply's Content-Length is not a size from 0 to 2147483647"},
        CheckCase{"ANegativeLength", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", false, 0,
                  std::nullopt, "the reply's Content-Length is not a size from 0 to 2147483647"},
        CheckCase{"TheLargestLength", "HTTP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\n", true,
                  INT32_MAX, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo
