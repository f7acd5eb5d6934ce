#include "clsDownloads.h"

#include <sys/stat.h>

#include <algorithm>

namespace zorvan {
namespace {

// The size of a regular file, -1 when there is none.
long long SizeOfFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

}  // namespace

Result<std::shared_ptr<clsDownload>> clsDownloads::Add(std::string DomainAddress,
                                                       std::string LocalPath, std::string UserId,
                                                       std::string Password, std::string sKey) {
  std::optional<std::string> key;
  if (!sKey.empty()) {
    const bool taken = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& entry) { return entry.key == sKey; });
    if (taken) return MakeError(kKeyExists);
    key = std::move(sKey);
  }
  auto item = std::make_shared<clsDownload>(server_);
  item->SetDomainAddress(std::move(DomainAddress));
  item->SetLocalPath(std::move(LocalPath));
  item->SetUserId(std::move(UserId));
  item->SetPassword(std::move(Password));
  entries_.push_back({std::move(key), item});
  return item;
}

Result<std::size_t> clsDownloads::Find(const IndexOrKey& vntIndexKey) const {
  if (const auto* position = std::get_if<int32_t>(&vntIndexKey)) {
    if (*position < 1 || *position > Count()) return MakeError(kSubscriptOutOfRange);
    return static_cast<std::size_t>(*position - 1);
  }
  const auto& key = std::get<std::string>(vntIndexKey);
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end()) return MakeError(kInvalidArgument);
  return static_cast<std::size_t>(found - entries_.begin());
}

Result<std::shared_ptr<clsDownload>> clsDownloads::Item(const IndexOrKey& vntIndexKey) const {
  auto at = Find(vntIndexKey);
  if (!at) return at.error();
  return entries_[at.value()].item;
}

Status clsDownloads::Remove(const IndexOrKey& vntIndexKey) {
  auto at = Find(vntIndexKey);
  if (!at) return at.error();
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at.value()));
  return {};
}

std::vector<std::shared_ptr<clsDownload>> clsDownloads::NewEnum() const {
  std::vector<std::shared_ptr<clsDownload>> items;
  items.reserve(entries_.size());
  for (const auto& entry : entries_) items.push_back(entry.item);
  return items;
}

std::string clsDownloads::TakeMatching(int32_t handle,
                                       const std::function<void(clsDownload&)>& each) {
  std::string localPath;
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i].item->DownloadHandle() != handle) {
      ++i;
      continue;
    }
    const auto item = entries_[i].item;
    localPath = item->LocalPath();
    each(*item);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));  // the next one moves up
  }
  return localPath;
}

void clsDownloads::NotifyDone(int32_t handle) {
  std::string rejected;  // the temporary file of an item whose download is not the remote file
  const std::string localPath = TakeMatching(handle, [&](clsDownload& item) {
    if (item.RemoteSize() > 0 && SizeOfFile(item.TempFile()) != item.RemoteSize()) {
      rejected = item.TempFile();
    } else {
      item.Commit();
    }
  });
  if (!events_) return;
  if (rejected.empty()) {
    events_->Done(handle, localPath);
  } else {
    events_->DownloadError(handle, "Webserver rejection. See details in '" + rejected + "'",
                           localPath);
  }
}

void clsDownloads::NotifyError(int32_t handle, const std::string& message) {
  const std::string localPath = TakeMatching(handle, [](clsDownload&) {});
  if (events_) events_->DownloadError(handle, message, localPath);
}

void clsDownloads::NotifyProgress(int32_t handle, int32_t percentage,
                                  std::function<void(bool cancel)> answer) {
  if (!events_) return answer(false);
  events_->DownloadProgress(handle, percentage, std::move(answer));
}

}  // namespace zorvan
