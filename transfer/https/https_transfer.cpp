#include "https/https_transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <new>

#include "common/body_file.h"
#include "https/curl_handles.h"

namespace quenlo {
namespace {

constexpr std::string_view kNotInitialised = "libcurl could not be initialised";
constexpr std::string_view kNothingReceived = "Timeout: nothing received for 15 s";
constexpr auto kIdleLimit = std::chrono::seconds(15);
using Clock = std::chrono::steady_clock;

// The length as the reports carry it: 0 when unknown, INT32_MIN beyond 32 bits (the first
// engine's rule for a Content-Length it cannot hold).
int32_t ReportedLength(curl_off_t length) {
  if (length < 0) return 0;
  return length > INT32_MAX ? INT32_MIN : static_cast<int32_t>(length);
}

long StatusOf(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The idle limit: a failure once nothing was received for kIdleLimit; and the low-speed bound,
// the same watch as the first engine's (libcurl's own low-speed rule is a rate averaged over a few
// seconds, not a count of bytes in a window). The wait for a connection is libcurl's connect
// time-out, so both clocks run only once a connection stands.
class IdleClock {
 public:
  explicit IdleClock(LowSpeedBound bound = {}) : lowSpeed_(bound) {}

  void Start(CURL* easy) {
    easy_ = easy;
    last_ = Clock::now();
  }
  // At a tick of libcurl's progress callback; received is its body count so far.
  bool Expired(curl_off_t received) {
    const Clock::time_point now = Clock::now();
    if (!Connected()) {
      counted_ = received;
      last_ = now;
      return false;
    }
    const int64_t bytes = static_cast<int64_t>(received) + headerBytes_;
    if (!watching_) {
      watching_ = true;
      lowSpeed_.Start(now, bytes);
    }
    tooSlow_ = lowSpeed_.Expired(now, bytes);
    if (received != counted_) {
      counted_ = received;
      last_ = now;
    }
    expired_ = tooSlow_ || now - last_ >= kIdleLimit;
    return expired_;
  }
  bool HasExpired() const { return expired_; }
  // The time-out's text: the idle limit's, or the low-speed bound's with its figures.
  std::string Text() const {
    if (!tooSlow_) return std::string(kNothingReceived);
    return "Timeout: fewer than " + std::to_string(lowSpeed_.Bound().minBytes) + " bytes in " +
           std::to_string(lowSpeed_.Bound().window.count()) + " s";
  }

  // A header callback: every header line counts as received, those of redirects too.
  static size_t OnHeader(char*, size_t, size_t length, void* clock) {
    auto& self = *static_cast<IdleClock*>(clock);
    self.last_ = Clock::now();
    self.headerBytes_ += static_cast<int64_t>(length);
    return length;
  }
  static int OnTick(void* clock, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return static_cast<IdleClock*>(clock)->Expired(received) ? 1 : 0;
  }

 private:
  bool Connected() const {
    curl_off_t connectedAfter = 0;
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &connectedAfter);
    return connectedAfter > 0;
  }

  CURL* easy_ = nullptr;
  Clock::time_point last_;
  curl_off_t counted_ = 0;
  int64_t headerBytes_ = 0;
  LowSpeedWatch lowSpeed_;
  bool watching_ = false;
  bool tooSlow_ = false;
  bool expired_ = false;
};

// Puts the idle limit on the handle (its header and progress callbacks).
bool WatchIdle(CURL* easy, IdleClock& idle) {
  idle.Start(easy);
  return curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &IdleClock::OnHeader) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HEADERDATA, &idle) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &IdleClock::OnTick) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &idle) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
}

// One run of RunHttpsTransfer: what libcurl's callbacks see, and the single final hook.
class HttpsTransfer {
 public:
  HttpsTransfer(const TransferRequest& request, TransferHooks& hooks)
      : request_(request), hooks_(hooks), idle_(request.lowSpeed) {}

  void Run() noexcept {
    try {
      if (!StartHttpsEngine()) return hooks_.Failed(kTransferFailed, kNotInitialised, progress_);
      ParsedUrl parsed = ParseHttpsUrl(request_.url);
      if (!parsed.url) return hooks_.ConnectFailed(kHostNotResolved, parsed.refusal);
      ErrorBuffer error;
      EasyHandle easy = NewEasyHandle(parsed.url.get(), request_.user, request_.password,
                                      request_.options, error);
      if (!easy || !SetCallbacks(easy.get()) || !ApplyOptions(easy.get(), request_.options, headers_))
        return hooks_.Failed(kOutOfMemory, {}, progress_);
      easy_ = easy.get();
      End(curl_easy_perform(easy_), error.data());
    } catch (const std::bad_alloc&) {  // every hook runs last on its way, so none ran yet
      (void)file_.Close();
      hooks_.Failed(kOutOfMemory, {}, progress_);
    }
  }

 private:
  bool SetCallbacks(CURL* easy) {
    // The idle clock's header callback stays; its tick is part of this transfer's own.
    return WatchIdle(easy, idle_) &&
           curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpsTransfer::OnBody) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpsTransfer::OnTick) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this) == CURLE_OK;
  }

  // libcurl passes only the body of the reply it ends with: those of followed redirects and of
  // answered challenges it drops itself. Each call brings one TLS record (16 KiB at most), which
  // the BodyFile gathers into writes of 256 KiB. libcurl's own receive buffer (16 KiB) stays: for
  // 256 MiB from loopback nginx, medians of 9 runs took 407 ms with it, 411 ms with a
  // CURLOPT_BUFFERSIZE of 64 KiB, 454 ms with 128 KiB and 434 ms with 512 KiB (curl: 446 ms),
  // for each call still brings one record.
  static size_t OnBody(char* data, size_t, size_t length, void* self) {
    return static_cast<HttpsTransfer*>(self)->Take(std::string_view(data, length)) ? length : 0;
  }

  // Runs at least once a second, also while nothing arrives.
  static int OnTick(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<HttpsTransfer*>(self);
    if (transfer.hooks_.StopRequested()) {
      transfer.stopped_ = true;
      return 1;
    }
    return transfer.idle_.Expired(received) ? 1 : 0;
  }

  // Once, when the final reply's header is in: the fields go to the hooks.
  void ReadReply() {
    if (replyRead_) return;
    replyRead_ = true;
    reply_ = FieldsOfReply(easy_);
    progress_.contentLength = reply_.contentLength;
    hooks_.ReplyArrived(reply_);
  }

  // A 2xx reply whose body is not the file's bytes, or is not where a resume continues: the
  // local file stays as it is.
  bool Refused() {
    if (IsContentCoded(reply_.contentEncoding)) {
      refusal_ = UnexpectedEncodingText(reply_.contentEncoding);
    } else if (Resumes() && !reply_.contentRange.starts_with(
                                "bytes " + std::to_string(request_.options.resumeFrom) + "-")) {
      refusal_ = "the reply's Content-Range does not continue at byte " +
                 std::to_string(request_.options.resumeFrom);
    }
    return !refusal_.empty();
  }

  bool Resumes() const { return request_.options.resumeFrom > 0 && reply_.status == 206; }

  // The reply is a 2xx one: from here on the local file is the body's. A resume answered with
  // 206 continues the file at its offset, any other 2xx reply starts it again.
  ErrorNumber StartBody() {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const int64_t offset = Resumes() ? request_.options.resumeFrom : 0;
    progress_.expectedLength = ReportedLength(length < 0 ? length : length + offset);
    progress_.contentLength = length < 0 ? -1 : length + offset;
    progress_.totalReceived = offset;
    bodyStarted_ = true;
    ErrorNumber opened = request_.memoryMode ? kOk : file_.Open(request_.localFile, offset, length);
    progress_.fileOpened = opened == kOk && !request_.memoryMode;
    return opened;
  }

  bool Take(std::string_view bytes) {
    if (!bodyStarted_) {
      ReadReply();
      if (long status = StatusOf(easy_); !IsSuccess(status)) {
        refusedStatus_ = status;  // the local file stays as it is
        return false;
      }
      if (Refused()) return false;
      if (ErrorNumber e = StartBody()) {
        openFailure_ = e;
        return false;
      }
    }
    const int64_t maxBytes = request_.options.maxBytes;
    if (maxBytes > 0 && progress_.totalReceived + static_cast<int64_t>(bytes.size()) > maxBytes) {
      refusal_ = MaxBytesText(maxBytes);
      progress_.pastMaxBytes = true;
      return false;
    }
    // A memory body stops at kMaxBodySize (7), as the first engine's does.
    if (ErrorNumber e = request_.memoryMode ? AppendToBody(progress_.body, bytes)
                                             : file_.Write(bytes)) {
      writeFailure_ = e;
      return false;
    }
    // The count is a 32-bit one, as the reports carry it.
    progress_.received = static_cast<int32_t>(static_cast<uint32_t>(progress_.received) +
                                              static_cast<uint32_t>(bytes.size()));
    progress_.totalReceived += static_cast<int64_t>(bytes.size());
    if (hooks_.Portion(progress_, bytes.size())) return true;
    stopped_ = true;
    return false;
  }

  void End(CURLcode code, const char* detail) {
    if (stopped_) {
      if (ErrorNumber e = file_.Close()) return hooks_.Failed(e, {}, progress_);
      return hooks_.Finished(progress_);
    }
    if (code == CURLE_OK && !bodyStarted_) {
      ReadReply();
      if (IsSuccess(StatusOf(easy_)) && !Refused())
        openFailure_ = StartBody();  // an empty body: the file is emptied now
    }
    // The last gathered bytes are written now: their failure is a write failure like any other.
    if (ErrorNumber e = file_.Close(); writeFailure_ == kOk) writeFailure_ = e;
    if (idle_.HasExpired()) return hooks_.Failed(kTransferTimedOut, idle_.Text(), progress_);
    if (!refusal_.empty()) return hooks_.Failed(kTransferFailed, refusal_, progress_);
    if (openFailure_ != kOk) return hooks_.OpenFailed(openFailure_);
    if (writeFailure_ != kOk) return hooks_.Failed(writeFailure_, {}, progress_);
    if (code == CURLE_OK && refusedStatus_ == 0 && !IsSuccess(StatusOf(easy_)))
      refusedStatus_ = StatusOf(easy_);
    if (refusedStatus_ != 0)
      return hooks_.Failed(kHttpStatus, StatusText(refusedStatus_), progress_);
    if (code == CURLE_OK) {
      progress_.replyComplete = true;
      hooks_.Portion(progress_, 0);  // the end of the stream, reported as the first engine does
      return hooks_.Finished(progress_);
    }
    CurlFailure failure = FailureOf(code, detail);
    if (failure.number == kHostNotResolved || failure.number == kConnectFailed)
      return hooks_.ConnectFailed(failure.number, failure.text);
    hooks_.Failed(failure.number, failure.text, progress_);
  }

  const TransferRequest& request_;
  TransferHooks& hooks_;
  CURL* easy_ = nullptr;
  TransferProgress progress_;
  BodyFile file_;
  bool bodyStarted_ = false;
  bool stopped_ = false;
  IdleClock idle_;
  HeaderList headers_;
  ReplyFields reply_;
  bool replyRead_ = false;
  std::string refusal_;  // 114: the reply is not the file's bytes, or the body passed maxBytes
  long refusedStatus_ = 0;
  ErrorNumber openFailure_ = kOk;
  ErrorNumber writeFailure_ = kOk;
};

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

void FillInfo(HttpsFileInfo& info, const ParsedUrl& parsed, const std::string& user,
              const std::string& password, const TransferOptions& options) {
  if (!parsed.url) {
    info.number = kHostNotResolved;
    info.text = parsed.refusal;
    return;
  }
  ErrorBuffer error;
  EasyHandle easy = NewEasyHandle(parsed.url.get(), user, password, options, error);
  IdleClock idle;
  HeaderList headers;
  TransferOptions look = options;  // a look sends no range of its own
  look.ranges.clear();
  look.resumeFrom = 0;
  if (!easy || curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L) != CURLE_OK ||
      !WatchIdle(easy.get(), idle) || !ApplyOptions(easy.get(), look, headers)) {
    info.number = kOutOfMemory;
    return;
  }
  CURLcode code = curl_easy_perform(easy.get());
  bool ranged = false;
  if (code == CURLE_OK && (StatusOf(easy.get()) == 405 || StatusOf(easy.get()) == 501)) {
    error[0] = '\0';
    ranged = true;
    code = GetFirstByte(easy.get());
  }
  if (idle.HasExpired()) {
    info.number = kTransferTimedOut;
    info.text = idle.Text();
    return;
  }
  if (code != CURLE_OK) {
    CurlFailure failure = FailureOf(code, error.data());
    info.number = failure.number;
    info.text = std::move(failure.text);
    return;
  }
  info.status = StatusOf(easy.get());
  info.fields = FieldsOfReply(easy.get());
  info.lastModified = HeaderValue(easy.get(), "Last-Modified");
  std::optional<std::string> contentRange = HeaderValue(easy.get(), "Content-Range");
  // An empty file has no first byte: 416 with "bytes */0" is its answer.
  if (ranged && contentRange && (info.status == 206 || info.status == 416)) {
    info.size = RangeTotal(*contentRange);
    if (info.status == 416 && info.size >= 0) return;
  } else if (std::optional<std::string> length = HeaderValue(easy.get(), "Content-Length")) {
    info.size = SizeValue(*length);
  }
  if (!IsSuccess(info.status)) {
    info.number = kHttpStatus;
    info.text = StatusText(info.status);
  }
}

}  // namespace

bool IsHttpsEngineUrl(std::string_view url) {
  size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  std::string_view scheme = url.substr(0, end);
  auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), schemeChar))
    return false;
  constexpr std::string_view kHttp = "http";
  return !std::equal(scheme.begin(), scheme.end(), kHttp.begin(), kHttp.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool StartHttpsEngine() {
  // Run on the first https use, not at load: the initialisation (TLS library set-up included)
  // costs each process about 1 ms and 2 MiB, which http-only hosts need not pay. Once per
  // process; libcurl 7.84 and later (CURL_VERSION_THREADSAFE) let it run beside other threads.
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return started;
}

void RunHttpsTransfer(const TransferRequest& request, TransferHooks& hooks) {
  HttpsTransfer(request, hooks).Run();
}

HttpsFileInfo HttpsRemoteFileInfo(const std::string& url, const std::string& user,
                                  const std::string& password, const TransferOptions& options) {
  HttpsFileInfo info;
  try {
    if (!StartHttpsEngine()) {
      info.number = kTransferFailed;
      info.text = kNotInitialised;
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
