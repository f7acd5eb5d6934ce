// One download through any of the file-mode exports, with its outcome in one line, so that a
// table of cases runs through all three alike: "result N" for HTTPDownload, "done" or
// "error: <text>" for the final report of an HTTPDownloadAsync or HTTPDownloadAsync1 job.
#pragma once

#include <ostream>
#include <string>

#include "support/job_reports.h"
#include "transfer/include/Quenlo.h"

namespace quenlo::testing {

enum class Export { kHttpDownload, kCallbackJob, kWindowJob };

inline const char* ExportName(Export how) {
  switch (how) {
    case Export::kHttpDownload: return "HTTPDownload";
    case Export::kCallbackJob: return "HTTPDownloadAsync";
    case Export::kWindowJob: return "HTTPDownloadAsync1";
  }
  return "?";
}
inline void PrintTo(Export how, std::ostream* out) { *out << ExportName(how); }

// The final report of a finished job in the line form; "" when there is none.
inline std::string FinalReport(int32_t handle, intptr_t errorWindow = 0, intptr_t doneWindow = 0) {
  if (handle < 0 || !JobReports::WaitForSlotFree(handle)) return "no job";
  for (const Report& r : JobReports::Current().For(handle)) {
    if (r.kind == Report::kError) return "error: " + r.text;
    if (r.kind == Report::kDone || r.kind == Report::kDoneData) return "done";
    if (r.kind == Report::kText && r.window == doneWindow) return "done";
    if (r.kind == Report::kText && r.window == errorWindow)
      return "error: " + r.text.substr(r.text.find('|') + 1);
  }
  return "";
}

inline std::string DownloadOutcome(Export how, const std::string& url, const std::string& file,
                                   const char* user = "", const char* password = "") {
  JobReports::Current().Reset(file);
  switch (how) {
    case Export::kHttpDownload:
      return "result " + std::to_string(HTTPDownload(url.c_str(), file.c_str(), user, password));
    case Export::kCallbackJob:
      return FinalReport(HTTPDownloadAsync(url.c_str(), file.c_str(), user, password,
                                           JobReports::OnError, JobReports::OnProgress,
                                           JobReports::OnDone));
    case Export::kWindowJob: {
      intptr_t error = CreateTextWindow(JobReports::OnText, nullptr);
      intptr_t done = CreateTextWindow(JobReports::OnText, nullptr);
      std::string outcome =
          FinalReport(HTTPDownloadAsync1(url.c_str(), file.c_str(), user, password, error, 0, done),
                      error, done);
      DestroyTextWindow(error);
      DestroyTextWindow(done);
      return outcome;
    }
  }
  return "?";
}

}  // namespace quenlo::testing
