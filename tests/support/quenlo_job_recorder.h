// Runs one QuenloDownloadAsync job at a time and records its reports, for the tests of the new
// exports. The callbacks carry no context, so the recorder of the running job is a global one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "transfer/include/Quenlo.h"

namespace quenlo::testing {

struct QuenloJobRecord {
  int32_t handle = -1;
  std::optional<QuenloReply> reply;
  int replies = 0;
  std::vector<int64_t> totals;    // of each progress report
  std::vector<int64_t> receiveds;
  std::string error;              // the final error text, when it failed
  bool done = false;              // onDone or onDoneData ran
  std::string body;               // onDoneData's
  std::vector<std::string> lines; // onLine's
  int ends = 0;                   // final reports; exactly one is right
  bool reply_before_end = true;
  std::optional<QuenloDigests> digests;  // onDigests'
  bool digests_before_done = true;
};

// Options with nothing set, of this library's size.
inline QuenloOptions NoOptions() {
  QuenloOptions options{};
  options.size = sizeof options;
  return options;
}

// Starts the job and waits (at most 60 s) for its final report.
QuenloJobRecord RunQuenloJob(const std::string& url, const std::string& local_file,
                             QuenloOptions options = NoOptions(),
                             const std::string& user = "", const std::string& password = "");

// As RunQuenloJob; the progress report number at_report (from 1) sets the caller-owned word
// options.cancel to 1, as another thread of the caller might.
QuenloJobRecord RunQuenloJobCancelledAt(const std::string& url, const std::string& local_file,
                                        QuenloOptions options, size_t at_report);

}  // namespace quenlo::testing
