#include "download_item.h"

#include "file_replace.h"
#include "local_files.h"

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
}

void DownloadItem::SetCheckOutcome(std::string result, std::string detail) {
  checkResult_ = std::move(result);
  checkDetail_ = std::move(detail);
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
  return ReplaceFile(tempFile_, target_, remoteTime_);
}

}  // namespace zorvan
