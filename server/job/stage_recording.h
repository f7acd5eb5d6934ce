// Recording: the record of installed releases ($XDG_STATE_HOME/zorvan/installed.json), which
// signed and manifest checks compare against. These are its only writers.
#pragma once

#include <string>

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
// installed on this machine again. 5 when item committed no signed or manifest release, 75 when
// the record cannot be written.
Status MarkReleaseBad(const DownloadItem& item);

}  // namespace zorvan
