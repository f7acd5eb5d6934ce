// DownloadItem: one request to keep a local file up to date from a URL, as a value: its
// properties, what the bus shows of its last update check and job (written by the UpdateServer
// from the job's outcome), the record of that job, and Commit. Lives on the server thread; every
// member is called there.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/job_record.h"
#include "server/verify/verify.h"

namespace zorvan {

class DownloadItem {
 public:
  DownloadItem() = default;
  DownloadItem(const DownloadItem&) = delete;
  DownloadItem& operator=(const DownloadItem&) = delete;

  // The four properties: stored and returned unchanged, never validated.
  const std::string& DomainAddress() const { return domainAddress_; }
  void SetDomainAddress(std::string value) { domainAddress_ = std::move(value); }
  const std::string& LocalPath() const { return localPath_; }
  void SetLocalPath(std::string value) { localPath_ = std::move(value); }
  const std::string& UserId() const { return userId_; }
  void SetUserId(std::string value) { userId_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }

  // The record of a new check: given (each empty text replaced by its property) and the
  // checks of Zorvan.Update1, as they are now.
  JobRecord RecordFor(UpdateRequest given) const;

  // The URL and the local file the last update check used.
  const std::string& Domain() const { return domain_; }
  const std::string& Target() const { return target_; }
  void SetChecked(std::string domain, std::string target);
  // The record of the last update check (and of the job it started, if any); Commit reads it.
  const std::shared_ptr<const JobRecord>& LastJob() const { return job_; }
  void SetLastJob(std::shared_ptr<const JobRecord> job) { job_ = std::move(job); }
  // The temporary file of that check (beside Target); "" before any.
  std::string TempFile() const { return job_ ? job_->tempFile : std::string(); }
  // The Last-Modified instant the last update check read, as ISO 8601 UTC
  // ("2026-12-22T10:00:00Z", Zorvan.Update1.RemoteDate); "" from the start of every check until
  // one is read.
  const std::string& RemoteDate() const { return remoteDate_; }
  void SetRemoteDate(std::time_t modified);
  void ForgetRemoteDate() { remoteDate_.clear(); }
  // The JobHandle of the last download an update check started (0 before any).
  int32_t DownloadHandle() const { return downloadHandle_; }
  void SetDownloadHandle(int32_t handle) { downloadHandle_ = handle; }

  // How the last update check ended, as the bus's Zorvan.Update1 tells it: CheckResult is
  // "update", "current" or "failed" ("" before any check and while one runs); CheckDetail says
  // why a check failed, in words, and never holds a credential.
  const std::string& CheckResult() const { return checkResult_; }
  const std::string& CheckDetail() const { return checkDetail_; }
  // Whether the last check's "current" holds a release back (a rollout, a refused release).
  bool CheckHeldBack() const { return checkHeldBack_; }
  void SetCheckOutcome(std::string result, std::string detail = "", bool heldBack = false);
  // The transfer library's number for a check that could not reach the remote file (101 name
  // not resolved, 102 no connection, ...); 0 otherwise.
  int32_t CheckError() const { return checkError_; }
  void SetCheckError(int32_t number) { checkError_ = number; }

  // What a download must pass before Commit (Zorvan.Update1): a minisign public key (its base64
  // line or the .pub text; several, one per line: any of them may sign), where its signature is
  // ("": the URL + ".minisig") and a SHA-256 pin. An empty text clears; a malformed key or pin is
  // refused with the parser's reason in why and changes nothing.
  const std::string& PublicKey() const { return publicKey_; }
  bool SetPublicKey(std::string text, std::string& why);
  const std::string& SignatureUrl() const { return signatureUrl_; }
  void SetSignatureUrl(std::string url) { signatureUrl_ = std::move(url); }
  const std::string& Sha256() const { return sha256_; }
  bool SetSha256(std::string text, std::string& why);
  // What a release must be (Zorvan.Update1): the name a signature or manifest is for (""
  // : from the URL), a signed manifest that names the file ("" : none; it needs a key, which the
  // check makes sure of), whether a phased rollout is taken regardless, and the machine id of the
  // rollout's bucket ("" : /etc/machine-id).
  const std::string& ReleaseName() const { return releaseName_; }
  void SetReleaseName(std::string name) { releaseName_ = std::move(name); }
  const std::string& ManifestUrl() const { return manifestUrl_; }
  void SetManifestUrl(std::string url) { manifestUrl_ = std::move(url); }
  // More URLs of a manifest's file (Zorvan.Update1.Mirrors), tried after the manifest's own.
  const std::vector<std::string>& Mirrors() const { return mirrors_; }
  void SetMirrors(std::vector<std::string> urls) { mirrors_ = std::move(urls); }
  bool IgnoreRollout() const { return ignoreRollout_; }
  void SetIgnoreRollout(bool ignore) { ignoreRollout_ = ignore; }
  bool Refresh() const { return refresh_; }
  void SetRefresh(bool refresh) { refresh_ = refresh; }
  const std::string& MachineId() const { return machineId_; }
  void SetMachineId(std::string id) { machineId_ = std::move(id); }
  // A TUF repository as the source of releases (Zorvan.Update1): its metadata URL ("": none),
  // its targets URL ("": the metadata URL with its last segment "metadata" replaced by
  // "targets"), the target's path ("": the local file's name) and the trusted root's JSON text.
  const std::string& TufMetadataUrl() const { return tuf_.metadataUrl; }
  void SetTufMetadataUrl(std::string url) { tuf_.metadataUrl = std::move(url); }
  const std::string& TufTargetsUrl() const { return tuf_.targetsUrl; }
  void SetTufTargetsUrl(std::string url) { tuf_.targetsUrl = std::move(url); }
  const std::string& TufTarget() const { return tuf_.target; }
  void SetTufTarget(std::string path) { tuf_.target = std::move(path); }
  const std::string& TufRoot() const { return tuf_.root; }
  void SetTufRoot(std::string text) { tuf_.root = std::move(text); }

  // The last download committed on this item: the release MarkBad marks. Nothing before any.
  const std::optional<FinishedDownload>& LastCommitted() const { return committed_; }
  void SetCommitted(FinishedDownload download) {
    committed_ = std::move(download);
    finished_.reset();
  }
  // The finished download that waits for Commit (its job ended without committing it).
  void SetFinished(FinishedDownload download) { finished_ = std::move(download); }

  // What verified the last committed download ("signed by key ...", "sha256 ..."); "" when its
  // download was not checked, and from the start of every update check.
  const std::string& Verified() const { return verified_; }
  void SetVerified(std::string text) { verified_ = std::move(text); }

  // The last committed job's bytes over the wire and bytes reused from the installed file (a
  // whole download: its size and 0), and the line that said why a delta update fell back to the
  // whole file ("" when none). Cleared when a job starts.
  uint64_t Fetched() const { return fetched_; }
  uint64_t Reused() const { return reused_; }
  void SetTransferred(uint64_t fetched, uint64_t reused) { fetched_ = fetched, reused_ = reused; }
  const std::string& DeltaNote() const { return deltaNote_; }
  void SetDeltaNote(std::string note) { deltaNote_ = std::move(note); }

  // What the last update check found of the release it offers and of the installed one
  // (Zorvan.Update1 ReleaseVersion, ReleaseSerial, ReleaseSha256, InstalledVersion), copied
  // from its record at the check's end.
  const JobRecord::ReleaseFacts& ReleaseFound() const { return releaseFound_; }
  void SetReleaseFound(JobRecord::ReleaseFacts found) { releaseFound_ = std::move(found); }
  const std::string& ReleaseVersion() const { return releaseFound_.version; }
  uint64_t ReleaseSerial() const { return releaseFound_.serial; }
  const std::string& ReleaseSha256() const { return releaseFound_.sha256; }
  const std::string& InstalledVersion() const { return releaseFound_.installedVersion; }

  // The permission bits a new target gets at Commit (Zorvan.Update1.NewFileMode), as a caller's
  // 0666 & ~umask gives them; an existing target keeps its own. Bits above 0777 are refused
  // (a download never becomes set-user-ID).
  uint32_t NewFileMode() const { return newFileMode_; }
  bool SetNewFileMode(uint32_t mode, std::string& why);

  // The transfer options of the item's https jobs (Zorvan.Update1 Proxy, NoProxy, CaFile):
  // stored as given ("" leaves each to the server's environment and the system's bundle),
  // copied into the record of each check.
  const std::string& Proxy() const { return options_.proxy; }
  void SetProxy(std::string value) { options_.proxy = std::move(value); }
  const std::string& NoProxy() const { return options_.noProxy; }
  void SetNoProxy(std::string value) { options_.noProxy = std::move(value); }
  const std::string& CaFile() const { return options_.caFile; }
  void SetCaFile(std::string value) { options_.caFile = std::move(value); }
  // Zorvan.Update1 HttpEngine: "http10" (the default) or "libcurl"; why says what else is
  // refused.
  const std::string& HttpEngine() const { return httpEngine_; }
  bool SetHttpEngine(std::string value, std::string& why);

  // What the web server said of its last failure (Zorvan.Update1 RetryAfter, CheckStatus): the
  // seconds its Retry-After asked for (-1: none) and the HTTP status of a failed reply (0: none
  // arrived or the request succeeded). Set by each check and by a failed job.
  int32_t RetryAfter() const { return retryAfter_; }
  int32_t CheckStatus() const { return checkStatus_; }
  void SetServerHint(int32_t status, int32_t retryAfter) {
    checkStatus_ = status;
    retryAfter_ = retryAfter;
  }

  // Where the download the last update check started stands (kNone: it started none). Commit is
  // refused while it runs and after it failed, was cancelled or was rejected: the temporary file
  // is then no remote file.
  enum class JobState { kNone, kRunning, kFinished, kCommitted, kFailed };
  JobState Job() const { return jobState_; }
  void SetJob(JobState state) { jobState_ = state; }
  // How the last job ended (Zorvan.Update1.Outcome, see OutcomeName); "" before any job ended
  // and while one runs.
  const std::string& Outcome() const { return outcome_; }
  void SetOutcome(JobOutcome outcome) { outcome_ = OutcomeName(outcome); }
  // The bytes the last job kept for the next one to continue (Zorvan.Update1.KeptPartial): a
  // broken connection's or a Cancel's; 0 when it kept none, and from the start of every job.
  uint64_t KeptPartial() const { return keptPartial_; }
  void SetKeptPartial(uint64_t bytes) { keptPartial_ = bytes; }
  void ForgetOutcome() {
    keptPartial_ = 0;
    outcome_.clear();
    SetTransferred(0, 0);
    deltaNote_.clear();
  }

  // Commits the finished download that waits for it, as the automatic commit does
  // (ReplaceTarget, then the record of installed releases): the temporary file takes the
  // target's permission bits and the remote Last-Modified instant as its modification time, is
  // flushed and renamed over the target, and the folder is flushed. Does nothing when no job was
  // started or its file is committed already. 5 when the job is running or failed (nothing
  // changes); 75 with the reason when the temporary file is gone or the target cannot be
  // replaced (both files stay).
  Status Commit();

 private:
  std::string domainAddress_, localPath_, userId_, password_;
  std::string domain_, target_;
  std::string checkResult_, checkDetail_, remoteDate_;
  bool checkHeldBack_ = false;
  std::string publicKey_, signatureUrl_, sha256_, verified_, outcome_, deltaNote_;
  uint64_t fetched_ = 0, reused_ = 0, keptPartial_ = 0;
  std::vector<verify::PublicKey> keys_;  // publicKey_ parsed
  std::string releaseName_, manifestUrl_, machineId_;
  std::vector<std::string> mirrors_;
  JobRecord::TufSource tuf_;
  bool ignoreRollout_ = false;
  bool refresh_ = false;
  std::optional<FinishedDownload> finished_, committed_;
  std::optional<verify::Sha256Digest> digest_;  // sha256_ parsed
  int32_t downloadHandle_ = 0;
  int32_t checkError_ = 0;
  JobState jobState_ = JobState::kNone;
  uint32_t newFileMode_ = 0644;
  TransferOptions options_;
  std::string httpEngine_ = "http10";  // HttpEngine as set; options_ holds its meaning
  int32_t retryAfter_ = -1;
  int32_t checkStatus_ = 0;
  std::shared_ptr<const JobRecord> job_;
  JobRecord::ReleaseFacts releaseFound_;
};

}  // namespace zorvan
