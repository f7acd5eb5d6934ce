/*
 * Runs downloads and reduces each to an outcome that a test can compare. Asynchronous jobs report
 * through shared callbacks into one process-wide table guarded by a mutex, and the waiting
 * functions sleep on its condition variable until a handle's report or a total count appears. For
 * limits that would harm the test process, RunChild starts this same executable again; ChildMain
 * applies the limit, downloads, and prints key and value lines that RunChild parses from a pipe.
 */
#include "downloads.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "transfer/include/Quenlo.h"
#include "fault_peer.h"

extern char** environ;

namespace reliability {
namespace {

namespace fs = std::filesystem;

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  // Holds reports not yet collected by WaitEnd; a second report under the same handle replaces the
  // first.
  std::map<int32_t, JobEnd> ends;
  int64_t finals = 0;
};

// The local static is initialised once even if callbacks on several threads arrive first.
Reports& AllReports() {
  static Reports reports;
  return reports;
}

// Stores the report and raises the count under one lock, so a waiter sees both or neither. It
// wakes all waiters because they may wait for different handles or counts.
void Record(int32_t handle, JobEnd end) {
  Reports& reports = AllReports();
  std::lock_guard lock(reports.mutex);
  reports.ends[handle] = std::move(end);
  ++reports.finals;
  reports.changed.notify_all();
}

int32_t OnError(int32_t handle, const char* message, int32_t length) {
  // The text is copied by its given length, so no terminator is needed.
  Record(handle, {false, std::string(message, static_cast<size_t>(length))});
  return 0;
}
int32_t OnProgress(int32_t, int32_t, int32_t, int32_t*) { return 0; }
int32_t OnDone(int32_t handle) {
  Record(handle, {true, ""});
  return 0;
}

constexpr size_t kTmpfsBytes = 256 * 1024;

// The number the next new descriptor gets: the lowest free one.
rlim_t LowestFreeDescriptor() {
  // dup returns the lowest free number; closing it again makes that number the next one handed
  // out.
  const int probe = ::dup(STDERR_FILENO);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

}  // namespace

int32_t StartAsync(const std::string& url, const std::string& file) {
  return HTTPDownloadAsync(url.c_str(), file.c_str(), "", "", OnError, OnProgress, OnDone);
}

JobEnd WaitEnd(int32_t handle) {
  Reports& reports = AllReports();
  std::unique_lock lock(reports.mutex);
  // The condition is checked before sleeping, so a job that ended before this call is still found.
  if (!reports.changed.wait_for(lock, std::chrono::minutes(2),
                                [&] { return reports.ends.count(handle) > 0; })) {
    return {false, "no final report within two minutes"};
  }
  JobEnd end = std::move(reports.ends[handle]);
  // Removed so that a later job given the same handle waits for its own report.
  reports.ends.erase(handle);
  return end;
}

int64_t FinalReports() {
  std::lock_guard lock(AllReports().mutex);
  return AllReports().finals;
}

int64_t WaitFinalReports(int64_t count) {
  Reports& reports = AllReports();
  std::unique_lock lock(reports.mutex);
  // On a timeout the count returned is below the one asked for, which the caller can compare.
  reports.changed.wait_for(lock, std::chrono::minutes(2), [&] { return reports.finals >= count; });
  return reports.finals;
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  // An empty file still yields true, with empty bytes.
  all << in.rdbuf();
  bytes = all.str();
  return true;
}

bool CanMakeMountNamespace(std::string& why) {
  const int status = std::system("unshare -rm true >/dev/null 2>&1");
  if (status == 0) return true;
  why = "unshare -rm cannot make a private mount namespace here (user namespaces disabled?)";
  return false;
}

ChildOutcome RunChild(ChildSetup setup, bool async, const std::string& url,
                      const std::string& folder, const std::string& file) {
  // Resolved here because under unshare the link would name that program instead.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Indexed by ChildSetup, so the order must match the enum; ChildMain compares the same words.
  const char* kinds[] = {"tmpfs", "read-only-mount", "no-socket", "no-file"};
  std::vector<std::string> args;
  if (setup == ChildSetup::kTmpfs || setup == ChildSetup::kReadOnlyMount) {
    args = {"unshare", "-rm"};
  }
  args.insert(args.end(), {self, "--fault-child", kinds[static_cast<int>(setup)],
                           async ? "async" : "sync", url, folder, file});
  // These pointers refer into args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ChildOutcome outcome;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[4096];
  // Reads to end of file before waiting, so a child with much output cannot block on a full pipe.
  // The end comes only because the parent's write end is already closed.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (spawned != 0) return outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::istringstream lines(outcome.output);
  for (std::string key; lines >> key;) {
    if (key == "result") lines >> outcome.result;
    if (key == "size") lines >> outcome.size;
    if (key == "old") lines >> outcome.old;
    if (key == "pattern") lines >> outcome.pattern;
    // The message may contain spaces, so it takes the rest of the line.
    if (key == "message") std::getline(lines >> std::ws, outcome.message);
  }
  return outcome;
}

int ChildMain(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string setup = argv[0], mode = argv[1], url = argv[2], folder = argv[3],
                    file = argv[4];
  if (setup == "tmpfs") {
    const std::string size = "size=" + std::to_string(kTmpfsBytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      std::perror("mount tmpfs");
      return 3;
    }
  } else if (setup == "read-only-mount") {
    // A bind mount ignores the read-only flag when first made, so a remount has to add it.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      std::perror("read-only bind mount");
      return 3;
    }
  }
  std::fflush(stdout);
  rlimit usual{};
  ::getrlimit(RLIMIT_NOFILE, &usual);
  if (setup == "no-socket" || setup == "no-file") {
    // A first download that fails at once (nothing listens there), while descriptors are
    // plenty: the undefined-behaviour sanitizer checks each dynamic type once and probes memory
    // through a pipe to do so, which it could not open later.
    const std::string refused = "http://127.0.99.99/warm-up";
    if (mode == "sync") {
      HTTPDownload(refused.c_str(), file.c_str(), "", "");
    } else {
      WaitEnd(StartAsync(refused, file));
    }
    // Descriptors are numbered from the lowest free one, and none may reach the soft limit.
    const rlimit few{LowestFreeDescriptor() + (setup == "no-file" ? 1 : 0), usual.rlim_max};
    // With 4 as the lowest free number, a soft limit of 4 allows no new descriptor, and 5 allows
    // just one. The hard limit stays, so the soft one can be raised again afterwards.
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
  }

  if (mode == "sync") {
    const int32_t result = HTTPDownload(url.c_str(), file.c_str(), "", "");
    std::printf("result %d\n", result);
  } else {
    const JobEnd end = WaitEnd(StartAsync(url, file));
    std::printf("message %s\n", end.done ? "done" : end.message.c_str());
  }
  ::setrlimit(RLIMIT_NOFILE, &usual);  // to look at the file
  std::string bytes;
  // Read in the child, since a mount made in its private namespace is not visible to the parent.
  const bool exists = ReadFile(file, bytes);
  std::printf("size %ld\nold %d\npattern %d\n", exists ? static_cast<long>(bytes.size()) : -1L,
              exists && bytes == kOldContent, exists && IsPatternPrefix(bytes));
  return 0;
}

}  // namespace reliability
