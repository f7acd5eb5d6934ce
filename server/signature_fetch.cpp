#include "server/signature_fetch.h"

#include <cctype>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace zorvan {
namespace {

// WEBResponse's mode for callback targets that get the body with the done report.
constexpr int32_t kDoneDataMode = 2;

// One running body fetch. Its worker writes the fields until it sets ended; the caller reads
// them after that, or leaves without them (stop set) when its time is up.
struct Fetch {
  std::atomic<bool> stop{false};
  std::string body;
  std::string error;  // the library's text of a failed job
  bool failed = false;
  bool tooLarge = false;
  std::promise<void> ended;
};

// The running fetches by job handle: the callbacks carry no context but the handle. An entry
// goes with its job's final report, before the job's slot (and so its handle) is free again.
struct Fetches {
  std::mutex mutex;
  std::map<int32_t, std::shared_ptr<Fetch>> running;  // guarded by mutex
};
// Never destroyed: a job's worker may still report while the process ends.
Fetches& TheFetches() {
  static Fetches& fetches = *new Fetches;
  return fetches;
}

std::shared_ptr<Fetch> Find(int32_t handle) {
  auto& fetches = TheFetches();
  std::lock_guard lock(fetches.mutex);
  const auto found = fetches.running.find(handle);
  return found == fetches.running.end() ? nullptr : found->second;
}

std::shared_ptr<Fetch> Take(int32_t handle) {
  auto& fetches = TheFetches();
  std::lock_guard lock(fetches.mutex);
  const auto found = fetches.running.find(handle);
  if (found == fetches.running.end()) return nullptr;
  auto fetch = std::move(found->second);
  fetches.running.erase(found);
  return fetch;
}

// The three callbacks run on the job's worker, called through the library's C interface:
// nothing is thrown from them.

int32_t OnFetchError(int32_t handle, const char* message, int32_t length) {
  if (auto fetch = Take(handle)) {
    fetch->failed = true;
    try {
      if (message && length > 0) fetch->error.assign(message, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
    }
    fetch->ended.set_value();
  }
  return 0;
}

int32_t OnFetchProgress(int32_t handle, int32_t, int32_t received, int32_t* cancel) {
  bool stop = false;
  if (auto fetch = Find(handle)) {
    if (received < 0 || static_cast<std::size_t>(received) > verify::kMaxSignatureSize) {
      fetch->tooLarge = true;
    }
    stop = fetch->tooLarge || fetch->stop.load();
  }
  if (cancel) *cancel = stop ? -1 : 0;
  return 0;
}

int32_t OnFetchDone(int32_t handle, const char* body, int32_t length) {
  if (auto fetch = Take(handle)) {
    if (length < 0 || static_cast<std::size_t>(length) > verify::kMaxSignatureSize) {
      fetch->tooLarge = true;
    } else {
      try {
        if (body) fetch->body.assign(body, static_cast<std::size_t>(length));
      } catch (const std::bad_alloc&) {
        fetch->failed = true;
      }
    }
    fetch->ended.set_value();
  }
  return 0;
}

// Waits for future until deadline or stop, looking at stop every 50 ms: whether it is ready.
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

// What HTTPRemoteFileInfoAuth answered for the signature.
struct RemoteInfo {
  int32_t size = 0;
  std::string reason;  // for a failure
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

}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) { return OriginOf(a) == OriginOf(b); }

SignatureRequest SignatureRequestFor(const std::string& fileUrl, const std::string& signatureUrl,
                                     const std::string& user, const std::string& password) {
  if (!SameOrigin(fileUrl, signatureUrl)) return {signatureUrl, "", ""};
  return {signatureUrl, user, password};
}

verify::Outcome<std::string> FetchSignature(const SignatureLibrary& library,
                                            const SignatureRequest& request,
                                            const std::atomic<bool>& stop,
                                            std::chrono::steady_clock::duration limit) {
  return FetchInMemory(library, request, stop, std::chrono::steady_clock::now() + limit, limit,
                       "signature");
}

verify::Outcome<std::string> FetchInMemory(const SignatureLibrary& library,
                                           const SignatureRequest& request,
                                           const std::atomic<bool>& stop,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::steady_clock::duration limit,
                                           const std::string& what) {
  const bool signature = what == "signature";
  const auto failure = [&](const std::string& why) {
    return verify::Failure{signature ? verify::SignatureFailureText(why) : why};
  };
  const auto late = [&] {
    return failure(stop.load() ? "the server is stopping"
                               : "the " + what + " did not arrive within " +
                                     std::to_string(
                                         std::chrono::duration_cast<std::chrono::seconds>(limit)
                                             .count()) +
                                     " s");
  };
  try {
    // The status first, on a thread of its own so that a server that drips its header cannot
    // hold the fetch past its time; the thread ends by the engine's own time-outs.
    auto info = std::make_shared<std::promise<RemoteInfo>>();
    auto answered = info->get_future();
    std::thread([library, request, info] {
      HostString reference = nullptr;
      RemoteInfo answer;
      answer.size = library.remoteFileInfo(request.url.c_str(), request.user.c_str(),
                                           request.password.c_str(), &reference);
      try {
        if (answer.size < 0 && reference) {
          answer.reason.assign(reference, library.stringByteLen(reference));
        }
      } catch (const std::bad_alloc&) {
      }
      library.freeString(reference);
      info->set_value(std::move(answer));
    }).detach();
    if (!Await(answered, deadline, stop)) return late();
    const RemoteInfo remote = answered.get();
    if (remote.size < 0) {
      if (const std::string status = StatusOf(remote.reason); !status.empty()) {
        return failure("no " + what + " at " + request.url + " (" + status + ")");
      }
      return failure("no " + what + " from " + request.url + " (" +
                     (remote.reason.empty() ? "error " + std::to_string(-remote.size)
                                            : remote.reason) +
                     ")");
    }

    auto fetch = std::make_shared<Fetch>();
    auto ended = fetch->ended.get_future();
    {
      auto& fetches = TheFetches();
      // Held until the job is listed: its first report waits here for it.
      std::lock_guard lock(fetches.mutex);
      const int32_t handle = library.webResponse(
          request.url.c_str(), request.user.c_str(), request.password.c_str(),
          reinterpret_cast<intptr_t>(&OnFetchError), reinterpret_cast<intptr_t>(&OnFetchProgress),
          reinterpret_cast<intptr_t>(&OnFetchDone), kDoneDataMode);
      if (handle < 0) return failure("the transfer library could start no job");
      fetches.running[handle] = fetch;
    }
    if (!Await(ended, deadline, stop)) {
      fetch->stop.store(true);  // its next block ends it
      return late();
    }
    if (fetch->tooLarge) {
      return failure("no " + what + " from " + request.url + " (the " + what + " is larger than 64 KiB)");
    }
    if (fetch->failed) {
      return failure("no " + what + " from " + request.url + " (" +
                     (fetch->error.empty() ? "the transfer failed" : fetch->error) + ")");
    }
    return std::move(fetch->body);
  } catch (const std::bad_alloc&) {
    // A job started but not listed reports to nobody and ends by itself.
    return failure("out of memory");
  } catch (const std::system_error&) {
    return failure("no thread for the fetch");
  }
}

}  // namespace zorvan
