#include "server/quenlo/text_fetch.h"

#include <cctype>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "server/quenlo/library_calls.h"

namespace zorvan::binding {
namespace {

// WEBResponse's mode for callback targets that get the body with the done report.
constexpr int32_t kDoneDataMode = 2;

// One running body fetch. Its worker writes the fields until it sets ended; the caller reads
// them after that, or leaves without them (stop set) when its time is up.
class TextSink final : public ReportSink {
 public:
  // checkSize: the sink itself refuses a body past maxBytes (the first exports have no cap).
  TextSink(std::size_t maxBytes, bool checkSize) : maxBytes_(maxBytes), checkSize_(checkSize) {}

  bool Progress(int64_t, int64_t received) override {
    if (checkSize_ && (received < 0 || static_cast<std::size_t>(received) > maxBytes_)) {
      tooLarge = true;
    }
    return tooLarge || stop.load();
  }
  void Reply(const QuenloReply& header) override {
    try {
      reply.status = header.status;
      reply.etag = header.etag;
      reply.lastModified = header.lastModified;
      reply.maxAge = header.maxAge;
    } catch (const std::bad_alloc&) {
    }
  }
  void Failed(const char* message, int32_t length) override {
    failed = true;
    try {
      if (message && length > 0) error.assign(message, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
    }
    ended.set_value();
  }
  void Finished(const char* body, int32_t length) override {
    if (length < 0 || (checkSize_ && static_cast<std::size_t>(length) > maxBytes_)) {
      tooLarge = true;
    } else {
      try {
        if (body && length > 0) reply.body.assign(body, static_cast<std::size_t>(length));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    ended.set_value();
  }

  std::atomic<bool> stop{false};
  int32_t cancel = 0;  // the options export's word, written through std::atomic_ref
  TextReply reply;
  std::string error;  // the library's text of a failed job
  bool failed = false;
  bool tooLarge = false;
  std::promise<void> ended;

 private:
  const std::size_t maxBytes_;
  const bool checkSize_;
};

// Waits for future until the deadline or stop, looking at stop every 50 ms: whether it is ready.
template <class T>
bool Await(std::future<T>& future, std::chrono::steady_clock::time_point deadline,
           const std::atomic<bool>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (future.wait_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now)) ==
        std::future_status::ready) {
      return true;
    }
  }
  return false;
}

// How one request's failures are worded.
class Wording {
 public:
  explicit Wording(const TextRequest& request) : request_(request) {}
  verify::Failure Failed(const std::string& why) const {
    return verify::Failure{request_.what == "signature" ? verify::SignatureFailureText(why) : why};
  }
  verify::Failure Late(const std::atomic<bool>& stop) const {
    if (stop.load()) return Failed("the server is stopping");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request_.limit).count();
    return Failed("the " + request_.what + " did not arrive within " + std::to_string(seconds) +
                  " s");
  }
  verify::Failure NoTextAt(const std::string& status) const {
    return Failed("no " + request_.what + " at " + request_.url + " (" + status + ")");
  }
  verify::Failure NoTextFrom(const std::string& why) const {
    return Failed("no " + request_.what + " from " + request_.url + " (" + why + ")");
  }

 private:
  const TextRequest& request_;
};

// "HTTP 404" of a failure text that holds a status ("HTTP/1.0 404 Not Found" from the HTTP/1.0
// engine, "HTTP 404" from the https engine); "" when it holds none.
std::string StatusOf(std::string_view reason) {
  if (!reason.starts_with("HTTP")) return "";
  const std::size_t space = reason.find(' ');
  if (space == std::string_view::npos || reason.size() < space + 4) return "";
  const std::string_view code = reason.substr(space + 1, 3);
  for (const char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  return "HTTP " + std::string(code);
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string Lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

Origin OriginOf(std::string_view url) {
  Origin origin{"http", "", ""};
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    origin.scheme = Lower(url.substr(0, scheme));
    url.remove_prefix(scheme + 3);
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::size_t closing = authority.rfind(']');  // an IPv6 literal holds colons
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
    origin.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  origin.host = Lower(authority);
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

// Through the options export: one request, conditional when it has validators. A reply with a
// status that is not 2xx comes back as a reply, its status set.
verify::Outcome<TextReply> FetchReplyByOptions(QuenloBinding& library, const TextRequest& request,
                                               const std::atomic<bool>& stop) {
  const Wording words(request);
  auto download = library.OptionsDownloadAsync();
  if (!download) return words.Failed(download.error().text);
  auto sink = std::make_shared<TextSink>(request.maxBytes, false);
  auto ended = sink->ended.get_future();
  QuenloOptions options = OptionsFor(request.options, &sink->cancel);
  options.ifNoneMatch = request.ifNoneMatch.empty() ? nullptr : request.ifNoneMatch.c_str();
  options.ifModifiedSince =
      request.ifModifiedSince.empty() ? nullptr : request.ifModifiedSince.c_str();
  options.maxBytes = static_cast<int64_t>(request.maxBytes);
  const QuenloCallbacks callbacks = TrackedCallbacks();
  const int32_t handle = StartTracked(
      [&] {
        return download.value()(request.url.c_str(), nullptr, request.user.c_str(),
                                request.password.c_str(), &options, &callbacks);
      },
      sink);
  if (handle < 0) return words.Failed("the transfer library could start no job");
  if (!Await(ended, request.deadline, stop)) {
    std::atomic_ref<int32_t>(sink->cancel).store(1);
    return words.Late(stop);
  }
  const int32_t status = sink->reply.status;
  if (status != 0 && (status < 200 || status > 299)) {
    sink->reply.body.clear();
    return std::move(sink->reply);
  }
  if (sink->failed)
    return words.NoTextFrom(sink->error.empty() ? "the transfer failed" : sink->error);
  return std::move(sink->reply);
}

verify::Outcome<TextReply> FetchByOptions(QuenloBinding& library, const TextRequest& request,
                                          const std::atomic<bool>& stop) {
  auto reply = FetchReplyByOptions(library, request, stop);
  if (!reply) return reply;
  const int32_t status = reply->status;
  // A 304 comes as a failing status; it is an answer only to a request with validators.
  const bool validated = !request.ifNoneMatch.empty() || !request.ifModifiedSince.empty();
  if (status == 304 && validated) return reply;
  if (status != 0 && (status < 200 || status > 299)) {
    return Wording(request).NoTextAt("HTTP " + std::to_string(status));
  }
  return reply;
}

// What HTTPRemoteFileInfoAuth answered.
struct RemoteAnswer {
  int32_t size = 0;
  std::string reason;  // for a failure
};

// The status first, on a thread of its own so that a server that drips its header cannot hold
// the fetch past its time; the thread ends by the engine's own time-outs.
std::future<RemoteAnswer> AskRemote(QuenloBinding& library, const TextRequest& request) {
  auto info = library.RemoteFileInfoAuth();
  auto length = library.StringByteLen();
  auto release = library.FreeString();
  auto answer = std::make_shared<std::promise<RemoteAnswer>>();
  auto future = answer->get_future();
  if (!info || !length || !release) {
    answer->set_value({-kFileNotFound, (!info     ? info.error()
                                        : !length ? length.error()
                                                  : release.error())
                                           .text});
    return future;
  }
  std::thread([info = info.value(), length = length.value(), release = release.value(),
               url = request.url, user = request.user, password = request.password, answer] {
    HostString reference = nullptr;
    RemoteAnswer remote;
    remote.size = info(url.c_str(), user.c_str(), password.c_str(), &reference);
    try {
      if (remote.size < 0 && reference) remote.reason.assign(reference, length(reference));
    } catch (const std::bad_alloc&) {
    }
    release(reference);
    answer->set_value(std::move(remote));
  }).detach();
  return future;
}

// Through the first exports: the status, then the body in memory.
verify::Outcome<TextReply> FetchByFirstExports(QuenloBinding& library, const TextRequest& request,
                                               const std::atomic<bool>& stop) {
  const Wording words(request);
  auto answered = AskRemote(library, request);
  if (!Await(answered, request.deadline, stop)) return words.Late(stop);
  const RemoteAnswer remote = answered.get();
  if (remote.size < 0) {
    if (const std::string status = StatusOf(remote.reason); !status.empty()) {
      return words.NoTextAt(status);
    }
    return words.NoTextFrom(remote.reason.empty() ? "error " + std::to_string(-remote.size)
                                                  : remote.reason);
  }
  auto web = library.WebResponse();
  if (!web) return words.Failed(web.error().text);
  auto sink = std::make_shared<TextSink>(request.maxBytes, true);
  auto ended = sink->ended.get_future();
  const int32_t handle = StartTracked(
      [&] {
        return web.value()(request.url.c_str(), request.user.c_str(), request.password.c_str(),
                           reinterpret_cast<intptr_t>(&OnTrackedError),
                           reinterpret_cast<intptr_t>(&OnTrackedProgress),
                           reinterpret_cast<intptr_t>(&OnTrackedDoneData), kDoneDataMode);
      },
      sink);
  if (handle < 0) return words.Failed("the transfer library could start no job");
  if (!Await(ended, request.deadline, stop)) {
    sink->stop.store(true);  // its next block ends it
    return words.Late(stop);
  }
  if (sink->tooLarge) {
    return words.NoTextFrom("the " + request.what + " is larger than 64 KiB");
  }
  if (sink->failed)
    return words.NoTextFrom(sink->error.empty() ? "the transfer failed" : sink->error);
  sink->reply.status = 200;
  return std::move(sink->reply);
}

}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) { return OriginOf(a) == OriginOf(b); }

TextRequest TextRequestFor(std::string what, std::string url, const std::string& user,
                           const std::string& password, const std::string& credentialsOrigin,
                           const TransferOptions& options) {
  TextRequest request;
  request.what = std::move(what);
  request.url = std::move(url);
  if (SameOrigin(request.url, credentialsOrigin)) {
    request.user = user;
    request.password = password;
  }
  request.credentialsOrigin = credentialsOrigin;
  request.options = options;
  request.deadline = std::chrono::steady_clock::now() + request.limit;
  return request;
}

verify::Outcome<TextReply> FetchSignedText(QuenloBinding& library, const TextRequest& request,
                                           const std::atomic<bool>& stop) {
  try {
    return FetchReplyByOptions(library, request, stop);
  } catch (const std::bad_alloc&) {
    return Wording(request).Failed("out of memory");
  } catch (const std::system_error&) {
    return Wording(request).Failed("no thread for the fetch");
  }
}

verify::Outcome<TextReply> FetchText(QuenloBinding& library, const TextRequest& request,
                                     const std::atomic<bool>& stop) {
  try {
    if (UsesOptionsExport(request.url, request.options.httpEngine)) return FetchByOptions(library, request, stop);
    return FetchByFirstExports(library, request, stop);
  } catch (const std::bad_alloc&) {
    // A job started but not listed reports to nobody and ends by itself.
    return Wording(request).Failed("out of memory");
  } catch (const std::system_error&) {
    return Wording(request).Failed("no thread for the fetch");
  }
}

}  // namespace zorvan::binding
