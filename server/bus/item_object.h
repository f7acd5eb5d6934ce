// The bus object of one clsDownload: /Zorvan/clsDownload/N, interface Zorvan.clsDownload.
#pragma once

#include <memory>

#include "clsDownload.h"
#include "held_object.h"
#include "reply_once.h"

namespace zorvan::bus {

class ItemObject final : public HeldObject {
 public:
  ItemObject(sdbus::IConnection& connection, std::string path, std::string owner,
             std::shared_ptr<clsDownload> item);

  const std::shared_ptr<clsDownload>& Item() const { return item_; }

 private:
  using Getter = const std::string& (clsDownload::*)() const;
  using Setter = void (clsDownload::*)(std::string);
  void AddTextProperty(const char* name, Getter get, Setter set);

  const std::shared_ptr<clsDownload> item_;
};

}  // namespace zorvan::bus
