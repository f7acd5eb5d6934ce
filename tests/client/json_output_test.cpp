// zorvan-update --json: string escaping, the dates, and the fields of one line.
#include "client/json_output.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using namespace std::string_view_literals;
using zorvan_update::Iso8601Utc;
using zorvan_update::JsonLine;
using zorvan_update::JsonString;
using zorvan_update::Outcome;
using zorvan_update::ReadIso8601Utc;
using zorvan_update::Request;

// Pins the JSON output byte for byte, from single values up to the whole line. JsonString and
// Iso8601Utc are tested alone first, then JsonLine, which puts a Request and an Outcome together
// into one object with a newline at its end. ReadIso8601Utc goes the other way and turns a date's
// text back into a time, or into nullopt. The last test checks that credentials held in the
// request reach the line neither through the URL nor through the detail.
std::string Escaped(std::string_view text) { return JsonString(text); }

TEST(JsonOutput, EscapesStrings) {
  // U+FFFD in UTF-8. How many of them a row expects depends on where the sequence breaks: E2 82
  // before a quote is a good beginning cut short and gives one, while in E0 80 AF the 80 may not
  // follow E0, so each of the three bytes gives its own.
  const std::string fffd = "\xEF\xBF\xBD";
  // The text is a string_view because one row holds a NUL: with the sv suffix its length is 3,
  // whereas a plain C string would end after the a.
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"plain /path", "\"plain /path\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\x01\x1f", R"("\n\t\r\u0001\u001f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x7f~", "\"\x7f~\""},
      // Well-formed UTF-8 passes: 2, 3 and 4 bytes, and the edges of the ranges.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\""},
      // Each byte that cannot begin or continue a well-formed sequence becomes U+FFFD; a
      // sequence cut short becomes one.
      {"\xFF", "\"" + fffd + "\""},
      {"a\xC3", "\"a" + fffd + "\""},                      // cut short at the end
      {"\xC3(", "\"" + fffd + "(\""},                      // cut short by another character
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong
      {"\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},  // overlong
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\x80z", "\"" + fffd + "z\""},                                 // a lone continuation byte
      {"\xE2\x82\"", "\"" + fffd + "\\\"\""},  // cut short by a quote, which is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.text), c.expected) << c.expected;
}

TEST(JsonOutput, WritesDatesInUtc) {
  EXPECT_EQ(Iso8601Utc(sys_days{2026y / 12 / 22} + 8h), "2026-12-22T08:00:00Z");
  EXPECT_EQ(Iso8601Utc(sys_seconds{}), "1970-01-01T00:00:00Z");
  // The last second of a leap day, where a slip in the calendar or in the split into hours,
  // minutes and seconds would show.
  EXPECT_EQ(Iso8601Utc(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
}

// The server's RemoteDate: only the one form, and only dates that exist.
TEST(JsonOutput, ReadsTheServersDates) {
  EXPECT_EQ(ReadIso8601Utc("2026-12-22T08:00:00Z"), sys_days{2026y / 12 / 22} + 8h);
  EXPECT_EQ(ReadIso8601Utc("2024-02-29T23:59:59Z"), sys_days{2024y / 2 / 29} + 23h + 59min + 59s);
  EXPECT_EQ(ReadIso8601Utc("1970-01-01T00:00:00Z"), sys_seconds{});
  // Each text after the empty one breaks a single rule, such as a missing Z, an offset in its
  // place, or a day the month does not have. The last two have the right length of 20 characters,
  // so the digits themselves must be checked: a number parser that takes a sign would read +026 as
  // the year 26.
  for (const char* text : {"", "2026-12-22", "2026-12-22T08:00:00", "2026-12-22 08:00:00Z",
                           "2026-12-22T08:00:00+00:00", "2026-12-22T08:00:00Zx",
                           "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-00T00:00:00Z",
                           "2026-12-22T24:00:00Z", "2026-12-22T08:60:00Z", "2026-12-22T08:00:60Z",
                           "2026-1a-22T08:00:00Z", "+026-12-22T08:00:00Z"})
    EXPECT_EQ(ReadIso8601Utc(text), std::nullopt) << text;
}

TEST(JsonOutput, WritesOneLinePerTarget) {
  Request request{.url = "http://h/tool", .localFile = "/home/u/bin/tool"};
  Outcome outcome{.result = Outcome::ResultKind::Updated,
                  .detail = "",
                  .bytes = 1234567,
                  .remoteDate = sys_days{2026y / 12 / 22} + 8h,
                  .verified = "signed by key 857C3D07CDAEDC76: release 1.2",
                  .fetched = 80000,
                  .version = "1.2",
                  .sha256 = std::string(64, 'a'),
                  .serial = 7};
  // The whole line is compared, so the order of the fields is fixed too. An empty detail is
  // written as an empty string, not as null.
  EXPECT_EQ(JsonLine(request, outcome),
            R"({"url":"http://h/tool","file":"/home/u/bin/tool","result":"updated","detail":"",)"
            R"("bytes":1234567,"fetched":80000,"remote_date":"2026-12-22T08:00:00Z",)"
            R"("verified":"signed by key 857C3D07CDAEDC76: release 1.2","version":"1.2",)"
            R"("serial":7,"sha256":")" + std::string(64, 'a') + R"("})"
            "\n");

  // Assigning a braced list replaces the entire Outcome, so nothing of the updated one is left
  // over. Unset date, verification, version, serial and sum become null, but the two byte counts
  // stay numbers and are written as 0.
  outcome = {.result = Outcome::ResultKind::Failed, .detail = "HTTP 404"};
  EXPECT_EQ(JsonLine(request, outcome),
            R"({"url":"http://h/tool","file":"/home/u/bin/tool","result":"failed",)"
            R"("detail":"HTTP 404","bytes":0,"fetched":0,"remote_date":null,"verified":null,)"
            R"("version":null,"serial":null,"sha256":null})"
            "\n");

  const std::pair<Outcome::ResultKind, std::string> names[] = {
      {Outcome::ResultKind::Updated, "updated"},     {Outcome::ResultKind::Current, "current"},
      {Outcome::ResultKind::Available, "available"}, {Outcome::ResultKind::Failed, "failed"},
      {Outcome::ResultKind::Cancelled, "cancelled"},
  };
  for (const auto& [result, name] : names)
    EXPECT_NE(JsonLine(request, {.result = result}).find("\"result\":\"" + name + "\""),
              std::string::npos);
  // Held back, and for want of a network: results of their own.
  Outcome held{.result = Outcome::ResultKind::Current};
  // The flag outranks the result kind: Current would be written as "current" without it.
  held.deferred = true;
  EXPECT_NE(JsonLine(request, held).find(R"("result":"deferred")"), std::string::npos);
  Outcome offline{.result = Outcome::ResultKind::Failed};
  // Here too the flag wins, and Failed is written as "offline".
  offline.unreachable = true;
  EXPECT_NE(JsonLine(request, offline).find(R"("result":"offline")"), std::string::npos);
}

TEST(JsonOutput, NeverShowsACredential) {
  // The password stands in two places, inside the URL and in its own field, and the detail below
  // repeats it twice more.
  const Request request{.url = "http://me:s3cret@h:8080/tool?x=1",
                        .localFile = "/t",
                        .user = "me",
                        .password = "s3cret"};
  const Outcome outcome{.result = Outcome::ResultKind::Failed,
                        .detail = "refused s3cret twice: s3cret"};
  const std::string line = JsonLine(request, outcome);
  // The search covers the complete line, so a leak through any field fails the test.
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  // The user information goes together with its @, while port, path and query stay as they were.
  EXPECT_NE(line.find(R"("url":"http://h:8080/tool?x=1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("detail":"refused *** twice: ***")"), std::string::npos) << line;
  // An @ after the host is not user information.
  EXPECT_NE(JsonLine({.url = "http://h/a@b"}, {}).find(R"("url":"http://h/a@b")"),
            std::string::npos);
}

}  // namespace
