#include "transfer/https/https_remote_look.h"

#include <charconv>
#include <new>
#include <string_view>
#include <utility>

#include "transfer/common/error_number.h"
#include "transfer/https/curl_handles.h"
#include "transfer/https/idle_clock.h"

namespace quenlo {
namespace {

// A header of the last reply, or nothing.
std::optional<std::string> HeaderValue(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
  return std::string(header->value);
}

int64_t SizeValue(std::string_view text) {
  int64_t size = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  return error == std::errc() && end == text.data() + text.size() && size >= 0 ? size : -1;
}

// The total of "bytes 0-0/1234" or "bytes */1234"; -1 when it is "*" or malformed.
int64_t RangeTotal(std::string_view contentRange) {
  size_t slash = contentRange.rfind('/');
  return slash == std::string_view::npos ? -1 : SizeValue(contentRange.substr(slash + 1));
}

// What the range request reads: its one byte; more (a server that ignores the range) ends it.
struct FirstByte {
  size_t taken = 0;
  bool cut = false;
};

size_t TakeFirstByte(char*, size_t, size_t length, void* context) {
  auto& first = *static_cast<FirstByte*>(context);
  if (first.taken + length > 1) {
    first.cut = true;
    return 0;
  }
  first.taken += length;
  return length;
}

// The fallback GET of the first byte on the same handle; the outcome as a HEAD's would be.
CURLcode GetFirstByte(CURL* easy) {
  FirstByte first;
  if (curl_easy_setopt(easy, CURLOPT_NOBODY, 0L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_RANGE, "0-0") != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TakeFirstByte) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &first) != CURLE_OK)
    return CURLE_OUT_OF_MEMORY;
  CURLcode code = curl_easy_perform(easy);
  return code == CURLE_WRITE_ERROR && first.cut ? CURLE_OK : code;
}

// Puts HEAD, the idle limit and the options on the handle, which points at look.onLine: look
// outlives the handle's requests. False when libcurl refuses one of them.
bool PrepareLook(CURL* easy, const TransferOptions& look, IdleClock& idle,
                 DowngradeWatch& downgrade, HeaderList& headers) {
  return curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK &&
         WatchIdle(easy, idle, downgrade) && ApplyOptions(easy, look, headers);
}

// HEAD, then the first byte when the server refuses HEAD; ranged says whether that ran.
CURLcode PerformLook(CURL* easy, ErrorBuffer& error, bool& ranged) {
  CURLcode code = curl_easy_perform(easy);
  ranged = false;
  if (code == CURLE_OK && (ReplyStatus(easy) == 405 || ReplyStatus(easy) == 501)) {
    error[0] = '\0';
    ranged = true;
    code = GetFirstByte(easy);
  }
  return code;
}

// The status, fields, Last-Modified and size of the reply the look ended with.
void ReadLookReply(HttpsFileInfo& info, CURL* easy, bool ranged) {
  info.status = ReplyStatus(easy);
  info.fields = FieldsOfReply(easy);
  info.lastModified = HeaderValue(easy, "Last-Modified");
  std::optional<std::string> contentRange = HeaderValue(easy, "Content-Range");
  // An empty file has no first byte: 416 with "bytes */0" is its answer.
  if (ranged && contentRange && (info.status == 206 || info.status == 416)) {
    info.size = RangeTotal(*contentRange);
    if (info.status == 416 && info.size >= 0) return;
  } else if (std::optional<std::string> length = HeaderValue(easy, "Content-Length")) {
    info.size = SizeValue(*length);
  }
  if (!IsSuccess(info.status)) {
    info.number = kHttpStatus;
    info.text = StatusText(info.status);
  }
}

void FillInfo(HttpsFileInfo& info, ParsedUrl parsed, const std::string& user,
              const std::string& password, const TransferOptions& options) {
  if (!parsed.url) {
    info.number = kHostNotResolved;
    info.text = parsed.refusal;
    return;
  }
  ErrorBuffer error;
  EasyHandle easy = NewEasyHandle(parsed, user, password, options, error);
  IdleClock idle;
  HeaderList headers;
  TransferOptions look = options;  // a look sends no range of its own
  look.ranges.clear();
  look.resumeFrom = 0;
  if (!easy || !PrepareLook(easy.get(), look, idle, parsed.downgrade, headers)) {
    info.number = kOutOfMemory;
    return;
  }
  bool ranged = false;
  CURLcode code = PerformLook(easy.get(), error, ranged);
  if (idle.HasExpired()) {
    info.number = kTransferTimedOut;
    info.text = idle.Text();
    return;
  }
  if (code != CURLE_OK) {
    CurlFailure failure = FailureOf(code, error.data(), parsed);
    info.number = failure.number;
    info.text = std::move(failure.text);
    return;
  }
  ReadLookReply(info, easy.get(), ranged);
}

}  // namespace

HttpsFileInfo HttpsRemoteFileInfo(const std::string& url, const std::string& user,
                                  const std::string& password, const TransferOptions& options) {
  HttpsFileInfo info;
  try {
    if (!StartHttpsEngine()) {
      info.number = kTransferFailed;
      info.text = kCurlNotInitialised;
      return info;
    }
    FillInfo(info, ParseHttpsUrl(url), user, password, options);
  } catch (const std::bad_alloc&) {
    info = HttpsFileInfo{};
    info.number = kOutOfMemory;
  }
  return info;
}

}  // namespace quenlo
