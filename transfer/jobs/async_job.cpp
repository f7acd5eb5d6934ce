/*
 * Carries one download job from its leased slot to its final report. Run picks an engine by the
 * URL, has it prepare the request, fills in texts and options, then passes the engine the request
 * and the job itself as its hooks. The failure handlers turn a failed step into a message, and the
 * derived worker's ReportError and ReportDone deliver the outcome. They read names from request_,
 * so it must be filled before the engine runs.
 */
#include "transfer/jobs/async_job.h"

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "transfer/common/file.h"
#include "transfer/jobs/engine_table.h"
#include "transfer/jobs/job_files.h"

namespace quenlo {
namespace {

constexpr const char* kNoNetwork = "Network/DSL connection error";
constexpr const char* kInvalidUrl = "Invalid URL";
constexpr const char* kCancelled = "Transfer cancelled";
constexpr const char* kUnknownFailure = "Failure. Reasons unknown.";
constexpr const char* kNoAnswer = "Aborting, because the server did not respond for 15 seconds";
constexpr std::string_view kProcessingError = "Error while processing: ";
constexpr const char* kOutOfMemoryMessage = "Error while processing: 7";

// A text that fills its whole array has no terminating zero; strnlen stops at N and reads no
// further.
template <size_t N>
std::string_view Field(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

// The log prefix is held as a view, so its text must outlive the job, as a string literal does.
AsyncJob::AsyncJob(WorkerStart start, Diagnostics diagnostics)
    : lease_(std::move(start.lease)),
      cancelMarker_(start.cancelMarker),
      log_(start.log),
      settings_(std::move(start.settings)),
      diagnostics_(diagnostics) {}

int32_t AsyncJob::Run() noexcept {
  const DownloadJob& slot = lease_.Slot();
  // A refused job ends here, before an engine is chosen or a request prepared.
  if (settings_ && !settings_->refusal.empty()) {
    ReportError(settings_->refusal.c_str());
    return 0;
  }
  // A job of the new exports has its whole texts; the slot's fields may have cut them.
  const std::string_view url = settings_ ? std::string_view(settings_->url) : Field(slot.url);
  const Engine& engine = EngineForUrl(url, settings_ ? ExportKind::kOptions : ExportKind::kFirst);
  try {
    const UrlCheck check = engine.prepare(url, request_);
    if (check == UrlCheck::kRefused) {  // refused before anything is sent
      ReportError(kInvalidUrl);
      return 0;
    }
    TakeTexts();
    if (settings_) {
      request_.readReplyFields = true;
      request_.options = settings_->options;
    }
    if (check == UrlCheck::kHostUnknown) {
      ReportError(kNoNetwork);
      lease_.ReleaseAsIs();  // nothing else of the slot is touched on this way out
      return 0;
    }
  } catch (const std::bad_alloc&) {
    // Run is noexcept, so an allocation failure that escaped it would end the process; here it
    // becomes an ordinary failure report with empty progress.
    Failed(kOutOfMemory, {}, TransferProgress{});
    return 0;
  }
  engine.run(request_, *this);
  return 0;
}

void AsyncJob::TakeTexts() {
  const DownloadJob& slot = lease_.Slot();
  request_.localFile = settings_ ? std::string_view(settings_->localFile) : Field(slot.localFile);
  request_.user = settings_ ? std::string_view(settings_->user) : Field(slot.user);
  request_.password = settings_ ? std::string_view(settings_->password) : Field(slot.password);
  // An empty file name is what selects memory mode; no separate flag is read here.
  request_.memoryMode = request_.localFile.empty();
}

void AsyncJob::ConnectFailed(int32_t, std::string_view text) {
  if (!text.empty()) return ReportJoined({text});
  ReportJoined({"Unable to connect to site '", request_.host, "'"});
}

void AsyncJob::DeleteFailed(ErrorNumber) {
  ReportJoined({"Unable to delete existing file '", request_.localFile, "'"});
}

void AsyncJob::OpenFailed(ErrorNumber) {
  ReportJoined({"Unable to open file '", request_.localFile, "'"});
}

void AsyncJob::Failed(int32_t number, std::string_view text, const TransferProgress&) {
  if (!text.empty()) {
    LogError(log_, diagnostics_.logPrefix, number);
    return ReportJoined({text});
  }
  if (number == kTimedOut) {
    ReportError(kNoAnswer);
    if (diagnostics_.logTimeouts) LogError(log_, diagnostics_.logPrefix, number);
    return;
  }
  LogError(log_, diagnostics_.logPrefix, number);
  // to_chars writes no terminating zero, so the array starts zeroed and its last byte is kept out
  // of the range. The 24-byte prefix and the at most 11 characters of an int32, as in -2147483648,
  // fit in 48.
  std::array<char, 48> message{};
  std::memcpy(message.data(), kProcessingError.data(), kProcessingError.size());
  std::to_chars(message.data() + kProcessingError.size(), message.data() + message.size() - 1,
                number);
  ReportError(message.data());
}

// Unless the engine checked the reply whole, the size on disk decides: with 1000 bytes expected, a
// 1000-byte file is done and a 400-byte one is reported as a rejection.
void AsyncJob::CompleteFileJob(const TransferProgress& progress) {
  const std::string& name = request_.localFile;
  if (progress.replyComplete) {
    ReportDone();
  } else if (!FileExists(name)) {
    ReportError(kUnknownFailure);
  } else if (SizeOfFile(name) == progress.expectedLength) {
    ReportDone();
  } else {
    ReportJoined({"Webserver rejection. See details in '", name, "'"});
  }
}

void AsyncJob::CancelJob(const TransferProgress& progress) {
  // The file goes first: a caller may look for it as soon as the report arrives.
  if (progress.fileOpened) DeleteLocalFile(request_.localFile);
  ReportError(kCancelled);
}

void AsyncJob::ReportJoined(std::initializer_list<std::string_view> parts) {
  std::string message;
  try {
    for (std::string_view part : parts) message.append(part);
  } catch (const std::bad_alloc&) {
    // This message is a literal, so its text needs no allocation when memory has just run out.
    ReportError(kOutOfMemoryMessage);
    return;
  }
  ReportError(message.c_str());
}

}  // namespace quenlo
