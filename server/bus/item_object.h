// The bus object of one DownloadItem: /Zorvan/clsDownload/N, interfaces Zorvan.clsDownload and
// Zorvan.Update1.
#pragma once

#include <memory>

#include "download_item.h"
#include "held_object.h"
#include "update_server.h"

namespace zorvan::bus {

class ItemObject final : public HeldObject {
 public:
  // server runs the item's update checks; it outlives every object.
  ItemObject(sdbus::IConnection& connection, std::string path, std::string owner,
             std::shared_ptr<DownloadItem> item, UpdateServer& server);

  const std::shared_ptr<DownloadItem>& Item() const { return item_; }

 private:
  using Getter = const std::string& (DownloadItem::*)() const;
  using Setter = void (DownloadItem::*)(std::string);
  void AddTextProperty(const char* name, Getter get, Setter set);
  // A read-only text property of Zorvan.Update1.
  void AddReadOnlyProperty(const char* name, Getter get);

  const std::shared_ptr<DownloadItem> item_;
  UpdateServer& server_;
};

}  // namespace zorvan::bus
