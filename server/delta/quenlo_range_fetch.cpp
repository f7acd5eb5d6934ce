#include "server/delta/quenlo_range_fetch.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>

namespace zorvan::delta {
namespace {

// A request's state, found by the job's handle: the library's callbacks carry no context.
struct Pending {
  bool wantsRanges = false;
  const std::function<bool()>* onBlock = nullptr;
  bool stopped = false;  // a reply not worth its body, ended by us
  bool finished = false;
  RangeReply reply;
  std::string error;  // the library's words on failure
};

std::mutex registryMutex;
std::condition_variable finishedChanged;
std::map<int32_t, Pending*> registry;

// The callbacks wait on registryMutex until the starter has recorded the handle, so a report
// that comes before QuenloDownloadAsync returns still finds its request.
Pending* Find(int32_t handle) {
  auto found = registry.find(handle);
  return found == registry.end() ? nullptr : found->second;
}

void Finish(int32_t handle, Pending& pending) {
  pending.finished = true;
  registry.erase(handle);
  finishedChanged.notify_all();
}

void OnReply(int32_t handle, const QuenloReply* reply) {
  std::lock_guard lock(registryMutex);
  Pending* pending = Find(handle);
  if (!pending) return;
  pending->reply.status = reply->status;
  pending->reply.contentType = reply->contentType;
  pending->reply.contentRange = reply->contentRange;
  // A server that ignores Range sends the whole file: only the status matters then.
  pending->stopped = pending->wantsRanges && reply->status != 206;
}

int32_t OnProgress(int32_t handle, int64_t, int64_t, int32_t* cancel) {
  const std::function<bool()>* onBlock = nullptr;
  {
    std::lock_guard lock(registryMutex);
    Pending* pending = Find(handle);
    if (!pending) return 0;
    if (pending->stopped) *cancel = 1;
    onBlock = pending->onBlock;
  }
  // The request's Pending outlives this report: it finishes only with the final one.
  if (onBlock && *onBlock && (*onBlock)()) *cancel = 1;
  return 0;
}

int32_t OnError(int32_t handle, const char* message, int32_t length) {
  std::lock_guard lock(registryMutex);
  if (Pending* pending = Find(handle)) {
    pending->error.assign(message, length > 0 ? static_cast<size_t>(length) : 0);
    Finish(handle, *pending);
  }
  return 0;
}

int32_t OnDoneData(int32_t handle, const char* body, int32_t length) {
  std::lock_guard lock(registryMutex);
  if (Pending* pending = Find(handle)) {
    if (!pending->stopped && length > 0) pending->reply.body.assign(body, static_cast<size_t>(length));
    Finish(handle, *pending);
  }
  return 0;
}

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

}  // namespace

Result<RangeReply> QuenloFetch(const QuenloFetchSettings& settings, const std::string& url,
                               const std::string& rangesValue, uint64_t maxBytes) {
  if (!settings.downloadAsync) return Failure{FailureKind::kFetch, "no download function"};
  QuenloOptions options{};
  options.size = sizeof options;
  options.proxy = OrNull(settings.proxy);
  options.noProxy = OrNull(settings.noProxy);
  options.caFile = OrNull(settings.caFile);
  options.ranges = OrNull(rangesValue);
  options.maxBytes = static_cast<int64_t>(maxBytes);
  options.cancel = settings.cancel;
  QuenloCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.onError = OnError;
  callbacks.onProgress = OnProgress;
  callbacks.onDoneData = OnDoneData;
  callbacks.onReply = OnReply;

  Pending pending;
  pending.wantsRanges = !rangesValue.empty();
  pending.onBlock = &settings.onBlock;
  std::unique_lock lock(registryMutex);
  const int32_t handle = settings.downloadAsync(url.c_str(), nullptr, OrNull(settings.user),
                                                OrNull(settings.password), &options, &callbacks);
  if (handle < 0) return Failure{FailureKind::kFetch, "the download could not start"};
  registry[handle] = &pending;
  finishedChanged.wait(lock, [&pending] { return pending.finished; });
  lock.unlock();

  // A failing status (or one we stopped) is an answer; the caller decides on it.
  if (pending.stopped || (pending.reply.status != 0 && (pending.reply.status < 200 || pending.reply.status > 299))) {
    pending.reply.body.clear();
    return std::move(pending.reply);
  }
  if (!pending.error.empty() || pending.reply.status == 0)
    return Failure{FailureKind::kFetch, pending.error.empty() ? "no reply" : pending.error};
  return std::move(pending.reply);
}

UrlFetchFunction QuenloUrlFetch(QuenloFetchSettings settings) {
  return [settings = std::move(settings)](const std::string& url, const std::string& rangeHeaderValue,
                                          uint64_t maxBytes) -> Result<RangeReply> {
    if (rangeHeaderValue.empty()) return QuenloFetch(settings, url, "", maxBytes);
    uint64_t bytes = 0, count = 0;
    if (!RangeBytes(rangeHeaderValue, bytes, count))
      return Failure{FailureKind::kFetch, "a malformed Range value: " + rangeHeaderValue};
    return QuenloFetch(settings, url, rangeHeaderValue.substr(6), bytes + count * kPartHeaderMargin);
  };
}

}  // namespace zorvan::delta
