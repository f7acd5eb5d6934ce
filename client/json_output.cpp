#include "client/json_output.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zorvan_update {

namespace {

// JSON text must be Unicode: a byte that is no part of well-formed UTF-8 becomes U+FFFD.
constexpr auto kInvalidUtf8 = nlohmann::json::error_handler_t::replace;

// user:password@ of scheme://user:password@host/... left out.
std::string WithoutUserInformation(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authorityStart = scheme + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authorityStart)) +
         std::string(url.substr(authorityStart + at + 1));
}

std::string Masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

std::string JsonString(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, kInvalidUtf8);
}

std::string Iso8601Utc(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[64];  // room for any year the type holds
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

std::optional<std::chrono::sys_seconds> ReadIso8601Utc(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDThh:mm:ssZ: the digits' places, then the separators'.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const year_month_day date{year(number(0, 4)), month(number(5, 2)), day(number(8, 2))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::string JsonLine(const Request& request, const Outcome& outcome) {
  // Insertion order is the line's order; a field with no value is null.
  nlohmann::ordered_json line;
  // A manifest target names its manifest: the file's URL comes from it.
  line["url"] = WithoutUserInformation(!request.url.empty()            ? request.url
                                       : !request.tufMetadataUrl.empty() ? request.tufMetadataUrl
                                                                         : request.manifestUrl);
  line["file"] = request.localFile;
  line["result"] = JsonResultName(outcome);
  line["detail"] = Masked(outcome.detail, request.password);
  line["bytes"] = outcome.bytes;
  line["fetched"] = outcome.fetched.value_or(0);
  line["remote_date"] = nullptr;
  if (outcome.remoteDate) line["remote_date"] = Iso8601Utc(*outcome.remoteDate);
  // Only where the server told it (a committed download).
  if (outcome.reused) line["reused"] = *outcome.reused;
  line["verified"] = nullptr;
  if (!outcome.verified.empty()) line["verified"] = outcome.verified;
  // The release's own (manifest and TUF targets); null for a plain URL.
  line["version"] = nullptr;
  if (!outcome.version.empty()) line["version"] = outcome.version;
  line["serial"] = nullptr;
  if (outcome.serial) line["serial"] = *outcome.serial;
  line["sha256"] = nullptr;
  if (!outcome.sha256.empty()) line["sha256"] = outcome.sha256;
  return line.dump(-1, ' ', false, kInvalidUtf8) + "\n";
}

}  // namespace zorvan_update
