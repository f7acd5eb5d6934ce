// Transferring the compressed file: fetched whole into a file of its own, bounded by its signed
// size and checked against its signed sha256, then decoded into the temporary file (never past the
// release's size), whose size and sha256 are checked against the release's. Any failure leaves its
// line in DeltaNote and the job downloads the whole file under the same handle.

#include "base/unique_fd.h"
#include "server/job/own_transfer.h"
#include "server/job/update_stages.h"
#include "server/patch/compressed_file.h"

namespace zorvan {
namespace {

std::string CompressedNote(const std::string& why) {
  return "compressed download not possible (" + why + "); downloading the whole file";
}

OwnAttempt DecodeCompressedTransfer(const JobRecord& record, JobCalls& calls,
                                    decltype(&QuenloDownloadAsync) download) {
  OwnAttempt attempt;
  const JobRecord::CompressedRef& compressed = *record.compressed;
  TransferFetch fetch(record, calls, download, compressed.url);
  auto body =
      SignedBody::Fetch(fetch, record.tempFile, compressed.url, compressed.size, compressed.sha256,
                        "", "the compressed file is not the one the manifest names");
  if (!body) {
    attempt.note = CompressedNote(body.error().reason);
    return attempt;
  }
  const base::UniqueFd output = EmptiedTempFile(record);
  if (!output) {
    attempt.note = CompressedNote("the temporary file cannot be written");
    return attempt;
  }
  auto decoded = patch::DecodeCompressed(body.value().Bytes(),
                                         static_cast<uint64_t>(record.remoteSize), output.Get());
  std::string why = decoded ? CheckedAgainstRelease(record, output.Get()) : decoded.error().reason;
  if (!why.empty()) {
    attempt.note = CompressedNote(why);
    return attempt;
  }
  attempt.totals = TransferTotals{compressed.size, 0, "compressed"};
  return attempt;
}

}  // namespace

void UpdateStages::TransferCompressed(UpdateJob& job) {
  RunOwnTransfer(job, DecodeCompressedTransfer);
}

}  // namespace zorvan
