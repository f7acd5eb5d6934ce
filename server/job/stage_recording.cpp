#include "server/job/stage_recording.h"

#include <algorithm>
#include <cstdio>

#include "base/error.h"
#include "server/update_check.h"

namespace zorvan {
namespace {

// The one write of a target's entry; the reason when it failed.
std::optional<std::string> WriteEntry(const std::string& recordFile, const std::string& target,
                                      const release::InstalledEntry& entry) {
  return release::UpdateRecord(recordFile, target, entry);
}

void WriteOrTell(const std::string& recordFile, const std::string& target,
                 const release::InstalledEntry& entry) {
  if (const auto failed = WriteEntry(recordFile, target, entry)) {
    std::fprintf(stderr, "zorvan: %s\n", failed->c_str());
  }
}

}  // namespace

std::optional<release::InstalledEntry> InstalledAfter(const FinishedDownload& download) {
  const JobRecord& job = *download.record;
  const auto& checked = download.checked;
  if (!job.manifest && job.keys.empty() && !job.tufRelease) return std::nullopt;
  release::InstalledEntry entry;
  // What this machine learnt of bad releases outlives every install.
  if (job.installed) entry.badReleases = job.installed->badReleases;
  if (checked) {
    // A release signed without a timestamp lowers no bar that an earlier one set.
    entry.signatureTimestamp = checked->timestamp;
    if (!entry.signatureTimestamp && job.installed) {
      entry.signatureTimestamp = job.installed->signatureTimestamp;
    }
    entry.keyId = checked->keyId;
    entry.sha256 = checked->sha256;
  }
  if (job.manifest) {
    entry.signatureTimestamp = job.manifest->signatureTimestamp;
    entry.manifestSerial = job.manifest->serial;
    entry.keyId = job.manifest->keyId;
    entry.manifest = job.manifest->text;
    entry.manifestSignature = job.manifest->signature;
    entry.manifestFetch = job.manifest->fetch;
  }
  if (job.tufRelease) {
    entry.tufTarget = job.tufRelease->targetPath;
    entry.tufTargetsVersion = job.tufRelease->targetsVersion;
  }
  const long long size = update::FileSize(job.request.localFile);
  entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  entry.mtime = update::ModificationTime(job.request.localFile).value_or(0);
  entry.etag = job.remoteETag;
  entry.lastModified = job.remoteLastModified;
  return entry;
}

void RecordRelease(const FinishedDownload& download) {
  const JobRecord& job = *download.record;
  const std::optional<release::InstalledEntry> entry = InstalledAfter(download);
  if (!entry || job.recordFile.empty()) return;
  WriteOrTell(job.recordFile, TargetKey(job.request.localFile), *entry);
}

void RememberManifest(const JobRecord& record, const std::string& manifest,
                      const std::string& signature, const release::ManifestFetch& fetched) {
  if (!record.installed || record.recordFile.empty()) return;
  release::InstalledEntry entry = *record.installed;
  entry.manifest = manifest;
  entry.manifestSignature = signature;
  entry.manifestFetch = fetched;
  if (entry == *record.installed) return;
  WriteOrTell(record.recordFile, TargetKey(record.request.localFile), entry);
}

Status MarkReleaseBad(const DownloadItem& item) {
  const auto& committed = item.LastCommitted();
  if (!committed || !committed->record ||
      (!committed->record->manifest && committed->record->keys.empty())) {
    return MakeError(kInvalidArgument, "MarkBad: this item installed no signed release");
  }
  const JobRecord& job = *committed->record;
  release::BadRelease bad;
  if (job.manifest) {
    bad.manifestSerial = job.manifest->serial;
    bad.signatureTimestamp = job.manifest->signatureTimestamp;
  } else if (committed->checked) {
    bad.signatureTimestamp = committed->checked->timestamp;
  }
  if (!bad.manifestSerial && !bad.signatureTimestamp) {
    return MakeError(kInvalidArgument,
                     "MarkBad: the release has neither a serial nor a signature timestamp");
  }
  if (job.recordFile.empty()) {
    return MakeError(kFileAccess, "MarkBad: no record of installed releases");
  }
  verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(job.recordFile);
  if (!loaded) return MakeError(kFileAccess, loaded.error().reason);
  const std::string target = TargetKey(job.request.localFile);
  const auto found = loaded.value().find(target);
  release::InstalledEntry entry =
      found != loaded.value().end() ? found->second : release::InstalledEntry{};
  if (std::find(entry.badReleases.begin(), entry.badReleases.end(), bad) ==
      entry.badReleases.end()) {
    entry.badReleases.push_back(bad);
  }
  if (const auto failed = WriteEntry(job.recordFile, target, entry)) {
    return MakeError(kFileAccess, *failed);
  }
  return {};
}

}  // namespace zorvan
