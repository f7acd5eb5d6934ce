#include "server/download_collection.h"

#include <algorithm>

namespace zorvan {

Result<std::shared_ptr<DownloadItem>> DownloadCollection::Add(std::string url,
                                                              std::string localPath,
                                                              std::string user,
                                                              std::string password,
                                                              std::string key) {
  // Stays empty for a key of "", so any number of items can go without a key and none of them
  // counts as a duplicate.
  std::optional<std::string> entryKey;
  if (!key.empty()) {
    const bool taken = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& entry) { return entry.key == key; });
    if (taken) return MakeError(kKeyExists);
    entryKey = std::move(key);
  }
  auto item = std::make_shared<DownloadItem>();
  item->SetDomainAddress(std::move(url));
  item->SetLocalPath(std::move(localPath));
  item->SetUserId(std::move(user));
  item->SetPassword(std::move(password));
  // Runs after the properties are set, so the admission can judge them, and before the append, so
  // a refusal leaves nothing to undo.
  if (admission_) {
    if (const Status admitted = admission_(item); !admitted) return admitted.error();
  }
  entries_.push_back({std::move(entryKey), item});
  return item;
}

Result<std::size_t> DownloadCollection::Find(const IndexOrKey& at) const {
  if (const auto* position = std::get_if<int32_t>(&at)) {
    if (*position < 1 || *position > Count()) return MakeError(kSubscriptOutOfRange);
    // Positions count from 1: position 1 is index 0, and position 0 was refused above.
    return static_cast<std::size_t>(*position - 1);
  }
  const auto& key = std::get<std::string>(at);
  // An entry without a key equals no string, so looking up "" fails and does not find the first
  // keyless item.
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end()) return MakeError(kInvalidArgument);
  return static_cast<std::size_t>(found - entries_.begin());
}

Result<std::shared_ptr<DownloadItem>> DownloadCollection::Item(const IndexOrKey& at) const {
  auto index = Find(at);
  if (!index) return index.error();
  return entries_[index.value()].item;
}

Status DownloadCollection::Remove(const IndexOrKey& at) {
  auto index = Find(at);
  if (!index) return index.error();
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index.value()));
  return {};
}

// A snapshot that shares ownership: adding or removing during a walk over it neither disturbs the
// walk nor frees an item in it.
std::vector<std::shared_ptr<DownloadItem>> DownloadCollection::NewEnum() const {
  std::vector<std::shared_ptr<DownloadItem>> items;
  items.reserve(entries_.size());
  for (const auto& entry : entries_) items.push_back(entry.item);
  return items;
}

bool DownloadCollection::Take(const std::shared_ptr<DownloadItem>& item) {
  return std::erase_if(entries_, [&](const Entry& entry) { return entry.item == item; }) > 0;
}

void DownloadCollection::RaiseDone(int32_t handle, const std::string& localFile) {
  if (events_) events_->Done(handle, localFile);
}

void DownloadCollection::RaiseDownloadError(int32_t handle, const std::string& message,
                                            const std::string& localFile) {
  if (events_) events_->DownloadError(handle, message, localFile);
}

void DownloadCollection::RaiseDownloadProgress(int32_t handle, int32_t percentage,
                                               std::function<void(bool cancel)> answer) {
  // answer must still be called without a receiver, since the worker that raised the report waits
  // for it.
  if (!events_) return answer(false);
  events_->DownloadProgress(handle, percentage, std::move(answer));
}

void DownloadCollection::RaiseTransferred(int32_t handle, int64_t received, int64_t total) {
  if (events_) events_->Transferred(handle, received, total);
}

void DownloadCollection::RaiseRequestLine(const DownloadItem& item, int32_t handle,
                                          const std::string& line) {
  if (!events_ || !RequestLines()) return;
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.item.get() == &item; });
  const bool keyed = found != entries_.end() && found->key;
  events_->RequestLine(handle, line, keyed ? *found->key : std::string());
}

}  // namespace zorvan
