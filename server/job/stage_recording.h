// Recording: the record of installed releases ($XDG_STATE_HOME/zorvan/installed.json), which
// signed and manifest checks compare against. These are its only writers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/download_item.h"
#include "server/job_record.h"
#include "server/release/installed_record.h"

namespace zorvan {

// What a committed download leaves in the record for its target, or nothing for a download that
// was neither signed nor from a manifest.
std::optional<release::InstalledEntry> InstalledAfter(const FinishedDownload& download);

// Writes InstalledAfter(download) into the record. The target is replaced already, so a failure
// is only told on standard error.
void RecordRelease(const FinishedDownload& download);

// Keeps the manifest that a current check decided by, and how it came, in the target's entry.
void RememberManifest(const JobRecord& record, const std::string& manifest,
                      const std::string& signature, const release::ManifestFetch& fetched);

// Marks the release item last committed bad in the record (Zorvan.Update1.MarkBad): it is not
// installed on this machine again (a TUF target by its sha256). 5 when item committed no signed,
// manifest or TUF release, 75 when the record cannot be written.
Status MarkReleaseBad(const DownloadItem& item);

// The reply's validators of a plain download, which a refusal of its sha256 keeps so that a check
// meeting them again is held back without fetching the file.
struct PlainValidators {
  std::string lastModified;
  std::uint64_t size = 0;
};

// The validators of the plain download that one of items last committed to localFile, if any.
std::optional<PlainValidators> CommittedPlainReply(
    const std::vector<std::shared_ptr<DownloadItem>>& items, const std::string& localFile);

// Marks release of localFile (an absolute path) refused in the record (Zorvan.Update1.MarkRefused
// on the collection): release is a serial (decimal digits) or a sha256 (64 hex digits). A sha256
// that the target's entry records takes that entry's serial and signature time along, so that a
// manifest or signed check refuses it too; validators go with a sha256. rolledBack tells a
// --rollback from a failed health check. 5 for a malformed release or a relative path, 75 when
// the record cannot be read or written.
Status MarkReleaseRefused(const std::string& localFile, const std::string& release,
                          bool rolledBack, const std::optional<PlainValidators>& validators);

// A plain download of localFile whose sha256 a refused mark of the record names: the mark takes
// the reply's validators (written when they changed), so that the next check meeting them is
// held back without fetching the file. The mark, or nothing when none names the sha256 or the
// record cannot be read (a plain check refuses nothing then).
std::optional<release::BadRelease> RefusePlainDownload(const std::string& localFile,
                                                       const std::string& sha256,
                                                       const PlainValidators& reply);

// Lifts the marks of release (a serial or a sha256) from localFile's entry
// (Zorvan.Update1.AllowRelease): whether there was one. Errors as MarkReleaseRefused.
Result<bool> AllowReleaseAgain(const std::string& localFile, const std::string& release);

}  // namespace zorvan
