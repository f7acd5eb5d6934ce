// DownloadCollection: an ordered collection of items (positions from 1, optional unique keys) and
// the source of their events. Lives on the server thread; every member is called there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "server/collection_events.h"
#include "server/download_item.h"

namespace zorvan {

// A position (1 to Count) or a key.
using IndexOrKey = std::variant<int32_t, std::string>;

class DownloadCollection {
 public:
  DownloadCollection() = default;
  DownloadCollection(const DownloadCollection&) = delete;
  DownloadCollection& operator=(const DownloadCollection&) = delete;

  // A new item with the four properties set, appended under key ("" = no key). 457 when the key
  // is taken, the admission's error when it refuses the item (nothing added either way).
  Result<std::shared_ptr<DownloadItem>> Add(std::string url, std::string localPath,
                                            std::string user, std::string password,
                                            std::string key);
  // The item at a position or under a key: 9 for a position outside 1..Count, 5 for an unknown key.
  Result<std::shared_ptr<DownloadItem>> Item(const IndexOrKey& at) const;
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // Removes the item at a position or under a key (errors as Item); later items move up.
  Status Remove(const IndexOrKey& at);
  // The enumerator: the items in collection order, as they are now.
  std::vector<std::shared_ptr<DownloadItem>> NewEnum() const;

  // What every new item must pass before it is added (the owner's limits); none: all pass.
  using Admission = std::function<Status(const std::shared_ptr<DownloadItem>&)>;
  void SetAdmission(Admission admission) { admission_ = std::move(admission); }

  // Removes item (the very object, not another with the same handle); false when it is not here.
  bool Take(const std::shared_ptr<DownloadItem>& item);

  // Where the events go; nullptr (the default) sends them nowhere. The hosting sets it when it
  // makes the collection's bus object and clears it before that object goes.
  void SetEvents(CollectionEvents* events) { events_ = events; }
  void RaiseDone(int32_t handle, const std::string& localFile);
  void RaiseDownloadError(int32_t handle, const std::string& message, const std::string& localFile);
  // answer gets the sinks' cancel answer (false at once without a receiver).
  void RaiseDownloadProgress(int32_t handle, int32_t percentage,
                             std::function<void(bool cancel)> answer);
  void RaiseTransferred(int32_t handle, int64_t received, int64_t total);
  // A line of item's check or job: sent with the item's key, which tells apart the lines of
  // checks running at once (all of handle 0). Nothing while the lines are off.
  void RaiseRequestLine(const DownloadItem& item, int32_t handle, const std::string& line);
  // Whether RaiseRequestLine sends its lines (Zorvan.Update1.RequestLines; true at first).
  bool RequestLines() const { return requestLines_.load(); }
  void SetRequestLines(bool wanted) { requestLines_.store(wanted); }

 private:
  struct Entry {
    std::optional<std::string> key;
    std::shared_ptr<DownloadItem> item;
  };
  Result<std::size_t> Find(const IndexOrKey& at) const;

  std::vector<Entry> entries_;
  CollectionEvents* events_ = nullptr;
  std::atomic<bool> requestLines_{true};  // set on the bus thread, read where lines are raised
  Admission admission_;
};

}  // namespace zorvan
