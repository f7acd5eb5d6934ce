#include "server/download_item.h"

#include "server/job/stage_committing.h"
#include "server/job/stage_recording.h"
#include "server/update_check.h"

namespace zorvan {

JobRecord DownloadItem::RecordFor(UpdateRequest given) const {
  if (given.url.empty()) given.url = domainAddress_;
  if (given.localFile.empty()) given.localFile = localPath_;
  if (given.user.empty()) given.user = userId_;
  if (given.password.empty()) given.password = password_;
  JobRecord record;
  record.keys = keys_;
  record.manifestUrl = manifestUrl_;
  record.tuf = tuf_;
  record.mirrorUrls = mirrors_;
  record.releaseName = releaseName_;
  record.ignoreRollout = ignoreRollout_;
  record.refresh = refresh_;
  record.machineId = machineId_;
  record.sha256 = digest_;
  record.newFileMode = newFileMode_;
  record.options = options_;
  record.signatureUrl = signatureUrl_.empty() ? given.url + ".minisig" : signatureUrl_;
  record.request = std::move(given);
  return record;
}

void DownloadItem::SetChecked(std::string domain, std::string target) {
  domain_ = std::move(domain);
  target_ = std::move(target);
}

void DownloadItem::SetRemoteDate(std::time_t modified) {
  remoteDate_ = update::UtcTimeText(modified);
}

void DownloadItem::SetCheckOutcome(std::string result, std::string detail, bool heldBack) {
  checkResult_ = std::move(result);
  checkDetail_ = std::move(detail);
  checkHeldBack_ = heldBack;
}

namespace {

// Stores text and its parsed form when it parses, or clears both for an empty text.
template <class Parsed, class Parse>
bool SetParsed(std::string text, std::string& why, Parse parse, std::string& stored,
               std::optional<Parsed>& parsed) {
  if (text.empty()) {
    stored.clear();
    parsed.reset();
    return true;
  }
  auto outcome = parse(text);
  // A refusal returns before either output is touched, so the earlier value stays in force.
  if (!outcome) {
    why = outcome.error().reason;
    return false;
  }
  stored = std::move(text);
  parsed = outcome.value();
  return true;
}

}  // namespace

bool DownloadItem::SetPublicKey(std::string text, std::string& why) {
  std::optional<std::vector<verify::PublicKey>> keys;
  if (!SetParsed(std::move(text), why, verify::ParsePublicKeys, publicKey_, keys)) return false;
  // An empty text leaves keys without a value, which becomes an empty list here.
  keys_ = keys.value_or(std::vector<verify::PublicKey>{});
  return true;
}

bool DownloadItem::SetSha256(std::string text, std::string& why) {
  return SetParsed(std::move(text), why, verify::ParseSha256, sha256_, digest_);
}

bool DownloadItem::SetNewFileMode(uint32_t mode, std::string& why) {
  if (mode > 0777) {
    why = "NewFileMode takes permission bits only (at most 0777)";
    return false;
  }
  newFileMode_ = mode;
  return true;
}

Status DownloadItem::Commit() {
  if (jobState_ == JobState::kRunning) {
    return MakeError(kInvalidArgument, "Commit refused: the download is still running");
  }
  if (jobState_ == JobState::kFailed) {
    return MakeError(kInvalidArgument,
                     "Commit refused: the download failed, was cancelled or was rejected");
  }
  if (!finished_ || jobState_ != JobState::kFinished ||
      finished_->record->request.localFile.empty()) {
    return {};
  }
  const FinishedDownload download = *finished_;
  Status committed = ReplaceTarget(*this, download);
  if (committed) {
    jobState_ = JobState::kCommitted;
    RecordRelease(download);
  }
  return committed;
}

}  // namespace zorvan

namespace zorvan {

bool DownloadItem::SetHttpEngine(std::string value, std::string& why) {
  if (value == "http10") {
    options_.httpEngine = binding::HttpEngine::kHttp10;
  } else if (value == "libcurl") {
    options_.httpEngine = binding::HttpEngine::kLibcurl;
  } else {
    why = "HttpEngine is \"http10\" or \"libcurl\", not \"" + value + "\"";
    return false;
  }
  httpEngine_ = std::move(value);
  return true;
}

}  // namespace zorvan
