/*
 * Runs one asynchronous job from its table slot to its final report. Run copies the slot's texts
 * into the request, checks that the host resolves and hands itself to RunTransfer, whose calls
 * come back through the overrides here and in the derived worker. Whatever the outcome, its text
 * goes out through the worker's ReportError or ReportDone, and the slot is given back only after
 * that.
 */
#include "engine/async_job.h"

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <string>

#include "engine/file.h"
#include "engine/http_format.h"
#include "engine/job_files.h"
#include "engine/net.h"
#include "frame/log_error.h"

namespace quenlo {
namespace {

constexpr const char* kNoNetwork = "Network/DSL connection error";
constexpr const char* kCancelled = "Transfer cancelled";
constexpr const char* kUnknownFailure = "Failure. Reasons unknown.";
constexpr const char* kNoAnswer = "Aborting, because the server did not respond for 15 seconds";
constexpr std::string_view kProcessingError = "Error while processing: ";
constexpr const char* kOutOfMemoryMessage = "Error while processing: 7";

// Stops at the array's end, so a text that fills its field without a zero byte is still read
// within bounds.
template <size_t N>
std::string_view Field(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

AsyncJob::AsyncJob(int32_t handle, Diagnostics diagnostics)
    : slot_(Jobs().Slot(handle)), handle_(handle), diagnostics_(diagnostics) {}

// RunTransfer stands outside the try block: as Run is noexcept, an exception leaving the transfer
// would end the process.
int32_t AsyncJob::Run() noexcept {
  try {
    UrlParts parts = SplitUrl(Field(slot_.url));
    request_.host = std::move(parts.host);
    request_.path = std::move(parts.path);
    bool resolved = HostResolves(request_.host);
    request_.local_file = Field(slot_.local_file);
    request_.user = Field(slot_.user);
    request_.password = Field(slot_.password);
    request_.memory_mode = request_.local_file.empty();
    if (!resolved) {
      ReportError(kNoNetwork);
      // Stored directly because Release() is virtual and a worker's override may do more, as the
      // window worker's does by clearing slot data first.
      slot_.in_use.store(0);  // nothing else of the slot is touched on this way out
      return 0;
    }
  } catch (const std::bad_alloc&) {
    Failed(kOutOfMemory, TransferProgress{});
    Release();
    return 0;
  }
  RunTransfer(request_, *this);
  Release();
  return 0;
}

void AsyncJob::ConnectFailed() { ReportJoined({"Unable to connect to site '", request_.host, "'"}); }

void AsyncJob::DeleteFailed(ErrorNumber) {
  ReportJoined({"Unable to delete existing file '", request_.local_file, "'"});
}

void AsyncJob::OpenFailed(ErrorNumber) {
  ReportJoined({"Unable to open file '", request_.local_file, "'"});
}

void AsyncJob::Failed(ErrorNumber number, const TransferProgress&) {
  if (number == kTimedOut) {
    ReportError(kNoAnswer);
    if (diagnostics_.log_timeouts) LogError(diagnostics_.log_prefix, number);
    return;
  }
  LogError(diagnostics_.log_prefix, number);
  // The prefix takes 24 bytes and an int32_t at most 11, so 35 of the 48 are used at most; the
  // zero fill ends the text.
  std::array<char, 48> message{};
  std::memcpy(message.data(), kProcessingError.data(), kProcessingError.size());
  std::to_chars(message.data() + kProcessingError.size(), message.data() + message.size() - 1,
                static_cast<int32_t>(number));
  ReportError(message.data());
}

void AsyncJob::Release() { slot_.in_use.store(0); }

// With 500 bytes expected, a file of 500 is done and one of 312 is reported as a rejection.
void AsyncJob::CompleteFileJob(const TransferProgress& progress) {
  const std::string& name = request_.local_file;
  if (!FileExists(name)) {
    ReportError(kUnknownFailure);
  } else if (SizeOfFile(name) == progress.expected_length) {
    ReportDone();
  } else {
    ReportJoined({"Webserver rejection. See details in '", name, "'"});
  }
}

void AsyncJob::CancelJob() {
  ReportError(kCancelled);
  if (!request_.local_file.empty()) DeleteLocalFile(request_.local_file);
}

void AsyncJob::ReportJoined(std::initializer_list<std::string_view> parts) {
  std::string message;
  try {
    for (std::string_view part : parts) message.append(part);
  } catch (const std::bad_alloc&) {
    // A constant text, since building another message could run out of memory again.
    ReportError(kOutOfMemoryMessage);
    return;
  }
  ReportError(message.c_str());
}

}  // namespace quenlo
