/*
 * Turns the header text of a reply into typed fields and builds the texts of some failures.
 * FieldsOfHeader reads the status line, then splits further lines at the colon and passes sizes,
 * delays and ages to their own readers. Those share SizeOfValue for digits and report an unusable
 * value as -1 instead of failing. Nothing is kept between calls; the current time comes in as an
 * argument.
 */
#include "transfer/common/reply_fields.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>

namespace quenlo {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for a negative char, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

int32_t ClampedSeconds(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form a server must send; -1 otherwise.
std::time_t ParseHttpDate(std::string_view value) {
  std::string text(value);
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // Text left over after GMT refuses the date; timegm then reads the parts as UTC, whatever the
  // local time zone.
  if (end == nullptr || *end != '\0') return -1;
  return ::timegm(&parts);
}

}  // namespace

std::string StatusFailureText(int32_t status) { return "HTTP " + std::to_string(status); }

std::string MaxBytesText(int64_t maxBytes) {
  return "the body is larger than maxBytes (" + std::to_string(maxBytes) + ")";
}

bool IsContentCoded(std::string_view contentEncoding) {
  std::string_view value = Trim(contentEncoding);
  return !value.empty() && !EqualsIgnoringCase(value, "identity");
}

std::string UnexpectedEncodingText(std::string_view contentEncoding) {
  return "unexpected Content-Encoding: " + std::string(Trim(contentEncoding));
}

int64_t SizeOfValue(std::string_view value) {
  value = Trim(value);
  int64_t size = -1;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
  // from_chars also takes a minus sign and stops quietly at the first other character, so "-5"
  // fails on the range and "12a" on the end; a number too large for 64 bits sets error.
  return !value.empty() && error == std::errc() && end == value.data() + value.size() && size >= 0
             ? size
             : -1;
}

int32_t RetryAfterSeconds(std::string_view value, std::time_t now) {
  if (int64_t seconds = SizeOfValue(value); seconds >= 0) return ClampedSeconds(seconds);
  std::time_t at = ParseHttpDate(Trim(value));
  // A date 90 seconds ahead gives 90 and a past one 0, so -1 keeps meaning that neither form was
  // read.
  return at < 0 ? -1 : ClampedSeconds(static_cast<int64_t>(at) - now);
}

int32_t MaxAgeSeconds(std::string_view cacheControl) {
  constexpr std::string_view kMaxAge = "max-age=";
  while (!cacheControl.empty()) {
    size_t comma = cacheControl.find(',');
    std::string_view directive = Trim(cacheControl.substr(0, comma));
    // The size must exceed the prefix, so a bare "max-age=" is passed over. In "public,
    // max-age=60" the second round finds 60.
    if (directive.size() > kMaxAge.size() &&
        EqualsIgnoringCase(directive.substr(0, kMaxAge.size()), kMaxAge)) {
      std::string_view number = directive.substr(kMaxAge.size());
      // A lone quote would otherwise count as both ends, and the length would wrap below zero.
      if (number.size() >= 2 && number.front() == '"' && number.back() == '"')
        number = number.substr(1, number.size() - 2);
      int64_t seconds = SizeOfValue(number);
      // The first max-age with a value decides: a malformed one gives -1 without a look at later
      // directives.
      return seconds < 0 ? -1 : ClampedSeconds(seconds);
    }
    if (comma == std::string_view::npos) break;
    cacheControl.remove_prefix(comma + 1);
  }
  return -1;
}

std::string_view FirstLine(std::string_view header) {
  return header.substr(0, header.find_first_of("\r\n"));
}

ReplyFields FieldsOfHeader(std::string_view header, std::time_t now) {
  ReplyFields fields;
  std::string_view statusLine = FirstLine(header);
  if (size_t space = statusLine.find(' ');
      statusLine.starts_with("HTTP/") && space != std::string_view::npos) {
    // "HTTP/1.1 404 Not Found" gives 404; in "HTTP/1.1 20 OK" the cut is "20 ", whose blank stops
    // the parse early, and status stays 0.
    std::string_view code = statusLine.substr(space + 1, 3);
    int32_t status = 0;
    auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (error == std::errc() && end == code.data() + code.size()) fields.status = status;
  }
  size_t at = statusLine.size();
  while (at < header.size()) {
    // Skips line ends and empty lines alike, so an empty line does not end the scan; header must
    // not run on into the body.
    size_t start = header.find_first_not_of("\r\n", at);
    if (start == std::string_view::npos) break;
    size_t end = header.find_first_of("\r\n", start);
    std::string_view line = header.substr(start, end == std::string_view::npos ? end : end - start);
    at = end == std::string_view::npos ? header.size() : end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    // A repeated field overwrites the earlier one, even a good Content-Length with -1.
    if (EqualsIgnoringCase(name, "Content-Length"))
      fields.contentLength = SizeOfValue(value);
    else if (EqualsIgnoringCase(name, "ETag"))
      fields.etag = value;
    else if (EqualsIgnoringCase(name, "Last-Modified"))
      fields.lastModified = value;
    else if (EqualsIgnoringCase(name, "Content-Type"))
      fields.contentType = value;
    else if (EqualsIgnoringCase(name, "Content-Range"))
      fields.contentRange = value;
    else if (EqualsIgnoringCase(name, "Content-Encoding"))
      fields.contentEncoding = value;
    else if (EqualsIgnoringCase(name, "Retry-After"))
      fields.retryAfter = RetryAfterSeconds(value, now);
    else if (EqualsIgnoringCase(name, "Cache-Control"))
      fields.maxAge = MaxAgeSeconds(value);
  }
  return fields;
}

}  // namespace quenlo
