// What the transfers a worker of ours runs share (the chunk index, a patch, the compressed file):
// the fetch through the library's options export with the item's options, and what one attempt
// gives back. UpdateStages::RunOwnTransfer runs an attempt under a JobHandle of the server's own
// and, when it fails, goes on with the next path under the same handle.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "server/delta/delta_download.h"
#include "server/job/job_calls.h"
#include "server/job_record.h"
#include "server/patch/mapped_file.h"
#include "server/quenlo/range_fetch.h"
#include "transfer/include/Quenlo.h"

namespace zorvan {

// The fetch of one attempt: the item's options, the file's credentials to the file's origin only
// (of originUrl, the URL the attempt fetches first), a progress report per block so that a cancel
// answered to one ends the request under way.
class TransferFetch {
 public:
  TransferFetch(const JobRecord& record, JobCalls& calls, decltype(&QuenloDownloadAsync) download,
                const std::string& originUrl);

  // Progress: the bytes fetched so far against the file's size (the plan is not known up front).
  bool Report(uint64_t more);
  // The fetch of a chunk transfer (delta_download.h), which reports its Range replies.
  delta::UrlFetchFunction Function();
  // A whole body of at most maxBytes written to localFile (a 2xx reply's; another status comes
  // without it).
  delta::Result<delta::RangeReply> WholeToFile(const std::string& url, const std::string& localFile,
                                               uint64_t maxBytes);

 private:
  const JobRecord& record_;
  JobCalls& calls_;
  delta::QuenloFetchSettings settings_;
  delta::UrlFetchFunction fetch_;
  std::mutex mutex_;
  uint64_t fetched_ = 0;
};

// A body as the manifest signs it (its size and sha256), fetched into a private file of its own
// beside the job's temporary file, which goes with this, and mapped to be read: a patch or a
// compressed file of any size (past the 2 GiB a body in memory may have), in no memory of ours
// but the pages of the mapping read so far.
class SignedBody {
 public:
  SignedBody() = default;
  SignedBody(SignedBody&& other) noexcept;
  SignedBody& operator=(SignedBody&&) = delete;
  ~SignedBody();

  std::string_view Bytes() const;

  // what names the body in the reasons ("the patch"; empty: none); mismatch is the reason when
  // the body is not the one signed.
  static verify::Outcome<SignedBody> Fetch(TransferFetch& fetch, const std::string& tempFile,
                                           const std::string& url, uint64_t size,
                                           const verify::Sha256Digest& sha256,
                                           const std::string& what, const std::string& mismatch);

 private:
  std::string path_;  // removed with this
  patch::FileMapping mapping_;
};

// What one attempt gives back.
struct OwnAttempt {
  std::optional<TransferTotals> totals;  // set when the temporary file holds the verified file
  // Otherwise the one line for DeltaNote, ending "; downloading the whole file" (the server puts
  // the next path there); "" when the path did not apply (no patch for the installed file).
  std::string note;
};

// An attempt on a worker: the record, the reports of the job under the server's own handle, and
// the export its fetches go through.
using OwnWork = std::function<OwnAttempt(const JobRecord& record, JobCalls& calls,
                                         decltype(&QuenloDownloadAsync) download)>;

// The record's temporary file opened to be written from its first byte (emptied), never
// through a link; an invalid descriptor when it cannot be.
base::UniqueFd EmptiedTempFile(const JobRecord& record);

// The temporary file checked against the record's size and sha256: "" when it holds the
// release, else why not.
std::string CheckedAgainstRelease(const JobRecord& record, int fd);

// note with its last words, "downloading the whole file", naming next instead.
std::string NoteGoingOn(const std::string& note, const std::string& next);

}  // namespace zorvan
