#include "server/bus/bus_host.h"

#include "base/bus_names.h"
#include "server/bus/bus_error.h"
#include "server/bus/collection_object.h"
#include "server/bus/item_object.h"

namespace zorvan::bus {

namespace {

// Gives a name only while object is handling a call; outside one there is no current message and
// the text is empty.
std::string CallerOf(const sdbus::IObject& object) {
  const auto* call = object.getCurrentlyProcessedMessage();
  return call ? call->getSender() : std::string();
}

}  // namespace

BusHost::BusHost(sdbus::IConnection& connection, UpdateServer& server)
    : connection_(connection), server_(server), sinks_(connection) {
  factory_ = sdbus::createObject(connection_, kServerPath);
  factory_->registerMethod(kCreateObject)
      .onInterface(kServerInterface)
      .withInputParamNames("progid")
      .withOutputParamNames("object")
      .implementedAs(
          [this](const std::string& progid) { return CreateObject(CallerOf(*factory_), progid); });
  factory_->registerMethod(kReleaseObject)
      .onInterface(kServerInterface)
      .withInputParamNames("object")
      .implementedAs(
          [this](const sdbus::ObjectPath& path) { ReleaseObject(CallerOf(*factory_), path); });
  factory_->finishRegistration();

  // One match for every departure, installed before any client can hold anything, so that no
  // client leaves unnoticed between its first call and a match of its own.
  departures_ = connection_.addMatch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
      [this](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        message >> name >> oldOwner >> newOwner;
        if (!name.empty() && name[0] == ':' && newOwner.empty()) ClientLeft(name);
      });
}

BusHost::~BusHost() {
  // The match and the factory go first, so that neither can call into held_ while it is being
  // emptied.
  departures_.reset();
  factory_.reset();
  // Collections first: they stop sending their events before the items go.
  for (auto it = held_.begin(); it != held_.end();)
    it = dynamic_cast<CollectionObject*>(it->second.get()) ? held_.erase(it) : std::next(it);
  held_.clear();
  released_.clear();
}

bool BusHost::Quiet() const { return !server_.Busy() && sinks_.Quiet(); }

void BusHost::Sweep() {
  released_.clear();
  sinks_.Sweep();
}

sdbus::ObjectPath BusHost::CreateObject(const std::string& caller, const std::string& progid) {
  if (progid == kCollectionProgId) {
    const uint64_t id = ++lastCollection_;
    auto object = std::make_unique<CollectionObject>(
        connection_, id, caller, server_.CreateCollection(caller), sinks_,
        [this, caller](const std::shared_ptr<DownloadItem>& item) { return PathOf(caller, item); },
        server_);
    const std::string path = object->Path();
    held_.emplace(path, std::move(object));
    return sdbus::ObjectPath(path);
  }
  if (progid == kItemProgId) {
    auto item = server_.CreateItem(caller);
    if (!item) throw BusError(item.error());
    return PathOf(caller, item.value());
  }
  throw sdbus::Error(
      "org.freedesktop.DBus.Error.InvalidArgs",
      "no class " + progid + "; the classes are " + kCollectionProgId + " and " + kItemProgId);
}

sdbus::ObjectPath BusHost::PathOf(const std::string& owner,
                                  const std::shared_ptr<DownloadItem>& item) {
  if (auto known = itemPaths_.find(item.get()); known != itemPaths_.end()) {
    // Only the holder of a collection reaches its items, so the holder is the same.
    if (held_.at(known->second)->Owner() != owner) throw AccessDenied(known->second);
    return sdbus::ObjectPath(known->second);
  }
  const std::string path = kItemPathPrefix + std::to_string(++lastItem_);
  held_.emplace(path, std::make_unique<ItemObject>(connection_, path, owner, item, server_));
  itemPaths_.emplace(item.get(), path);
  return sdbus::ObjectPath(path);
}

void BusHost::ReleaseObject(const std::string& caller, const sdbus::ObjectPath& path) {
  auto held = held_.find(path);
  if (held == held_.end()) throw NoSuchObject(path);
  if (held->second->Owner() != caller) throw AccessDenied(path);
  Bury(held);
}

void BusHost::ClientLeft(const std::string& client) {
  server_.ForgetClient(client);
  sinks_.DropOwner(client);
  for (auto it = held_.begin(); it != held_.end();) {
    // Bury erases the entry that it points to, so the next one is taken beforehand.
    auto next = std::next(it);
    if (it->second->Owner() == client) Bury(it);
    it = next;
  }
}

void BusHost::Bury(std::map<std::string, std::unique_ptr<HeldObject>>::iterator held) {
  if (auto* item = dynamic_cast<ItemObject*>(held->second.get())) {
    // The map is keyed by address. An entry left behind could match a later item at the same
    // address, and held_.at in PathOf would throw for its dead path.
    itemPaths_.erase(item->Item().get());
  }
  // Moved out first, so that the erase drops an empty pointer and not the object, whose handler
  // may still be running.
  released_.push_back(std::move(held->second));
  held_.erase(held);
}

}  // namespace zorvan::bus
