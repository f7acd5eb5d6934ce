/*
 * Changes the record of installed releases one target at a time, under the key that TargetKey
 * makes of the local file's path. A commit or a current check writes from the job's own JobRecord,
 * which carries the target's entry as the job knew it. Refusing, allowing and marking bad instead
 * load the record first, change the entry's list of bad releases and write the entry back. Where
 * the caller can act on a failed write it gets kFileAccess with the reason; elsewhere the reason
 * only goes to standard error.
 */
#include "server/job/stage_recording.h"

#include <algorithm>
#include <cctype>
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

// For writes whose failure must not undo or fail what the caller has done already: the reason is
// printed and the caller goes on.
void WriteOrTell(const std::string& recordFile, const std::string& target,
                 const release::InstalledEntry& entry) {
  if (const auto failed = WriteEntry(recordFile, target, entry)) {
    std::fprintf(stderr, "zorvan: %s\n", failed->c_str());
  }
}

// A release as --rollback and --allow name it.
struct NamedRelease {
  // ParseRelease sets exactly one of the two: the serial, or the sha256 in lower case.
  std::optional<std::uint64_t> serial;
  std::string sha256;
};

Result<NamedRelease> ParseRelease(const std::string& text) {
  NamedRelease named;
  // At most 19 digits, since the largest such number, 9999999999999999999, still fits in 64 bits
  // and std::stoull cannot throw. Twenty digits are refused, and 64 decimal digits are taken as a
  // sha256, not as a serial.
  const bool digits = !text.empty() && text.size() <= 19 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    named.serial = std::stoull(text);
  } else if (text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    // Digests are compared as plain text later, so upper-case input is lowered here.
    for (const char c : text) named.sha256 += static_cast<char>(std::tolower(c));
  } else {
    return MakeError(kInvalidArgument,
                     "the release '" + text + "' is neither a serial nor a sha256 (64 hex digits)");
  }
  return named;
}

// Each half is guarded by what was named. Without the guards, a mark without a serial would equal
// a name without one, and a sha256 would match every such mark.
bool Names(const release::BadRelease& bad, const NamedRelease& named) {
  return (named.serial && bad.manifestSerial == named.serial) ||
         (!named.sha256.empty() && bad.sha256 == named.sha256);
}

// The record's file and the entry of localFile, for a change by target.
struct TargetEntry {
  std::filesystem::path file;
  std::string target;
  release::InstalledEntry entry;
};

// A target with no entry yet is no error: it comes back with an empty entry, which the caller's
// write then creates. Only a relative path, a missing place for the record or a failed load ends
// here.
Result<TargetEntry> LoadTargetEntry(const std::string& localFile) {
  if (localFile.empty() || localFile.front() != '/') {
    return MakeError(kInvalidArgument, "the local file '" + localFile + "' is not an absolute path");
  }
  const std::optional<std::filesystem::path> file = release::DefaultRecordPath();
  if (!file) return MakeError(kFileAccess, "no place for the record of installed releases");
  verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(*file);
  if (!loaded) return MakeError(kFileAccess, loaded.error().reason);
  TargetEntry found{*file, TargetKey(localFile), {}};
  if (const auto entry = loaded.value().find(found.target); entry != loaded.value().end())
    found.entry = entry->second;
  return found;
}

}  // namespace

std::optional<PlainValidators> CommittedPlainReply(
    const std::vector<std::shared_ptr<DownloadItem>>& items, const std::string& localFile) {
  // Both paths go through TargetKey, so that they are compared in the same form as the record's
  // keys.
  const std::string target = TargetKey(localFile);
  for (const auto& item : items) {
    const auto& committed = item->LastCommitted();
      if (!committed || !committed->record) continue;
    const JobRecord& job = *committed->record;
    // Anything signed, from a manifest or from TUF is passed over; the first plain match in the
    // order of items decides.
    if (job.manifest || !job.keys.empty() || job.tufRelease ||
        TargetKey(job.request.localFile) != target)
      continue;
    return PlainValidators{job.remoteLastModified, static_cast<std::uint64_t>(job.remoteSize)};
  }
  return std::nullopt;
}

Status MarkReleaseRefused(const std::string& localFile, const std::string& release,
                          bool rolledBack, const std::optional<PlainValidators>& validators) {
  const Result<NamedRelease> named = ParseRelease(release);
  if (!named) return named.error();
  Result<TargetEntry> loaded = LoadTargetEntry(localFile);
  if (!loaded) return loaded.error();
  TargetEntry& found = loaded.value();
  const release::InstalledEntry& installed = found.entry;
  release::BadRelease bad;
  bad.manifestSerial = named.value().serial;
  bad.sha256 = named.value().sha256;
  bad.rolledBack = rolledBack;
  // The installed release named either way: it is refused by whatever its checks compare.
  const bool isInstalled =
      (bad.manifestSerial && installed.manifestSerial == bad.manifestSerial) ||
      (!bad.sha256.empty() && installed.sha256 == bad.sha256);
  // The mark takes all three identities of the installed release. With serial 42 and some digest
  // installed, refusing "42" also stores that digest and the signature time, so a check that
  // compares only one of them still meets the mark.
  if (isInstalled) {
    bad.manifestSerial = installed.manifestSerial;
    bad.signatureTimestamp = installed.signatureTimestamp;
    bad.sha256 = installed.sha256;
  }
  // Validators belong to a plain reply, so they go only with a digest that is not the entry's own;
  // a mark by serial drops them.
  if (validators && !bad.sha256.empty() && !isInstalled) {
    bad.lastModified = validators->lastModified;
    bad.size = validators->size;
  }
  // Earlier marks of the same name go first, so the new one replaces them, its rolledBack
  // included, and repeating a refusal does not lengthen the list.
  std::erase_if(found.entry.badReleases,
                [&](const release::BadRelease& marked) { return Names(marked, named.value()); });
  found.entry.badReleases.push_back(bad);
  if (const auto failed = WriteEntry(found.file, found.target, found.entry)) {
    return MakeError(kFileAccess, *failed);
  }
  return {};
}

std::optional<release::BadRelease> RefusePlainDownload(const std::string& localFile,
                                                       const std::string& sha256,
                                                       const PlainValidators& reply) {
  Result<TargetEntry> loaded = LoadTargetEntry(localFile);
  if (!loaded) return std::nullopt;
  TargetEntry& found = loaded.value();
  // RefuseReply may change the list in place; this copy shows whether it did, so that an unchanged
  // list costs no write. A failed write still returns the mark, and the download stays refused.
  const std::vector<release::BadRelease> before = found.entry.badReleases;
  auto mark = release::RefuseReply(found.entry.badReleases, sha256, reply.lastModified, reply.size);
  if (mark && found.entry.badReleases != before) WriteOrTell(found.file, found.target, found.entry);
  return mark;
}

Result<bool> AllowReleaseAgain(const std::string& localFile, const std::string& release) {
  const Result<NamedRelease> named = ParseRelease(release);
  if (!named) return named.error();
  Result<TargetEntry> loaded = LoadTargetEntry(localFile);
  if (!loaded) return loaded.error();
  TargetEntry& found = loaded.value();
  // A mark that carries both a serial and a sha256 is lifted by either. When none matches, the
  // record is not written.
  if (std::erase_if(found.entry.badReleases, [&](const release::BadRelease& marked) {
        return Names(marked, named.value());
      }) == 0)
    return false;
  // An entry that held only marks goes with its last one.
  const bool empty = found.entry == release::InstalledEntry{};
  if (const auto failed =
          release::UpdateRecord(found.file, found.target,
                                empty ? std::nullopt : std::optional(found.entry))) {
    return MakeError(kFileAccess, *failed);
  }
  return true;
}

// Must run after the target was replaced, because the size and time are read from the file in
// place. Later steps override earlier ones: the file's own check first, then the manifest's facts.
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
    // The manifest's signature time and key replace those of the file's check, while the sha256
    // set from that check stays.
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
  // A size that cannot be read is recorded as 0, and so is a missing modification time.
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
  // A manifest that was still fresh, or answered with 304, comes back with its recorded fetch
  // facts, so nothing differs and the file is left alone.
  if (entry == *record.installed) return;
  WriteOrTell(record.recordFile, TargetKey(record.request.localFile), entry);
}

Status MarkReleaseBad(const DownloadItem& item) {
  const auto& committed = item.LastCommitted();
  if (!committed || !committed->record ||
      (!committed->record->manifest && committed->record->keys.empty() &&
       !committed->record->tufRelease)) {
    return MakeError(kInvalidArgument, "MarkBad: this item installed no signed release");
  }
  const JobRecord& job = *committed->record;
  release::BadRelease bad;
  // With a manifest its signature time counts, even if the file's own check gave another.
  if (job.manifest) {
    bad.manifestSerial = job.manifest->serial;
    bad.signatureTimestamp = job.manifest->signatureTimestamp;
  } else if (committed->checked) {
    bad.signatureTimestamp = committed->checked->timestamp;
  }
  if (committed->checked) bad.sha256 = committed->checked->sha256;  // what --allow may name
  // A TUF target is known by its sha256 alone: its signed hashes give it, its check compares it.
  const bool tufBySha256 = job.tufRelease && !bad.sha256.empty();
  // A mark needs something a later check can compare. A release signed by key without a timestamp
  // is turned down here even though its sha256 is known; a TUF target passes with the sha256
  // alone.
  if (!bad.manifestSerial && !bad.signatureTimestamp && !tufBySha256) {
    return MakeError(kInvalidArgument,
                     "MarkBad: the release has neither a serial nor a signature timestamp");
  }
  if (job.recordFile.empty()) {
    return MakeError(kFileAccess, "MarkBad: no record of installed releases");
  }
  // Loaded anew, so that the mark is added to the entry as it stands now and not as it was when
  // the job began.
  verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(job.recordFile);
  if (!loaded) return MakeError(kFileAccess, loaded.error().reason);
  const std::string target = TargetKey(job.request.localFile);
  const auto found = loaded.value().find(target);
  release::InstalledEntry entry =
      found != loaded.value().end() ? found->second : release::InstalledEntry{};
  // Only a mark equal in every field counts as a duplicate; marking the same release twice adds
  // nothing.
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
