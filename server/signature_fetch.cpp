#include "signature_fetch.h"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace zorvan {
namespace {

// WEBResponse's mode for callback targets that get the body with the done report.
constexpr int32_t kDoneDataMode = 2;

// One running fetch. Its worker writes the fields until it sets ended; the caller reads them
// after that.
struct Fetch {
  explicit Fetch(const std::atomic<bool>& stopFlag) : stop(stopFlag) {}
  const std::atomic<bool>& stop;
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

}  // namespace

verify::Outcome<std::string> FetchSignature(decltype(&WEBResponse) webResponse,
                                            const SignatureRequest& request,
                                            const std::atomic<bool>& stop) {
  try {
    auto fetch = std::make_shared<Fetch>(stop);
    auto ended = fetch->ended.get_future();
    {
      auto& fetches = TheFetches();
      // Held until the job is listed: its first report waits here for it.
      std::lock_guard lock(fetches.mutex);
      const int32_t handle = webResponse(
          request.url.c_str(), request.user.c_str(), request.password.c_str(),
          reinterpret_cast<intptr_t>(&OnFetchError), reinterpret_cast<intptr_t>(&OnFetchProgress),
          reinterpret_cast<intptr_t>(&OnFetchDone), kDoneDataMode);
      if (handle < 0) return verify::Failure{"the transfer library could start no job"};
      fetches.running[handle] = fetch;
    }
    ended.wait();
    if (fetch->tooLarge) return verify::Failure{"the signature is larger than 64 KiB"};
    if (fetch->failed) {
      return verify::Failure{fetch->error.empty() ? "the transfer failed" : fetch->error};
    }
    return std::move(fetch->body);
  } catch (const std::bad_alloc&) {
    // A job started but not listed reports to nobody and ends by itself.
    return verify::Failure{"out of memory"};
  }
}

}  // namespace zorvan
