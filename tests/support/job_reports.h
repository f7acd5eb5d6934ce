// A recorder of every report an asynchronous job makes, in order, for checking whole sequences.
// Callback jobs reach it through plain functions (the callbacks carry no context), window jobs
// through the text windows; report pauses are recorded through the pause hook.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/include/Quenlo.h"
#include "transfer/jobs/job_table.h"
#include "transfer/jobs/report_pause.h"
#include "support/temp_dir.h"

namespace quenlo::testing {

// The local file as a report finds it.
struct FileState {
  bool exists = false;
  int64_t size = -1;
  bool heldOpen = false;  // some opener still holds its exclusive lock
};

inline FileState ProbeFile(const std::string& name) {
  FileState state;
  struct stat info;
  if (name.empty() || ::stat(name.c_str(), &info) != 0) return state;
  state.exists = true;
  state.size = info.st_size;
  if (!S_ISREG(info.st_mode)) return state;  // a FIFO's open would wait for a writer
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    state.heldOpen = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
  }
  return state;
}

struct Report {
  enum Kind { kError, kProgress, kDone, kDoneData, kPause, kText };
  Report(Kind k, int32_t h, int32_t t = 0, int32_t r = 0, std::string s = {})
      : kind(k), handle(h), total(t), received(r), text(std::move(s)) {}
  Kind kind;
  int32_t handle = -1;
  int32_t total = 0;
  int32_t received = 0;
  std::string text;  // error message, done data body, or window text
  intptr_t window = 0;
  FileState file;
};

// What the recorder's progress function answers through the cancel word.
struct CancelRule {
  int atReport = 0;            // cancel in this progress report (1-based); 0 never
  bool onRepeatedCount = false;  // cancel in the report of the empty block (count repeats)
  int32_t value = -1;
};

class JobReports {
 public:
  static JobReports& Current() {
    static JobReports reports;
    return reports;
  }

  void Reset(std::string localFile = {}, CancelRule rule = {}) {
    std::lock_guard lock(mutex_);
    reports_.clear();
    localFile_ = std::move(localFile);
    rule_ = rule;
    progress_.clear();
    SetReportPauseForTesting(&JobReports::RecordPause);
  }
  ~JobReports() { SetReportPauseForTesting(nullptr); }

  std::vector<Report> Take() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<Report> For(int32_t handle) {
    std::vector<Report> mine;
    for (const Report& r : Take())
      if (r.handle == handle) mine.push_back(r);
    return mine;
  }

  // Waits until the slot of the handle is free again; false after a generous bound.
  static bool WaitForSlotFree(int32_t handle, std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto giveUp = std::chrono::steady_clock::now() + bound;
    while (Jobs().Slot(handle).inUse.load() != 0) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The callbacks of HTTPDownloadAsync and WEBResponse.
  static int32_t OnError(int32_t handle, const char* message, int32_t length) {
    Current().Add(Report(Report::kError, handle, 0, 0, std::string(message, length)));
    return 0;
  }
  static int32_t OnProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel) {
    JobReports& self = Current();
    int32_t answer = self.Add(Report(Report::kProgress, handle, total, received));
    if (answer != 0) *cancel = answer;
    return 0;
  }
  static int32_t OnDone(int32_t handle) {
    Current().Add(Report(Report::kDone, handle));
    return 0;
  }
  static int32_t OnDoneData(int32_t handle, const char* body, int32_t length) {
    Current().Add(Report(Report::kDoneData, handle, 0, 0, std::string(body, length)));
    return 0;
  }

  // Window texts; the window tells which of the three windows got it.
  static void OnText(void*, intptr_t window, const char* text) {
    Report r(Report::kText, std::atoi(text), 0, 0, text);
    r.window = window;
    Current().Add(std::move(r));
  }

 private:
  // Records the report with the file's state; returns the cancel answer for progress reports.
  int32_t Add(Report report) {
    std::lock_guard lock(mutex_);
    if (report.handle >= 0) lastHandleHere = report.handle;
    report.file = ProbeFile(localFile_);
    int32_t answer = 0;
    if (report.kind == Report::kProgress) {
      Progress& seen = progress_[report.handle];
      ++seen.count;
      bool repeated = seen.count > 1 && seen.lastReceived == report.received;
      seen.lastReceived = report.received;
      if (seen.count == rule_.atReport || (rule_.onRepeatedCount && repeated))
        answer = rule_.value;
    }
    reports_.push_back(std::move(report));
    return answer;
  }

  static void RecordPause(int32_t milliseconds) {
    Report r(Report::kPause, lastHandleHere, 0, milliseconds);
    Current().Add(std::move(r));
  }

  static inline thread_local int32_t lastHandleHere = -1;
  std::mutex mutex_;
  std::vector<Report> reports_;
  std::string localFile_;
  CancelRule rule_;
  struct Progress {
    int count = 0;
    int32_t lastReceived = 0;
  };
  std::unordered_map<int32_t, Progress> progress_;
};

// Starts a job of HTTPDownloadAsync that reports to the current recorder.
inline int32_t StartCallbackJob(const std::string& url, const std::string& file, const char* user = "",
                                const char* password = "") {
  return HTTPDownloadAsync(url.c_str(), file.c_str(), user, password, &JobReports::OnError,
                           &JobReports::OnProgress, &JobReports::OnDone);
}

// Every report of the job, once its slot is free: by then every report of it has been made.
inline std::vector<Report> FinishJob(int32_t handle) {
  EXPECT_GE(handle, 0);
  EXPECT_TRUE(JobReports::WaitForSlotFree(handle));
  return JobReports::Current().For(handle);
}

// "P total/received", "E message", "D", "DD body", "pause 250", "T text": a report in a line,
// so that whole sequences compare (and print) at once.
inline std::string Describe(const Report& r) {
  switch (r.kind) {
    case Report::kError: return "E " + r.text;
    case Report::kProgress: return "P " + std::to_string(r.total) + "/" + std::to_string(r.received);
    case Report::kDone: return "D";
    case Report::kDoneData: return "DD " + r.text;
    case Report::kPause: return "pause " + std::to_string(r.received);
    case Report::kText: return "T " + r.text;
  }
  return "?";
}

inline std::vector<std::string> Describe(const std::vector<Report>& reports) {
  std::vector<std::string> lines;
  for (const Report& r : reports) lines.push_back(Describe(r));
  return lines;
}

// A reply's header block: each line with CR LF, then the empty line.
inline std::string Header(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text + "\r\n";
}

// A body of size bytes that vary, so that a block written twice or out of place shows.
inline std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

}  // namespace quenlo::testing
