/*
 * Works on the record of one job: builds its transfer options, judges the finished temporary file,
 * moves it over the target and notes what was installed. CommitFile has to succeed before
 * RecordInstall, which measures the file at its final place. When the record holds a manifest, its
 * findings take precedence over those of the file's own signature.
 */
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
  }
  return "failed";
}

bool UsesOptionsExport(const std::string& url) {
  const auto end = url.find("://");
  if (end == std::string::npos || end == 0) return false;
  const auto scheme = std::string_view(url).substr(0, end);
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), schemeChar)) {
    return false;
  }
  // Any well-formed scheme other than http gives true, whatever its case: https and ftp do, http
  // and HTTP do not.
  constexpr std::string_view kHttp = "http";
  return !std::equal(scheme.begin(), scheme.end(), kHttp.begin(), kHttp.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

QuenloOptions OptionsFor(const TransferOptions& options, int32_t* cancel, LineReport onLine,
                         void* lineContext) {
  QuenloOptions given{};
  given.size = sizeof given;
  // Empty becomes null; the other pointers borrow from options, which must outlive the returned
  // struct.
  const auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  given.proxy = text(options.proxy);
  given.noProxy = text(options.noProxy);
  given.caFile = text(options.caFile);
  given.cancel = cancel;
  given.onLine = onLine;
  given.lineContext = lineContext;
  return given;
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

Status CommitFile(const JobRecord& job) {
  if (!files::IsRegularFile(job.tempFile)) {
    return MakeError(kFileAccess, "Commit failed: the downloaded file '" + job.tempFile +
                                      "' is gone");
  }
  return ReplaceFile(job.tempFile, job.request.localFile, job.remoteTime, job.newFileMode);
}

verify::BoundExpectations JobRecord::Expected() const {
  verify::BoundExpectations expected;
  expected.sha256 = sha256;
  // With a manifest only the pin is handed on; keys, signature text and timestamps stay unset.
  if (manifest) return expected;
  expected.keys = keys;
  expected.signatureText = signatureText;
  expected.expectedName = verify::ExpectedSignedName(request.url, releaseName);
  if (installed) {
    expected.installedTimestamp = installed->signatureTimestamp;
    // Bad releases recorded without a timestamp are left out, as there is nothing to compare.
    for (const release::BadRelease& bad : installed->badReleases)
      if (bad.signatureTimestamp) expected.badTimestamps.push_back(*bad.signatureTimestamp);
  }
  return expected;
}

std::optional<release::InstalledEntry> InstalledAfter(const JobRecord& job,
                                                      const std::optional<verify::CheckedDownload>& checked) {
  // A job with only a SHA-256 pin, or with no check at all, yields no entry.
  if (!job.manifest && job.keys.empty()) return std::nullopt;
  release::InstalledEntry entry;
  if (job.installed) {
    // What this machine learnt of bad releases outlives every install.
    entry.badReleases = job.installed->badReleases;
  }
  if (checked) {
    // A release signed without a timestamp lowers no bar that an earlier one set.
    entry.signatureTimestamp = checked->timestamp;
    if (!entry.signatureTimestamp && job.installed) entry.signatureTimestamp = job.installed->signatureTimestamp;
    entry.keyId = checked->keyId;
    entry.sha256 = checked->sha256;
  }
  // Follows the block above so that the manifest's timestamp and key id replace the download's,
  // while sha256 stays as checked found it.
  if (job.manifest) {
    entry.signatureTimestamp = job.manifest->signatureTimestamp;
    entry.manifestSerial = job.manifest->serial;
    entry.keyId = job.manifest->keyId;
    entry.manifest = job.manifest->text;
    entry.manifestSignature = job.manifest->signature;
    entry.manifestFetch = job.manifest->fetch;
  }
  // Measured on the target, since the rename has already consumed the temporary file.
  const long long size = update::FileSize(job.request.localFile);
  entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  entry.mtime = update::ModificationTime(job.request.localFile).value_or(0);
  entry.etag = job.remoteETag;
  entry.lastModified = job.remoteLastModified;
  return entry;
}

std::string VerifiedOf(const JobRecord& job, const std::optional<verify::CheckedDownload>& checked) {
  if (job.manifest) return job.manifest->verified;
  return checked ? checked->verified : "";
}

void RecordInstall(const JobRecord& job, const std::optional<verify::CheckedDownload>& checked) {
  const std::optional<release::InstalledEntry> entry = InstalledAfter(job, checked);
  if (!entry || job.recordFile.empty()) return;
  // The target is already replaced by now, so a failure is logged and does not undo the commit.
  if (const auto failed = release::UpdateRecord(job.recordFile, TargetKey(job.request.localFile), entry))
    std::fprintf(stderr, "zorvan: %s\n", failed->c_str());
}

void RemoveTempFile(const std::string& path) {
  // With an error code, remove reports file system errors instead of throwing, and a missing file
  // is not an error.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zorvan
