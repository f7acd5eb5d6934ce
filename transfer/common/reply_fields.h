// What a caller of the new exports learns of a reply's header, and how its values are read; both
// engines fill it (the HTTP/1.0 engine from the header text, the https engine from libcurl).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quenlo {

struct ReplyFields {
  int32_t status = 0;
  int64_t contentLength = -1;  // -1: none, or not a size
  std::string etag;
  std::string lastModified;
  std::string contentType;
  std::string contentRange;
  std::string contentEncoding;
  int32_t retryAfter = -1;  // seconds from now; -1 none
  int32_t maxAge = -1;      // Cache-Control max-age in seconds; -1 none
};

// Where the new exports' onLine texts go: a request line or a status line, never a credential.
struct LineSink {
  void (*call)(void* context, const char* line) = nullptr;
  void* context = nullptr;

  explicit operator bool() const { return call != nullptr; }
  // line without its line end; copied so that it ends with a zero byte. Throws std::bad_alloc.
  void operator()(std::string_view line) const {
    if (call != nullptr) call(context, std::string(line).c_str());
  }
};

// "HTTP " + status. Throws std::bad_alloc.
std::string StatusFailureText(int32_t status);
// "the body is larger than maxBytes (N)". Throws std::bad_alloc.
std::string MaxBytesText(int64_t maxBytes);

// A Content-Encoding that changes the bytes: anything but none or "identity" (in any case).
bool IsContentCoded(std::string_view contentEncoding);
// "unexpected Content-Encoding: " + the value, as the new failure reports it.
std::string UnexpectedEncodingText(std::string_view contentEncoding);

// Retry-After: delay seconds, or an HTTP-date turned into seconds from now (0 once past); -1 when
// it is neither.
int32_t RetryAfterSeconds(std::string_view value, std::time_t now);
// The max-age directive of a Cache-Control value; -1 without one.
int32_t MaxAgeSeconds(std::string_view cacheControl);
// A size of a header value (digits only, around optional blanks); -1 when it is not one.
int64_t SizeOfValue(std::string_view value);

// The fields of a whole header block (status line first, lines ending with CR LF or LF).
// Throws std::bad_alloc.
ReplyFields FieldsOfHeader(std::string_view header, std::time_t now);

// The header's first line, without its line end.
std::string_view FirstLine(std::string_view header);

}  // namespace quenlo
