/*
 * Turns technical result text into words a user can act on. For a failed outcome, the library's
 * error number picks a common phrase, which is worked into the detail in place; a hint about
 * options may then be appended, chosen by HTTP status first and TLS error second. Separately, a
 * signature's trusted comment is reworded as a date and file name, and comes back unchanged when
 * it doesn't parse.
 */
#include "client/advice.h"

#include <charconv>
#include <chrono>

#include "client/json_output.h"
#include "client/offline.h"

namespace zorvan_update {

namespace {

// The transfer library's numbers (Zorvan.Update1.CheckError) whose failures have common words.
constexpr int32_t kTlsFailed = 110;
constexpr int32_t kTimedOut = 113;

std::string CommonWords(int32_t libraryError, const std::string& url) {
  // The number alone doesn't settle it: Unreachable must agree for this URL, otherwise the detail
  // keeps its own text.
  if (libraryError == 101 && Unreachable(libraryError, url))
    return "the host name does not resolve";
  if (libraryError == 102) return "connection refused";
  if (libraryError == kTimedOut) return "timed out";
  return "";
}

// detail with its last part (after "failed: ") in words, the engine's text kept after them.
void InCommonWords(std::string& detail, const std::string& words) {
  const std::string_view lead = "failed: ";
  const auto at = detail.find(lead);
  const std::size_t start = at == std::string::npos ? 0 : at + lead.size();
  const std::string said = detail.substr(start);
  // Keeps a detail that already opens with the words from becoming "timed out (timed out)".
  if (said.starts_with(words)) return;
  // With "timed out", "download failed: X" becomes "download failed: timed out (X)"; without the
  // lead, start is 0 and the whole detail moves into the parentheses.
  detail = detail.substr(0, start) + words + (said.empty() ? "" : " (" + said + ")");
}

}  // namespace

void AddAdvice(Outcome& outcome, const Request& request, int32_t libraryError) {
  if (outcome.result != Outcome::ResultKind::Failed || outcome.detailIsLine) return;
  // Must precede the hints below, which would otherwise end up inside the parentheses.
  if (const std::string words = CommonWords(libraryError, request.url); !words.empty())
    InCommonWords(outcome.detail, words);
  if (outcome.httpStatus == 401) {
    outcome.detail += request.user.empty()
                          ? "; the server asks for a user name and password: give them with "
                            "--user and --password-file"
                          : "; the user name or the password was refused: check --user and "
                            "--password-file";
  } else if (libraryError == kTlsFailed &&
             outcome.detail.find("certificate") != std::string::npos && request.caFile.empty()) {
    outcome.detail +=
        "; if the server's certificate comes from a private authority, trust it with --cacert "
        "FILE";
  }
}

// Text around the fields survives: "(timestamp:86400<TAB>file:tool<TAB>hashed)" becomes "(signed
// 1970-01-02 for tool)".
std::string VerifiedWords(std::string_view verified) {
  constexpr std::string_view kTimestamp = "timestamp:", kFile = "\tfile:", kHashed = "\thashed";
  const auto at = verified.find(kTimestamp);
  if (at == std::string_view::npos) return std::string(verified);
  const char* digits = verified.data() + at + kTimestamp.size();
  long long seconds = 0;
  const auto [end, error] = std::from_chars(digits, verified.data() + verified.size(), seconds);
  // Set when no digits follow or the number overflows.
  if (error != std::errc()) return std::string(verified);
  std::string_view rest = verified.substr(end - verified.data());
  if (!rest.starts_with(kFile)) return std::string(verified);
  rest.remove_prefix(kFile.size());
  const auto nameEnd = rest.find_first_of("\t;)");
  const std::string_view name = rest.substr(0, nameEnd);
  rest.remove_prefix(name.size());
  if (rest.starts_with(kHashed)) rest.remove_prefix(kHashed.size());
  const std::string date =
      Iso8601Utc(std::chrono::sys_seconds(std::chrono::seconds(seconds))).substr(0, 10);
  return std::string(verified.substr(0, at)) + "signed " + date + " for " + std::string(name) +
         std::string(rest);
}

}  // namespace zorvan_update
