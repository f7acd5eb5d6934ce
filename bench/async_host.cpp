// quenlo-bench-async: a host of HTTPDownloadAsync as a customer writes one, for bench/run.
//
//   quenlo-bench-async [--jobs N] [--starters K] [--hold] URL FILE
//
// Starts N jobs (file FILE for one job, FILE.0 to FILE.N-1 for more) from K host threads, takes a
// progress report per block, and waits until every job has ended with done or an error. With
// --hold every job waits in its first progress report until all N have made one, so that the
// resident memory of N running jobs can be read; the jobs then run on to the end.
// Prints one line of key=value figures; exit status 0 when every job ended with done.
#include <Quenlo.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
  int jobs = 1;
  int starters = 1;
  bool hold = false;
  const char* url = nullptr;
  const char* file = nullptr;
};

// What the callbacks share. They run on the jobs' threads.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  int errors = 0;
  int arrived = 0;  // jobs that made their first report (--hold)
  bool released = false;
  long long progress_reports = 0;
  std::string first_error;
};

Host host;
bool hold_jobs = false;
int job_count = 1;
thread_local long long reports_on_this_thread = 0;
thread_local bool arrived_on_this_thread = false;

// A job's first report (progress or final) counts it as under way for --hold.
void Arrive(std::unique_lock<std::mutex>& lock) {
  if (arrived_on_this_thread) return;
  arrived_on_this_thread = true;
  ++host.arrived;
  host.changed.notify_all();
  if (hold_jobs) host.changed.wait(lock, [] { return host.released; });
}

void End(bool failed, std::string_view message) {
  std::unique_lock lock(host.mutex);
  host.progress_reports += reports_on_this_thread;
  if (!arrived_on_this_thread) {
    arrived_on_this_thread = true;
    ++host.arrived;
  }
  if (failed && host.errors++ == 0) host.first_error = message;
  ++host.ended;
  // The thread is done with this job; a library that reused it would start afresh.
  reports_on_this_thread = 0;
  arrived_on_this_thread = false;
  host.changed.notify_all();
}

int32_t OnProgress(int32_t, int32_t, int32_t, int32_t* cancel) {
  ++reports_on_this_thread;
  if (!arrived_on_this_thread && hold_jobs) {
    std::unique_lock lock(host.mutex);
    Arrive(lock);
  }
  *cancel = 0;
  return 0;
}

int32_t OnError(int32_t, const char* message, int32_t length) {
  End(true, std::string_view(message, static_cast<std::size_t>(std::max(length, 0))));
  return 0;
}

int32_t OnDone(int32_t) {
  End(false, {});
  return 0;
}

// A figure of /proc/self/status in KiB: "VmRSS" (resident now) or "VmHWM" (its peak so far).
long StatusKib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

bool ReadCount(const char* text, int& value) {
  const char* end = text + std::strlen(text);
  auto [next, error] = std::from_chars(text, end, value);
  return error == std::errc() && next == end && value > 0;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    const std::string_view name = argv[i];
    if (name == "--hold") {
      options.hold = true;
    } else if (name == "--jobs" && i + 1 < argc) {
      if (!ReadCount(argv[++i], options.jobs)) return false;
    } else if (name == "--starters" && i + 1 < argc) {
      if (!ReadCount(argv[++i], options.starters)) return false;
    } else {
      return false;
    }
  }
  if (argc - i != 2) return false;
  options.url = argv[i];
  options.file = argv[i + 1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--jobs N] [--starters K] [--hold] URL FILE\n", argv[0]);
    return 2;
  }
  hold_jobs = options.hold;
  job_count = options.jobs;

  std::vector<std::string> files;
  for (int i = 0; i < options.jobs; ++i) {
    std::string name = options.file;
    if (options.jobs > 1) name.append(".").append(std::to_string(i));
    files.push_back(std::move(name));
  }

  const long base_kib = StatusKib("VmRSS");
  // Each starter thread takes every K-th job: a start pauses its caller for 5 ms.
  std::vector<std::jthread> starters;
  const int starter_count = std::min(options.starters, options.jobs);
  for (int s = 0; s < starter_count; ++s)
    starters.emplace_back([&, s] {
      for (int i = s; i < options.jobs; i += starter_count)
        HTTPDownloadAsync(options.url, files[i].c_str(), "", "", OnError, OnProgress, OnDone);
    });
  starters.clear();

  long held_kib = 0;
  std::unique_lock lock(host.mutex);
  if (options.hold) {
    host.changed.wait(lock, [] { return host.arrived == job_count; });
    held_kib = StatusKib("VmRSS");
    host.released = true;
    host.changed.notify_all();
  }
  host.changed.wait(lock, [] { return host.ended == job_count; });

  std::printf("jobs=%d starters=%d errors=%d progress_reports=%lld base_rss_kib=%ld "
              "end_rss_kib=%ld end_hwm_kib=%ld",
              options.jobs, starter_count, host.errors, host.progress_reports, base_kib,
              StatusKib("VmRSS"), StatusKib("VmHWM"));
  if (options.hold)
    std::printf(" held_rss_kib=%ld per_job_kib=%.1f", held_kib,
                static_cast<double>(held_kib - base_kib) / options.jobs);
  std::printf("\n");
  if (host.errors > 0) std::fprintf(stderr, "first error: %s\n", host.first_error.c_str());
  return host.errors == 0 ? 0 : 1;
}
