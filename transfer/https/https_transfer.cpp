#include "transfer/https/https_transfer.h"

#include <climits>
#include <new>

#include "transfer/common/body_file.h"
#include "transfer/https/curl_handles.h"
#include "transfer/https/idle_clock.h"

namespace quenlo {
namespace {

// The length as the reports carry it: 0 when unknown, INT32_MIN beyond 32 bits (the first
// engine's rule for a Content-Length it cannot hold).
int32_t ReportedLength(curl_off_t length) {
  if (length < 0) return 0;
  return length > INT32_MAX ? INT32_MIN : static_cast<int32_t>(length);
}

// One run of RunHttpsTransfer: what libcurl's callbacks see, and the single final hook.
class HttpsTransfer {
 public:
  HttpsTransfer(const TransferRequest& request, TransferHooks& hooks)
      : request_(request), hooks_(hooks), idle_(request.lowSpeed) {}

  void Run() noexcept {
    try {
      if (!StartHttpsEngine())
        return hooks_.Failed(kTransferFailed, kCurlNotInitialised, progress_);
      ParsedUrl parsed = ParseHttpsUrl(request_.url);
      if (!parsed.url) return hooks_.ConnectFailed(kHostNotResolved, parsed.refusal);
      ErrorBuffer error;
      EasyHandle easy =
          NewEasyHandle(parsed, request_.user, request_.password, request_.options, error);
      if (!easy || !SetCallbacks(easy.get(), parsed) ||
          !ApplyOptions(easy.get(), request_.options, headers_))
        return hooks_.Failed(kOutOfMemory, {}, progress_);
      easy_ = easy.get();
      End(curl_easy_perform(easy_), error.data(), parsed);
    } catch (const std::bad_alloc&) {  // every hook runs last on its way, so none ran yet
      (void)file_.Close();
      hooks_.Failed(kOutOfMemory, {}, progress_);
    }
  }

 private:
  bool SetCallbacks(CURL* easy, ParsedUrl& url) {
    // The idle clock's header callback stays; its tick is part of this transfer's own.
    return WatchIdle(easy, idle_, url.downgrade) &&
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
      if (long status = ReplyStatus(easy_); !IsSuccess(status)) {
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
    if (ErrorNumber e =
            request_.memoryMode ? AppendToBody(progress_.body, bytes) : file_.Write(bytes)) {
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

  void End(CURLcode code, const char* detail, const ParsedUrl& url) {
    if (stopped_) {
      if (ErrorNumber e = file_.Close()) return hooks_.Failed(e, {}, progress_);
      return hooks_.Finished(progress_);
    }
    if (code == CURLE_OK && !bodyStarted_) {
      ReadReply();
      if (IsSuccess(ReplyStatus(easy_)) && !Refused())
        openFailure_ = StartBody();  // an empty body: the file is emptied now
    }
    // The last gathered bytes are written now: their failure is a write failure like any other.
    if (ErrorNumber e = file_.Close(); writeFailure_ == kOk) writeFailure_ = e;
    if (idle_.HasExpired()) return hooks_.Failed(kTransferTimedOut, idle_.Text(), progress_);
    if (!refusal_.empty()) return hooks_.Failed(kTransferFailed, refusal_, progress_);
    if (openFailure_ != kOk) return hooks_.OpenFailed(openFailure_);
    if (writeFailure_ != kOk) return hooks_.Failed(writeFailure_, {}, progress_);
    if (code == CURLE_OK && refusedStatus_ == 0 && !IsSuccess(ReplyStatus(easy_)))
      refusedStatus_ = ReplyStatus(easy_);
    if (refusedStatus_ != 0)
      return hooks_.Failed(kHttpStatus, StatusText(refusedStatus_), progress_);
    if (code == CURLE_OK) {
      progress_.replyComplete = true;
      hooks_.Portion(progress_, 0);  // the end of the stream, reported as the first engine does
      return hooks_.Finished(progress_);
    }
    CurlFailure failure = FailureOf(code, detail, url);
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

}  // namespace

void RunHttpsTransfer(const TransferRequest& request, TransferHooks& hooks) {
  HttpsTransfer(request, hooks).Run();
}

}  // namespace quenlo
