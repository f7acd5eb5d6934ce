#include "transfer/jobs/quenlo_job.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "transfer/common/file.h"
#include "transfer/jobs/async_job.h"
#include "transfer/jobs/job_files.h"
#include "transfer/jobs/report_pause.h"

namespace quenlo {
namespace {

// A text field of the reply: the whole value, or empty when it does not fit (a cut ETag or
// date would be a wrong one).
template <size_t N>
void CopyField(char (&field)[N], const std::string& value) {
  std::memset(field, 0, N);
  if (value.size() < N) std::memcpy(field, value.data(), value.size());
}

class QuenloJob final : public AsyncJob {
 public:
  explicit QuenloJob(WorkerStart start)
      : AsyncJob(std::move(start), {"Error while processing in QuenloDownloadAsync: ", false}),
        callbacks_(Settings()->callbacks) {}

  void ReplyArrived(const ReplyFields& fields) override {
    replyArrived_ = true;
    if (callbacks_.onReply == nullptr) return;
    QuenloReply reply{};
    FillReply(fields, reply);
    callbacks_.onReply(Handle(), &reply);
  }

  bool Portion(const TransferProgress& progress, size_t) override {
    if (callbacks_.onProgress != nullptr)
      callbacks_.onProgress(Handle(), progress.contentLength < 0 ? 0 : progress.contentLength,
                            progress.totalReceived, &cancelWord_);
    return !StopRequested();
  }

  bool StopRequested() override {
    // The caller may write its word from another thread at any time; read it whole.
    int32_t* word = Settings()->cancel;
    return cancelWord_ != 0 || (word != nullptr && std::atomic_ref<int32_t>(*word).load(
                                                       std::memory_order_relaxed) != 0);
  }

  void Finished(TransferProgress& progress) override {
    if (StopRequested()) return CancelJob(progress);
    // The HTTP/1.0 engine ends at the end of the stream, also of one that never held a status
    // line: that is no download (libcurl fails such a reply itself, and checks it whole).
    if (!progress.replyComplete && !replyArrived_) {
      RemoveEmptied(progress);
      return ReportJoined({"the server closed the connection without a reply"});
    }
    if (Request().memoryMode) {
      if (callbacks_.onDoneData != nullptr) {
        callbacks_.onDoneData(Handle(), progress.body.data(),
                              static_cast<int32_t>(progress.body.size()));
        PauseAfterReport();
      }
      return;
    }
    // The HTTP/1.0 engine ends at the end of the stream: a body shorter than its length is cut.
    if (!progress.replyComplete && progress.contentLength >= 0 &&
        progress.totalReceived != progress.contentLength) {
      return ReportJoined({"the body ended after " + std::to_string(progress.totalReceived) +
                           " of " + std::to_string(progress.contentLength) + " bytes"});
    }
    ReportDigests(progress);
    if (callbacks_.onDone != nullptr) callbacks_.onDone(Handle());
  }

  // A failure on the way keeps the body bytes that arrived, so that a later job can resume from
  // them; a local file that the transfer emptied and nothing was written to goes, and so does a
  // body past maxBytes, which no resume could make right.
  void Failed(int32_t number, std::string_view text, const TransferProgress& progress) override {
    RemoveEmptied(progress);  // before the report, after which the caller may look
    AsyncJob::Failed(number, text, progress);
  }

 private:
  void RemoveEmptied(const TransferProgress& progress) {
    if (progress.fileOpened && (progress.totalReceived == 0 || progress.pastMaxBytes))
      DeleteLocalFile(Request().localFile);
  }
  void ReportError(const char* message) override {
    if (callbacks_.onError == nullptr) return;
    callbacks_.onError(Handle(), message, static_cast<int32_t>(std::strlen(message)));
    PauseAfterReport();
  }
  // Only digests that were asked for and made; a caller without them reads the file itself.
  void ReportDigests(const TransferProgress& progress) {
    if (callbacks_.onDigests == nullptr || !progress.digests || progress.digests->computed == 0)
      return;
    callbacks_.onDigests(Handle(), &*progress.digests);
  }
  void ReportDone() override {
    if (callbacks_.onDone != nullptr) callbacks_.onDone(Handle());
  }

  QuenloCallbacks callbacks_;
  bool replyArrived_ = false;  // a whole reply header came in
};

}  // namespace

void FillReply(const ReplyFields& fields, QuenloReply& reply) {
  reply.status = fields.status;
  reply.contentLength = fields.contentLength;
  CopyField(reply.etag, fields.etag);
  CopyField(reply.lastModified, fields.lastModified);
  CopyField(reply.contentType, fields.contentType);
  CopyField(reply.contentRange, fields.contentRange);
  reply.retryAfter = fields.retryAfter;
  reply.maxAge = fields.maxAge;
}

void RunQuenloJob(WorkerStart start) { RunJob<QuenloJob>(std::move(start)); }

}  // namespace quenlo
