// The two ways a host runs a download, reduced to their outcome: HTTPDownload's result, or the
// final report of an HTTPDownloadAsync job. Also the re-executed child that runs one download
// under a limit the test process itself must not take on (a private mount namespace, few
// descriptors).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

struct JobEnd {
  bool done = false;
  std::string message;  // the error report's text; "" after done
};

// Starts an HTTPDownloadAsync job with this process's collecting callbacks.
int32_t StartAsync(const std::string& url, const std::string& file);
// Waits for the job's final report (at most two minutes; then message says so).
JobEnd WaitEnd(int32_t handle);
// Final reports received by this process so far, of every job.
int64_t FinalReports();
// Waits (at most two minutes) until that many final reports have come; the count then.
int64_t WaitFinalReports(int64_t count);

// The file's bytes; nothing when there is no file.
bool ReadFile(const std::string& path, std::string& bytes);

// What a child reports about its download.
struct ChildOutcome {
  int status = -1;       // the child's exit status
  int32_t result = -1;   // HTTPDownload's result (sync)
  std::string message;   // the final report (async): "done" or the error text
  long size = -1;        // the target's size afterwards, -1 when absent
  bool old = false;      // the target holds the old content
  bool pattern = false;  // the target holds a prefix of the test pattern
  std::string output;    // everything the child printed
};

// Where the child runs. Each needs the child's own process; the first two a private mount
// namespace (unshare -rm).
enum class ChildSetup {
  kTmpfs,          // folder: a 256 KiB tmpfs is mounted over it
  kReadOnlyMount,  // folder: bound read-only onto itself
  kNoSocket,       // no descriptor left for the connection
  kNoFile,         // one descriptor left: the connection gets it, the file does not
};

// Whether unshare -rm can make a private mount namespace here; why not otherwise.
bool CanMakeMountNamespace(std::string& why);

ChildOutcome RunChild(ChildSetup setup, bool async, const std::string& url,
                      const std::string& folder, const std::string& file);

// The child's side, called by main on "--fault-child".
int ChildMain(int argc, char** argv);

inline constexpr const char* kOldContent = "old content\n";

}  // namespace reliability
