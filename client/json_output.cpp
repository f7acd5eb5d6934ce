#include "json_output.h"

#include <cstdio>

namespace zorvan_update {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at the start of text, or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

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

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const char c = text.front();
    const auto byte = static_cast<unsigned char>(c);
    std::size_t used = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else if (const std::size_t length = Utf8SequenceLength(text); length == 0) {
      out += kReplacement;
    } else {
      out += text.substr(0, length);
      used = length;
    }
    text.remove_prefix(used);
  }
  out += '"';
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
  std::string line = "{\"url\":";
  // A manifest target names its manifest: the file's URL comes from it.
  AppendJsonString(line, WithoutUserInformation(request.url.empty() ? request.manifestUrl : request.url));
  line += ",\"file\":";
  AppendJsonString(line, request.localFile);
  line += ",\"result\":";
  AppendJsonString(line, ResultName(outcome.result));
  line += ",\"detail\":";
  AppendJsonString(line, Masked(outcome.detail, request.password));
  line += ",\"bytes\":" + std::to_string(outcome.bytes);
  line += ",\"remote_date\":";
  if (outcome.remoteDate)
    AppendJsonString(line, Iso8601Utc(*outcome.remoteDate));
  else
    line += "null";
  // Only where the server told them (a committed download), so that other lines stay as they were.
  for (const auto& [name, bytes] : {std::pair{",\"fetched\":", outcome.fetched}, std::pair{",\"reused\":", outcome.reused}})
    if (bytes) line += name + std::to_string(*bytes);
  line += ",\"verified\":";
  if (outcome.verified.empty())
    line += "null";
  else
    AppendJsonString(line, outcome.verified);
  line += "}\n";
  return line;
}

}  // namespace zorvan_update
