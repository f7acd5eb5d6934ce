// clsDownloads: an ordered collection of requests (positions from 1, optional unique keys) and
// the source of the __clsDownloads events. Lives on the server thread; every member is called
// there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clsDownload.h"
#include "downloads_events.h"
#include "result.h"

namespace zorvan {

// vntIndexKey: a position (1 to Count) or a key.
using IndexOrKey = std::variant<int32_t, std::string>;

class clsDownloads {
 public:
  // Made by DownloadServer::CreateDownloads, which registers it for its client.
  explicit clsDownloads(DownloadServer& server) : server_(server) {}
  clsDownloads(const clsDownloads&) = delete;
  clsDownloads& operator=(const clsDownloads&) = delete;

  // A new item with the four properties set, appended under sKey ("" = no key). 457 when the key
  // is taken (nothing added).
  Result<std::shared_ptr<clsDownload>> Add(std::string DomainAddress, std::string LocalPath,
                                           std::string UserId, std::string Password,
                                           std::string sKey);
  // The item at a position or under a key: 9 for a position outside 1..Count, 5 for an unknown key.
  Result<std::shared_ptr<clsDownload>> Item(const IndexOrKey& vntIndexKey) const;
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // Removes the item at a position or under a key (errors as Item); later items move up.
  Status Remove(const IndexOrKey& vntIndexKey);
  // The enumerator: the items in collection order, as they are now.
  std::vector<std::shared_ptr<clsDownload>> NewEnum() const;

  // Where the events go; nullptr (the default) sends them nowhere. The hosting sets it when it
  // makes the collection's bus object and clears it before that object goes.
  void SetEvents(DownloadsEvents* events) { events_ = events; }

  // The reports of a job, run by the server on its thread. Every item whose DownloadHandle equals
  // handle is handled once, in order, and removed; the event carries the LocalPath of the last
  // ("" when none matched). Done commits the items first; an item whose finished temporary file
  // differs in size from what HTTPRemoteFileInfo gave is not committed and turns the event into
  // DownloadError "Webserver rejection. See details in '<temporary file>'".
  void NotifyDone(int32_t handle);
  void NotifyError(int32_t handle, const std::string& message);
  // Raises DownloadProgress; answer gets the sink's cancel answer (false without a sink).
  void NotifyProgress(int32_t handle, int32_t percentage, std::function<void(bool cancel)> answer);

 private:
  struct Entry {
    std::optional<std::string> key;
    std::shared_ptr<clsDownload> item;
  };
  Result<std::size_t> Find(const IndexOrKey& vntIndexKey) const;
  // Calls handle(item) for each matching item and removes it; the last one's LocalPath.
  std::string TakeMatching(int32_t handle, const std::function<void(clsDownload&)>& each);

  DownloadServer& server_;
  std::vector<Entry> entries_;
  DownloadsEvents* events_ = nullptr;
};

}  // namespace zorvan
