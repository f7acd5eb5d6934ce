#include "download_item.h"

#include "file_replace.h"
#include "local_files.h"
#include "update_check.h"

namespace zorvan {

UpdateRequest DownloadItem::RequestWith(UpdateRequest given) const {
  if (given.url.empty()) given.url = domainAddress_;
  if (given.localFile.empty()) given.localFile = localPath_;
  if (given.user.empty()) given.user = userId_;
  if (given.password.empty()) given.password = password_;
  return given;
}

void DownloadItem::SetChecked(std::string domain, std::string target) {
  domain_ = std::move(domain);
  target_ = std::move(target);
}

void DownloadItem::SetRemoteFile(std::time_t modified, int32_t size) {
  remoteTime_ = modified;
  remoteSize_ = size;
  remoteDate_ = update::UtcTimeText(modified);
}

void DownloadItem::SetCheckOutcome(std::string result, std::string detail) {
  checkResult_ = std::move(result);
  checkDetail_ = std::move(detail);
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
  if (!outcome) {
    why = outcome.Reason();
    return false;
  }
  stored = std::move(text);
  parsed = outcome.Value();
  return true;
}

}  // namespace

bool DownloadItem::SetPublicKey(std::string text, std::string& why) {
  return SetParsed(std::move(text), why, verify::ParsePublicKey, publicKey_, key_);
}

bool DownloadItem::SetSha256(std::string text, std::string& why) {
  return SetParsed(std::move(text), why, verify::ParseSha256, sha256_, digest_);
}

std::optional<DownloadChecks> DownloadItem::ChecksFor(const UpdateRequest& request) const {
  if (!key_ && !digest_) return std::nullopt;
  DownloadChecks checks;
  checks.expected.key = key_;
  checks.expected.sha256 = digest_;
  checks.signature = {signatureUrl_.empty() ? request.url + ".minisig" : signatureUrl_,
                      request.user, request.password};
  return checks;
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
  if (tempFile_.empty() || !files::IsRegularFile(tempFile_) || target_.empty()) return {};
  return ReplaceFile(tempFile_, target_, remoteTime_, newFileMode_);
}

}  // namespace zorvan
