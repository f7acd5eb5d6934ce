#include "support/quenlo_job_recorder.h"

#include <atomic>

namespace quenlo::testing {
namespace {

std::mutex mutex;
std::condition_variable ended;
QuenloJobRecord* record = nullptr;
int32_t* cancel_word = nullptr;  // set at report number cancel_at
size_t cancel_at = 0;

// The caller holds mutex, which guards ends against the waiter's test of it.
void End() {
  ++record->ends;
  ended.notify_all();
}

int32_t OnError(int32_t, const char* message, int32_t length) {
  std::lock_guard lock(mutex);
  record->error.assign(message, static_cast<size_t>(length));
  End();
  return 0;
}
int32_t OnProgress(int32_t, int64_t total, int64_t received, int32_t*) {
  std::lock_guard lock(mutex);
  record->totals.push_back(total);
  record->receiveds.push_back(received);
  if (cancel_word != nullptr && record->receiveds.size() == cancel_at)
    std::atomic_ref<int32_t>(*cancel_word).store(1);
  return 0;
}
int32_t OnDone(int32_t) {
  std::lock_guard lock(mutex);
  record->done = true;
  End();
  return 0;
}
int32_t OnDoneData(int32_t, const char* body, int32_t length) {
  std::lock_guard lock(mutex);
  record->done = true;
  record->body.assign(body, static_cast<size_t>(length));
  End();
  return 0;
}
void OnReply(int32_t, const QuenloReply* reply) {
  std::lock_guard lock(mutex);
  if (record->ends != 0) record->reply_before_end = false;
  record->reply = *reply;
  ++record->replies;
}
void OnDigests(int32_t, const QuenloDigests* digests) {
  std::lock_guard lock(mutex);
  if (record->ends != 0) record->digests_before_done = false;
  record->digests = *digests;
}
void OnLine(void* lines, const char* line) {
  std::lock_guard lock(mutex);
  static_cast<std::vector<std::string>*>(lines)->push_back(line);
}

}  // namespace

QuenloJobRecord RunQuenloJobCancelledAt(const std::string& url, const std::string& local_file,
                                        QuenloOptions options, size_t at_report) {
  {
    // Released before RunQuenloJob, which locks the same non-recursive mutex.
    std::lock_guard lock(mutex);
    cancel_word = options.cancel;
    cancel_at = at_report;
  }
  QuenloJobRecord result = RunQuenloJob(url, local_file, options);
  std::lock_guard lock(mutex);
  // Otherwise a later job's progress could set this caller's word.
  cancel_word = nullptr;
  return result;
}

QuenloJobRecord RunQuenloJob(const std::string& url, const std::string& local_file,
                             QuenloOptions options, const std::string& user,
                             const std::string& password) {
  QuenloJobRecord result;
  std::vector<std::string> lines;
  if (options.onLine == nullptr) {
    options.onLine = OnLine;
    options.lineContext = &lines;
  }
  const QuenloCallbacks callbacks{sizeof(QuenloCallbacks), OnError,    OnProgress, OnDone,
                                  OnDoneData,              OnReply,    OnDigests};
  std::unique_lock lock(mutex);
  record = &result;
  lock.unlock();
  int32_t handle = QuenloDownloadAsync(url.c_str(), local_file.empty() ? nullptr : local_file.c_str(),
                                       user.c_str(), password.c_str(), &options, &callbacks);
  lock.lock();
  result.handle = handle;
  if (handle >= 0) ended.wait_for(lock, std::chrono::seconds(60), [&] { return result.ends > 0; });
  // Reports after the final one would be counted too: a moment for them to show.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock.lock();
  record = nullptr;
  result.lines = lines;
  return result;
}

}  // namespace quenlo::testing
