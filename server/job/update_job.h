// UpdateJob: everything one update holds, from the call to UpdateExecutable (or Check) to its end:
// the record (the item's settings copied at the check), its holds on the server's limits
// (released by its destructor), its stage and transfer kind, what the reply and the checks found,
// and how it ended. The server keeps one table of jobs by id; lambdas and posts carry the id.
// Lives on the server thread; every member is read and written there.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/download_collection.h"
#include "server/download_item.h"
#include "server/job_record.h"
#include "server/update_check.h"

namespace zorvan {

// The calling client's identity: its unique name on the bus (any stable text without a bus).
using ClientId = std::string;
using JobId = uint64_t;

// The stages of an update, in the order it passes them (update_stages.h runs them).
enum class Stage {
  kChecking,        // the request, the limits, the local file, the web server's answer
  kEvidence,        // the signature or the manifest, fetched and decided on before the file
  kTransferring,    // the file: by a patch, the chunk index, compressed, whole or resumed
  kVerifying,       // the finished file against the key, the pin or the manifest's sha256
  kCommitting,      // the target replaced by the verified file
  kAwaitingCommit,  // ended with the file kept for the client's Commit
  kRecording,       // the record of installed releases
  kDone,
  kFailed,
  kCancelled,
};
bool IsFinal(Stage stage);

enum class TransferKind { kNone, kWhole, kResumed, kChunks, kPatch, kCompressed };

// What a running transfer was stopped for, by the server itself or by a sink's answer; the most
// telling one is kept.
enum class TransferStop { kNone, kCancelAnswered, kOverrun, kResumedElsewhere };

// A look changes no file (Zorvan.Update1.Check); an update may start a download.
enum class CheckMode { kUpdate, kLookOnly };
using CheckDone = std::function<void(Result<update::CheckResult> result)>;

// The server's limits that running jobs hold: temporary names in use, targets being written, and
// each client's running jobs. Owned by the server, held through JobHolds.
class HoldRegistry {
 public:
  bool TempNameTaken(const std::string& path) const { return tempNames_.count(path) > 0; }
  bool TargetBusy(const std::string& target) const { return targets_.count(target) > 0; }
  std::size_t JobsOf(const ClientId& client) const;

 private:
  friend class JobHolds;
  std::multiset<std::string> tempNames_;
  std::set<std::string> targets_;
  std::map<ClientId, std::size_t> clientJobs_;
};

// One job's holds, each released with it.
class JobHolds {
 public:
  explicit JobHolds(HoldRegistry& registry) : registry_(&registry) {}
  JobHolds(const JobHolds&) = delete;
  JobHolds& operator=(const JobHolds&) = delete;
  ~JobHolds();

  void HoldClientSlot(const ClientId& client);
  void HoldTempName(const std::string& path);
  // False when another job holds target.
  bool HoldTarget(const std::string& target);
  bool HoldsTarget() const { return !target_.empty(); }

 private:
  HoldRegistry* registry_;
  std::optional<ClientId> client_;
  std::string tempName_, target_;
};

// What the reply of a job on the options export said.
struct ReplyFacts {
  int32_t status = 0;
  int32_t retryAfter = -1;  // seconds, -1 none
  std::string etag, lastModified, contentRange;
};

struct UpdateJob {
  UpdateJob(JobId jobId, HoldRegistry& registry) : id(jobId), holds(registry) {}
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;
  // Ends the job: its holds go with it.
  ~UpdateJob();

  const JobId id;
  Stage stage = Stage::kChecking;  // changed by UpdateStages::Enter only
  CheckMode mode = CheckMode::kUpdate;
  TransferKind kind = TransferKind::kNone;

  std::shared_ptr<DownloadItem> item;  // the item whose check started the job
  ClientId client;
  std::shared_ptr<DownloadCollection> keepAlive;  // the client's collection when the check began
  bool writesItem = true;          // false: a look while the item's own job or check runs
  CheckDone done;                  // the caller, answered once the check has an answer
  std::vector<CheckDone> waiters;  // later callers of UpdateExecutable for the same item
  bool answered = false;

  std::shared_ptr<JobRecord> record = std::make_shared<JobRecord>();
  std::optional<std::time_t> localTime;  // the local file's modification time, if any
  long long localSize = -1;              // and its size
  std::string target;                    // TargetKey of the local file
  JobHolds holds;

  int32_t handle = -1;                  // the JobHandle the bus tells, once the transfer started
  bool started = false;                 // the transfer started: the item's job is running
  int64_t bound = 0;                    // the first byte count that cannot commit
  std::vector<std::string> earlyLines;  // request lines that came before the handle
  std::size_t nextMirror = 0;           // of the record's mirrorUrls
  bool cancelRequested = false;         // by Cancel or shutdown
  bool keptOnCancel = false;            // Cancel kept the bytes for a resume (KeepOnCancel)
  TransferStop stop = TransferStop::kNone;
  ReplyFacts reply;                           // of the options export's reply (status 0 before one)
  std::optional<TransferTotals> chunkTotals;  // once a chunk, patch or compressed transfer made it
  std::string fallbackNotes;  // the lines of the paths that failed, DeltaNote's text
  std::shared_ptr<std::atomic<bool>> stopChecks = std::make_shared<std::atomic<bool>>(false);
  std::optional<verify::CheckedDownload> checked;  // what the verifying stage found
  std::optional<verify::WrittenDigests> written;   // what the library hashed as it wrote the file

  // Keeps the most telling reason.
  void Stop(TransferStop reason) {
    if (reason > stop) stop = reason;
  }
  bool Cancelled() const { return cancelRequested || stop == TransferStop::kCancelAnswered; }
};

}  // namespace zorvan
