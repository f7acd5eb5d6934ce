// The bus object of one DownloadItem: /Zorvan/clsDownload/N, interfaces Zorvan.clsDownload and
// Zorvan.Update1.
#pragma once

#include <memory>

#include "base/bus_names.h"
#include "server/bus/held_object.h"
#include "server/bus/update_properties.h"
#include "server/download_item.h"
#include "server/update_server.h"

namespace zorvan::bus {

class ItemObject final : public HeldObject {
 public:
  // server runs the item's update checks; it outlives every object.
  ItemObject(sdbus::IConnection& connection, std::string path, std::string owner,
             std::shared_ptr<DownloadItem> item, UpdateServer& server);

  const std::shared_ptr<DownloadItem>& Item() const { return item_; }

 private:
  using Getter = const std::string& (DownloadItem::*)() const;
  using Setter = TextSetter;
  // A read-write text property, on the items' first interface unless another is named.
  void AddTextProperty(const char* name, Getter get, Setter set,
                       const char* interface = kItemInterface);
  // The get half of every text property: the item's value, to its holder only.
  sdbus::property_get_callback TextGetter(Getter get);
  // A read-only text property of Zorvan.Update1.
  void AddReadOnlyProperty(const char* name, Getter get);
  // A read-only property of Zorvan.Update1 of another type (a number, a flag), as its D-Bus type.
  template <typename Value>
  void AddReadOnlyValue(const char* name, Value (DownloadItem::*get)() const) {
    object_->registerProperty(
        kUpdateInterface, name, sdbus::signature_of<Value>::str(),
        [this, get](sdbus::PropertyGetReply& reply) {
          CheckPeer(reply.getDestination());
          reply << ((*item_).*get)();
        },
        Quiet());
  }
  // A read-write text property of Zorvan.Update1 whose setter may refuse a value: the refusal
  // is org.freedesktop.DBus.Error.InvalidArgs with the setter's reason.
  void AddCheckedProperty(const char* name, Getter get, CheckedSetter set);
  // Proxy, NoProxy, CaFile and the web server's hints RetryAfter, CheckStatus (Zorvan.Update1).
  // The object's interfaces, registered in this order by the constructor.
  void AddItemMethods();
  void AddCheckProperties();
  void AddUpdateMethods();
  void AddReleaseProperties();
  void AddTransferProperties();

  // A read-write boolean property of Zorvan.Update1.
  using FlagGetter = bool (DownloadItem::*)() const;
  using FlagSetter = void (DownloadItem::*)(bool);
  void AddFlagProperty(const char* name, FlagGetter get, FlagSetter set);

  const std::shared_ptr<DownloadItem> item_;
  UpdateServer& server_;
};

}  // namespace zorvan::bus
