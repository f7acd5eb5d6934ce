// Transferring from the chunk index: a worker of ours cuts the installed file, fetches the missing
// chunks with Range requests into the temporary file and reports Done under a handle of the
// server's own, so that its progress, cancel, checks and commit are those of every job; the
// verifying stage then checks the assembled file's size and sha256. A chunk transfer that fails
// in any way empties the temporary file, leaves its one line in DeltaNote, and the job goes on
// with the next path (the compressed file, else the whole file) under the same handle.
#include <fcntl.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "server/delta/delta_download.h"
#include "server/job/own_transfer.h"
#include "server/job/update_stages.h"

namespace zorvan {
namespace {

OwnAttempt AssembleFromChunks(const JobRecord& record, JobCalls& calls,
                              decltype(&QuenloDownloadAsync) download) {
  OwnAttempt attempt;
  const base::UniqueFd installed(::open(record.request.localFile.c_str(), O_RDONLY | O_CLOEXEC));
  const base::UniqueFd output(::open(record.tempFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (installed.Get() < 0 || output.Get() < 0) {
    attempt.note = delta::FallbackLine(
        {delta::FailureKind::kLocalRead, "the installed or the temporary file cannot be opened"});
    return attempt;
  }
  TransferFetch fetch(record, calls, download, record.chunks->url);
  delta::DeltaSource source;
  source.installedFd = installed.Get();
  source.outputFd = output.Get();
  source.indexUrl = record.chunks->url;
  source.indexSha256 = record.chunks->sha256.bytes;
  source.fileUrl = record.request.url;
  source.fileSize = static_cast<uint64_t>(record.remoteSize);
  source.fileSha256 = record.sha256->bytes;
  const delta::DeltaOutcome outcome = delta::DeltaUpdate(source, fetch.Function());
  if (outcome.totals)
    attempt.totals = TransferTotals{outcome.totals->fetchedBytes, outcome.totals->reusedBytes};
  attempt.note = outcome.fallback;
  return attempt;
}

}  // namespace

void UpdateStages::TransferChunks(UpdateJob& job) { RunOwnTransfer(job, AssembleFromChunks); }

}  // namespace zorvan
