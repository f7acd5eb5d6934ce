// The words of a failure: the same for both engines, and what to do where the user can act.
#include "client/advice.h"

#include <gtest/gtest.h>

namespace {

using zorvan_update::Outcome;

TEST(Advice, CommonWordsAndWhatToDo) {
  struct Case {
    const char* name;
    const char* detail;
    int32_t libraryError;
    int32_t httpStatus;
    const char* user;
    const char* expected;
  } cases[] = {
      {"first engine's words kept", "the update check failed: connection refused", 102, 0, "",
       "the update check failed: connection refused"},
      {"libcurl's refusal", "the update check failed: Failed to connect to h port 81", 102, 0, "",
       "the update check failed: connection refused (Failed to connect to h port 81)"},
      {"no name", "the update check failed: Could not resolve host: nowhere", 101, 0, "",
       "the update check failed: the host name does not resolve (Could not resolve host: "
       "nowhere)"},
      {"time-out", "the update check failed: Timeout: no reply", 113, 0, "",
       "the update check failed: timed out (Timeout: no reply)"},
      {"401 without a user", "the update check failed: HTTP 401", 111, 401, "",
       "the update check failed: HTTP 401; the server asks for a user name and password: give "
       "them with --user and --password-file"},
      {"401 with one", "the update check failed: HTTP 401", 111, 401, "me",
       "the update check failed: HTTP 401; the user name or the password was refused: check "
       "--user and --password-file"},
      {"untrusted", "the update check failed: TLS: SSL certificate problem: self-signed", 110, 0,
       "",
       "the update check failed: TLS: SSL certificate problem: self-signed; if the server's "
       "certificate comes from a private authority, trust it with --cacert FILE"},
      {"other", "the update check failed: HTTP 404", 111, 404, "",
       "the update check failed: HTTP 404"},
  };
  for (const Case& c : cases) {
    Outcome outcome;
    outcome.detail = c.detail;
    outcome.httpStatus = c.httpStatus;
    zorvan_update::AddAdvice(outcome, {.url = "https://h/f", .user = c.user}, c.libraryError);
    EXPECT_EQ(outcome.detail, c.expected) << c.name;
  }
}

TEST(Advice, TrustedCommentInWords) {
  // Tabs separate the fields of the trusted comment. 1798963384 is 2027-01-03 08:03:04 UTC: the
  // date is kept, while the time of day and the last field are dropped.
  EXPECT_EQ(zorvan_update::VerifiedWords(
                "signed by key 0123: timestamp:1798963384\tfile:tool-2.0.1\thashed"),
            "signed by key 0123: signed 2027-01-03 for tool-2.0.1");
  // The sum ahead of the key stays in front. A timestamp of 0 counts as a date, the epoch, and not
  // as a missing one.
  EXPECT_EQ(zorvan_update::VerifiedWords("sha256 ab; signed by key 0123: timestamp:0\tfile:t"),
            "sha256 ab; signed by key 0123: signed 1970-01-01 for t");
  // Without timestamp and file fields the text comes back unchanged.
  EXPECT_EQ(zorvan_update::VerifiedWords("signed by key 0123: release 3"),
            "signed by key 0123: release 3");
}

}  // namespace
