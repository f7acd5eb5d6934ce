#include "server/quenlo/range_fetch.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "server/quenlo/library_calls.h"
#include "server/quenlo/library_options.h"

namespace zorvan::delta {
namespace {

// One request's state, written by its worker until finished is set.
class RangeSink final : public binding::ReportSink {
 public:
  RangeSink(bool wantsRanges, const std::function<bool()>* onBlock)
      : wantsRanges_(wantsRanges), onBlock_(onBlock) {}

  void Reply(const QuenloReply& header) override {
    std::lock_guard lock(mutex_);
    reply.status = header.status;
    reply.contentType = header.contentType;
    reply.contentRange = header.contentRange;
    // A server that ignores Range sends the whole file: only the status matters then.
    stopped = wantsRanges_ && header.status != 206;
  }
  bool Progress(int64_t, int64_t) override {
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      stop = stopped;
    }
    // onBlock outlives this report: the request waits for its final one.
    if (onBlock_ && *onBlock_ && (*onBlock_)()) stop = true;
    return stop;
  }
  void Failed(const char* message, int32_t length) override {
    std::lock_guard lock(mutex_);
    error.assign(message ? message : "", message && length > 0 ? static_cast<size_t>(length) : 0);
    Finish();
  }
  void Finished(const char* body, int32_t length) override {
    std::lock_guard lock(mutex_);
    if (!stopped && body && length > 0) reply.body.assign(body, static_cast<size_t>(length));
    Finish();
  }
  // Waits for the final report.
  void Wait() {
    std::unique_lock lock(mutex_);
    finishedChanged_.wait(lock, [this] { return finished_; });
  }

  bool stopped = false;  // a reply not worth its body, ended by us
  RangeReply reply;
  std::string error;  // the library's words on failure

 private:
  void Finish() {
    finished_ = true;
    finishedChanged_.notify_all();
  }

  const bool wantsRanges_;
  const std::function<bool()>* onBlock_;
  std::mutex mutex_;
  std::condition_variable finishedChanged_;
  bool finished_ = false;
};

// The bytes a Range header value asks for and its number of ranges; false when malformed.
bool RangeBytes(std::string_view value, uint64_t& bytes, uint64_t& count) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return false;
  value.remove_prefix(kPrefix.size());
  bytes = count = 0;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view range = value.substr(0, comma);
    const size_t dash = range.find('-');
    uint64_t first = 0, last = 0;
    if (dash == std::string_view::npos) return false;
    const auto a = std::from_chars(range.data(), range.data() + dash, first);
    const auto b = std::from_chars(range.data() + dash + 1, range.data() + range.size(), last);
    if (a.ec != std::errc() || a.ptr != range.data() + dash || b.ec != std::errc() ||
        b.ptr != range.data() + range.size() || last < first)
      return false;
    bytes += last - first + 1;
    ++count;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return count > 0;
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// One request, its body into memory (localFile empty) or into localFile.
Result<RangeReply> Fetch(const QuenloFetchSettings& settings, const std::string& url,
                         const std::string& rangesValue, const std::string& localFile,
                         uint64_t maxBytes) {
  if (!settings.downloadAsync) return DeltaFailure{FailureKind::kFetch, "no download function"};
  binding::TransferOptions transfer{settings.proxy, settings.noProxy, settings.caFile};
  QuenloOptions options = binding::OptionsFor(transfer, settings.cancel);
  options.ranges = OrNull(rangesValue);
  options.maxBytes = static_cast<int64_t>(maxBytes);
  const QuenloCallbacks callbacks = binding::TrackedCallbacks();
  auto sink = std::make_shared<RangeSink>(!rangesValue.empty(), &settings.onBlock);
  const int32_t handle = binding::StartTracked(
      [&] {
        return settings.downloadAsync(url.c_str(), OrNull(localFile), OrNull(settings.user),
                                      OrNull(settings.password), &options, &callbacks);
      },
      sink);
  if (handle < 0) return DeltaFailure{FailureKind::kFetch, "the download could not start"};
  sink->Wait();
  RangeSink& pending = *sink;

  // A failing status (or one we stopped) is an answer; the caller decides on it.
  if (pending.stopped ||
      (pending.reply.status != 0 && (pending.reply.status < 200 || pending.reply.status > 299))) {
    pending.reply.body.clear();
    return std::move(pending.reply);
  }
  if (!pending.error.empty() || pending.reply.status == 0)
    return DeltaFailure{FailureKind::kFetch, pending.error.empty() ? "no reply" : pending.error};
  return std::move(pending.reply);
}

}  // namespace

Result<RangeReply> QuenloFetch(const QuenloFetchSettings& settings, const std::string& url,
                               const std::string& rangesValue, uint64_t maxBytes) {
  return Fetch(settings, url, rangesValue, "", maxBytes);
}

Result<RangeReply> QuenloFetchToFile(const QuenloFetchSettings& settings, const std::string& url,
                                     const std::string& localFile, uint64_t maxBytes) {
  if (localFile.empty()) return DeltaFailure{FailureKind::kFetch, "no file to fetch into"};
  return Fetch(settings, url, "", localFile, maxBytes);
}

UrlFetchFunction QuenloUrlFetch(QuenloFetchSettings settings) {
  return
      [settings = std::move(settings)](const std::string& url, const std::string& rangeHeaderValue,
                                       uint64_t maxBytes) -> Result<RangeReply> {
        if (rangeHeaderValue.empty()) return QuenloFetch(settings, url, "", maxBytes);
        uint64_t bytes = 0, count = 0;
        if (!RangeBytes(rangeHeaderValue, bytes, count))
          return DeltaFailure{FailureKind::kFetch, "a malformed Range value: " + rangeHeaderValue};
        return QuenloFetch(settings, url, rangeHeaderValue.substr(6),
                           bytes + count * kPartHeaderMargin);
      };
}

}  // namespace zorvan::delta
