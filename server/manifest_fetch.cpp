#include "server/manifest_fetch.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace zorvan {
namespace {

// One running job. Its worker writes the fields until it sets ended; the caller reads them after
// that, or leaves without them when its time is up (cancel then ends the job at its next block).
struct Job {
  int32_t cancel = 0;  // the job's cancel word, written through std::atomic_ref
  ConditionalReply reply;
  std::string error;
  bool failed = false;
  std::promise<void> ended;
};

// The running jobs by handle: the callbacks carry no context but the handle. An entry goes with
// its job's final report, and keeps the cancel word alive as long as the job may read it.
struct Jobs {
  std::mutex mutex;
  std::map<int32_t, std::shared_ptr<Job>> running;  // guarded by mutex
};
// Never destroyed: a job's worker may still report while the process ends.
Jobs& TheJobs() {
  static Jobs& jobs = *new Jobs;
  return jobs;
}

std::shared_ptr<Job> Find(int32_t handle, bool take) {
  auto& jobs = TheJobs();
  std::lock_guard lock(jobs.mutex);
  const auto found = jobs.running.find(handle);
  if (found == jobs.running.end()) return nullptr;
  auto job = found->second;
  if (take) jobs.running.erase(found);
  return job;
}

// The callbacks run on the job's worker, called through the library's C interface: nothing is
// thrown from them.

void OnReply(int32_t handle, const QuenloReply* reply) {
  auto job = Find(handle, false);
  if (!job || !reply) return;
  try {
    job->reply.status = reply->status;
    job->reply.etag = reply->etag;
    job->reply.lastModified = reply->lastModified;
    job->reply.maxAge = reply->maxAge;
  } catch (const std::bad_alloc&) {
  }
}

int32_t OnError(int32_t handle, const char* message, int32_t length) {
  if (auto job = Find(handle, true)) {
    job->failed = true;
    try {
      if (message && length > 0) job->error.assign(message, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
    }
    job->ended.set_value();
  }
  return 0;
}

int32_t OnDoneData(int32_t handle, const char* body, int32_t length) {
  if (auto job = Find(handle, true)) {
    try {
      if (body && length > 0) job->reply.body.assign(body, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      job->failed = true;
    }
    job->ended.set_value();
  }
  return 0;
}

}  // namespace

verify::Outcome<ConditionalReply> FetchConditional(decltype(&QuenloDownloadAsync) download,
                                                   const ConditionalRequest& request,
                                                   const std::atomic<bool>& stop,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::steady_clock::duration limit,
                                                   const std::string& what) {
  const bool signature = what == "signature";
  const std::string& url = request.request.url;
  const auto failure = [&](const std::string& why) {
    return verify::Failure{signature ? verify::SignatureFailureText(why) : why};
  };
  try {
    auto job = std::make_shared<Job>();
    auto ended = job->ended.get_future();
    QuenloOptions options = OptionsFor(request.options, &job->cancel, nullptr, nullptr);
    options.ifNoneMatch = request.ifNoneMatch.empty() ? nullptr : request.ifNoneMatch.c_str();
    options.ifModifiedSince = request.ifModifiedSince.empty() ? nullptr : request.ifModifiedSince.c_str();
    options.maxBytes = static_cast<int64_t>(verify::kMaxSignatureSize);
    QuenloCallbacks callbacks{};
    callbacks.size = sizeof callbacks;
    callbacks.onError = &OnError;
    callbacks.onDoneData = &OnDoneData;
    callbacks.onReply = &OnReply;
    {
      auto& jobs = TheJobs();
      // Held until the job is listed: its first report waits here for it.
      std::lock_guard lock(jobs.mutex);
      const int32_t handle = download(url.c_str(), nullptr, request.request.user.c_str(),
                                      request.request.password.c_str(), &options, &callbacks);
      if (handle < 0) return failure("the transfer library could start no job");
      jobs.running[handle] = job;
    }
    bool arrived = false;
    constexpr auto kStep = std::chrono::milliseconds(50);
    while (!arrived && !stop.load() && std::chrono::steady_clock::now() < deadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      arrived = ended.wait_for(std::min<std::chrono::steady_clock::duration>(kStep, left)) ==
                std::future_status::ready;
    }
    if (!arrived) {
      std::atomic_ref<int32_t>(job->cancel).store(1);
      if (stop.load()) return failure("the server is stopping");
      return failure("the " + what + " did not arrive within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
    const int32_t status = job->reply.status;
    // A 304 comes as a failing status; it is an answer only to a request with validators.
    const bool validated = !request.ifNoneMatch.empty() || !request.ifModifiedSince.empty();
    if (status == 304 && validated) return std::move(job->reply);
    if (status != 0 && (status < 200 || status > 299)) {
      return failure("no " + what + " at " + url + " (HTTP " + std::to_string(status) + ")");
    }
    if (job->failed) {
      return failure("no " + what + " from " + url + " (" +
                     (job->error.empty() ? "the transfer failed" : job->error) + ")");
    }
    return std::move(job->reply);
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  }
}

}  // namespace zorvan
