#include "job_record.h"

#include <filesystem>
#include <system_error>

#include "file_replace.h"
#include "local_files.h"
#include "update_check.h"

namespace zorvan {

const char* OutcomeName(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::kDone: return "done";
    case JobOutcome::kRejected: return "rejected";
    case JobOutcome::kCancelled: return "cancelled";
    case JobOutcome::kFailed: return "failed";
    case JobOutcome::kVerificationFailed: return "verification-failed";
  }
  return "failed";
}

std::string RejectionOf(const JobRecord& job) {
  const long long size = update::FileSize(job.tempFile);
  if (size > 0 && (job.remoteSize <= 0 || size == job.remoteSize)) return "";
  return "Webserver rejection. See details in '" + job.tempFile + "'";
}

Status CommitFile(const JobRecord& job) {
  if (!files::IsRegularFile(job.tempFile)) {
    return MakeError(kFileAccess, "Commit failed: the downloaded file '" + job.tempFile +
                                      "' is gone");
  }
  return ReplaceFile(job.tempFile, job.request.localFile, job.remoteTime, job.newFileMode);
}

void RemoveTempFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zorvan
