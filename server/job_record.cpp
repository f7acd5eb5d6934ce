#include "job_record.h"

#include <filesystem>
#include <system_error>

#include "file_replace.h"
#include "local_files.h"
#include "update_check.h"

namespace zorvan {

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
  return ReplaceFile(job.tempFile, job.request.localFile, job.remoteTime);
}

void RemoveTempFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zorvan
