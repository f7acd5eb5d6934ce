#include "server/job_record.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "server/file_replace.h"
#include "server/local_files.h"
#include "server/update_check.h"

namespace zorvan {

std::string TargetKey(const std::string& localFile) {
  // Purely textual: /opt/./app and /opt/x/../app share a key, but symbolic links are not resolved
  // and a relative path stays relative.
  return std::filesystem::path(localFile).lexically_normal().string();
}

const char* OutcomeName(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::kDone: return "done";
    case JobOutcome::kRejected: return "rejected";
    case JobOutcome::kCancelled: return "cancelled";
    case JobOutcome::kFailed: return "failed";
    case JobOutcome::kVerificationFailed: return "verification-failed";
    case JobOutcome::kRefused: return "refused";
  }
  return "failed";
}

void CancelWord(const JobRecord& job) {
  // The word is a plain integer, so the store goes through atomic_ref. Relaxed order is enough for
  // a lone flag that publishes no other data. cancelWord must not be null.
  std::atomic_ref<int32_t>(*job.cancelWord).store(1, std::memory_order_relaxed);
}

std::string RejectionOf(const JobRecord& job) {
  const long long size = update::FileSize(job.tempFile);
  // A remoteSize of 0 or less gives no length to compare, leaving only the test for content. With
  // 1000 expected, a file of 900 bytes is a rejection.
  if (size > 0 && (job.remoteSize <= 0 || size == job.remoteSize)) return "";
  return "Webserver rejection. See details in '" + job.tempFile + "'";
}

bool JobRecord::TakesOptionsExport() const {
  return tufRelease.has_value() || binding::UsesOptionsExport(request.url, options.httpEngine);
}

verify::BoundExpectations JobRecord::Expected() const {
  verify::BoundExpectations expected;
  expected.sha256 = sha256;
  if (manifest || tufRelease) return expected;
  expected.keys = keys;
  expected.signatureText = signatureText;
  expected.expectedName = verify::ExpectedSignedName(request.url, releaseName);
  if (installed) {
    expected.installedTimestamp = installed->signatureTimestamp;
    for (const release::BadRelease& bad : installed->badReleases)
      if (bad.signatureTimestamp) expected.badTimestamps.push_back(*bad.signatureTimestamp);
  }
  return expected;
}

void RemoveTempFile(const std::string& path) {
  // With an error code, remove reports file system errors instead of throwing, and a missing file
  // is not an error.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zorvan
