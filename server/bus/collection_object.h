// The bus object of one DownloadCollection: /Zorvan/clsDownloads/N with Zorvan.clsDownloads, the
// events as signals of Zorvan.__clsDownloads, and the connection points of
// Zorvan.ConnectionPoint. It is the collection's event receiver while it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "server/bus/event_sinks.h"
#include "server/bus/held_object.h"
#include "server/collection_events.h"
#include "server/download_collection.h"
#include "server/update_server.h"

namespace zorvan::bus {

class CollectionObject final : public HeldObject, public CollectionEvents {
 public:
  // itemPath gives the path of an item for this collection's holder, making its object when
  // needed.
  using ItemPath = std::function<sdbus::ObjectPath(const std::shared_ptr<DownloadItem>&)>;

  CollectionObject(sdbus::IConnection& connection, uint64_t id, std::string owner,
                   std::shared_ptr<DownloadCollection> collection, EventSinks& sinks,
                   ItemPath itemPath, UpdateServer& server);
  // The collection's events go nowhere from now on (it may live on while its jobs run).
  ~CollectionObject() override;

  void Done(int32_t handle, const std::string& localFile) override;
  void DownloadError(int32_t handle, const std::string& message,
                     const std::string& localFile) override;
  void DownloadProgress(int32_t handle, int32_t percentage,
                        std::function<void(bool cancel)> answer) override;
  void Transferred(int32_t handle, int64_t received, int64_t total) override;
  void RequestLine(int32_t handle, const std::string& line, const std::string& key) override;

 private:
  // The object's interfaces, registered in this order by the constructor.
  void AddCollectionMethods();
  void AddEventSignals();
  void AddRefusals();
  void AddConnectionPoint();
  void AddOneCallUpdate();
  // Emits signal to the collection's holder only.
  void ToOwner(sdbus::Signal signal);
  // Add's item, with Add's refusals of its texts.
  std::shared_ptr<DownloadItem> AddItem(std::string url, std::string localPath, std::string user,
                                        std::string password, std::string key);

  const uint64_t id_;
  const std::shared_ptr<DownloadCollection> collection_;
  UpdateServer& server_;
  EventSinks& sinks_;
  const ItemPath itemPath_;
};

}  // namespace zorvan::bus
