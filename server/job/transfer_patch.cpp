// Transferring by a patch: of the manifest's patches, those from an old file of the installed
// file's size are candidates (no hashing before that); the installed file's sha256 picks the
// smallest one from exactly it. A patch whose window would need more memory than twice the file
// is refused before it is fetched. The patch is fetched whole into a file of its own, bounded by
// its signed size, and checked against its signed sha256; applied into the temporary file, whose
// size and sha256 are then checked against the release's. Any failure leaves its line in DeltaNote
// and the job goes on with the next path (the chunk index, the compressed file, the whole file)
// under the same handle; the target is never touched here.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/unique_fd.h"
#include "server/job/own_transfer.h"
#include "server/job/update_stages.h"
#include "server/patch/patch_apply.h"

namespace zorvan {
namespace {

std::string PatchNote(const std::string& why) {
  return "patch not applied (" + why + "); downloading the whole file";
}

// The smallest patch that applies to the installed file, if any (none: no note).
std::optional<JobRecord::PatchRef> PatchFor(const JobRecord& record, uint64_t installedSize) {
  std::optional<JobRecord::PatchRef> best;
  std::optional<verify::Sha256Digest> installed;
  for (const JobRecord::PatchRef& patch : record.patches) {
    if (patch.fromSize != installedSize || !patch::MethodNamed(patch.method) ||
        !patch::WithinMemoryBound(patch.windowLog, patch.fromSize,
                                  static_cast<uint64_t>(record.remoteSize)))
      continue;
    if (!installed) {
      auto digest = verify::FileSha256(record.request.localFile);
      if (!digest) return std::nullopt;
      installed = digest.value();
    }
    if (patch.fromSha256.bytes == installed->bytes && (!best || patch.size < best->size))
      best = patch;
  }
  return best;
}

// The patch as signed, or why not.
verify::Outcome<SignedBody> FetchPatch(const JobRecord& record, const JobRecord::PatchRef& patch,
                                       TransferFetch& fetch) {
  auto body = SignedBody::Fetch(fetch, record.tempFile, patch.url, patch.size, patch.sha256,
                                "the patch", "the patch is not the one the manifest names");
  if (!body) return body;
  auto header = patch::ReadPatchHeader(body.value().Bytes());
  if (!header || patch::MethodName(header->method) != patch.method)
    return verify::Failure{"the patch's method is not the one the manifest names"};
  return body;
}

OwnAttempt ApplyPatchTransfer(const JobRecord& record, JobCalls& calls,
                              decltype(&QuenloDownloadAsync) download) {
  OwnAttempt attempt;
  const base::UniqueFd installed = base::OpenFile(record.request.localFile, O_RDONLY);
  struct stat status {};
  if (!installed || ::fstat(installed.Get(), &status) != 0) return attempt;
  const auto patch = PatchFor(record, static_cast<uint64_t>(status.st_size));
  if (!patch) return attempt;
  TransferFetch fetch(record, calls, download, patch->url);
  auto bytes = FetchPatch(record, *patch, fetch);
  if (!bytes) {
    attempt.note = PatchNote(bytes.error().reason);
    return attempt;
  }
  const base::UniqueFd output = EmptiedTempFile(record);
  if (!output) {
    attempt.note = PatchNote("the temporary file cannot be written");
    return attempt;
  }
  auto applied = patch::ApplyPatchToFile(installed.Get(), bytes.value().Bytes(), output.Get());
  std::string why = applied ? CheckedAgainstRelease(record, output.Get()) : applied.error().reason;
  if (!why.empty()) {
    attempt.note = PatchNote(why);
    return attempt;
  }
  const auto size = static_cast<uint64_t>(record.remoteSize);
  attempt.totals =
      TransferTotals{patch->size, size > patch->size ? size - patch->size : 0, "patch"};
  return attempt;
}

}  // namespace

void UpdateStages::TransferPatch(UpdateJob& job) { RunOwnTransfer(job, ApplyPatchTransfer); }

}  // namespace zorvan
