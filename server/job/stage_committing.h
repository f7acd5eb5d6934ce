// Committing: the one path by which a verified download replaces its target, for the automatic
// commit and for a client's Commit alike.
#pragma once

#include "base/result.h"
#include "server/download_item.h"
#include "server/job_record.h"

namespace zorvan {

// Replaces the download's target with its temporary file (ReplaceFile: the previous version
// kept, the target's bits, the remote instant as its time, flushed and renamed); then the item
// tells what was committed (Verified, Fetched, Reused). 75 with the reason when the temporary
// file is gone or the target cannot be replaced (nothing changes).
Status ReplaceTarget(DownloadItem& item, const FinishedDownload& download);

}  // namespace zorvan
