// The server's objects on the bus: the factory object /Zorvan, the objects clients hold, and
// their release on ReleaseObject or when their client leaves the bus. Everything here runs on
// the server thread.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/bus/event_sinks.h"
#include "server/bus/held_object.h"
#include "server/update_server.h"

namespace zorvan::bus {

class BusHost {
 public:
  BusHost(sdbus::IConnection& connection, UpdateServer& server);
  BusHost(const BusHost&) = delete;
  BusHost& operator=(const BusHost&) = delete;
  ~BusHost();

  // No job runs, no check waits and no sink call is out.
  bool Quiet() const;
  // Quiet, and no client holds an object.
  bool Idle() const { return held_.empty() && Quiet(); }
  // Destroys the objects that went during the last callbacks. Call it outside every bus
  // callback: an object must not go inside its own handler.
  void Sweep();

 private:
  sdbus::ObjectPath CreateObject(const std::string& caller, const std::string& progid);
  void ReleaseObject(const std::string& caller, const sdbus::ObjectPath& path);
  void ClientLeft(const std::string& client);
  // The path of item for owner, made on first use; the same path while the object lives.
  sdbus::ObjectPath PathOf(const std::string& owner, const std::shared_ptr<DownloadItem>& item);
  void Bury(std::map<std::string, std::unique_ptr<HeldObject>>::iterator held);

  sdbus::IConnection& connection_;
  UpdateServer& server_;
  EventSinks sinks_;
  std::map<std::string, std::unique_ptr<HeldObject>> held_;  // by path
  std::map<const DownloadItem*, std::string> itemPaths_;     // items with an object
  std::vector<std::unique_ptr<HeldObject>> released_;        // for Sweep
  uint64_t lastCollection_ = 0;
  uint64_t lastItem_ = 0;
  std::unique_ptr<sdbus::IObject> factory_;
  sdbus::Slot departures_;
};

}  // namespace zorvan::bus
