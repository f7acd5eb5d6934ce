#include "collection_object.h"

#include <cmath>
#include <limits>

#include "names.h"

namespace zorvan::bus {

namespace {

// vntIndexKey: a text is a key; a number is a position (a fraction rounds half to even, as the
// automation conversion does).
Result<IndexOrKey> IndexOrKeyOf(const sdbus::Variant& v) {
  if (v.containsValueOfType<std::string>()) return IndexOrKey(v.get<std::string>());
  auto position = [](auto n) -> Result<IndexOrKey> {
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      return MakeError(kSubscriptOutOfRange);
    return IndexOrKey(static_cast<int32_t>(n));
  };
  if (v.containsValueOfType<int32_t>()) return position(v.get<int32_t>());
  if (v.containsValueOfType<int16_t>()) return position(v.get<int16_t>());
  if (v.containsValueOfType<uint8_t>()) return position(v.get<uint8_t>());
  if (v.containsValueOfType<uint16_t>()) return position(v.get<uint16_t>());
  if (v.containsValueOfType<uint32_t>()) return position(int64_t{v.get<uint32_t>()});
  if (v.containsValueOfType<int64_t>()) return position(v.get<int64_t>());
  if (v.containsValueOfType<uint64_t>()) {
    const uint64_t n = v.get<uint64_t>();
    return position(n > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(n));
  }
  if (v.containsValueOfType<double>()) {
    const double n = std::nearbyint(v.get<double>());
    if (!std::isfinite(n)) return MakeError(kSubscriptOutOfRange);
    return position(n);
  }
  return MakeError(kTypeMismatch);
}

// Events must reach the sinks even when the signal cannot go out (the bus is going away).
template <class Emit>
void Broadcast(Emit emit) {
  try {
    emit();
  } catch (const sdbus::Error&) {
  }
}

template <class T>
T ValueOrThrow(Result<T> result) {
  if (!result) throw BusError(result.error());
  return std::move(result).value();
}

}  // namespace

CollectionObject::CollectionObject(sdbus::IConnection& connection, uint64_t id, std::string owner,
                                   std::shared_ptr<clsDownloads> downloads, SinkCalls& sinks,
                                   ItemPath itemPath)
    : HeldObject(connection, kCollectionPathPrefix + std::to_string(id), std::move(owner)),
      id_(id),
      downloads_(std::move(downloads)),
      sinks_(sinks),
      itemPath_(std::move(itemPath)) {
  object_->registerMethod("Add")
      .onInterface(kCollectionInterface)
      .withInputParamNames("DomainAddress", "LocalPath", "UserId", "Password", "sKey")
      .withOutputParamNames("item")
      .implementedAs([this](std::string DomainAddress, std::string LocalPath, std::string UserId,
                            std::string Password, std::string sKey) {
        CheckCaller();
        return itemPath_(ValueOrThrow(downloads_->Add(std::move(DomainAddress),
                                                      std::move(LocalPath), std::move(UserId),
                                                      std::move(Password), std::move(sKey))));
      });
  object_->registerMethod("Item")
      .onInterface(kCollectionInterface)
      .withInputParamNames("vntIndexKey")
      .withOutputParamNames("item")
      .implementedAs([this](const sdbus::Variant& vntIndexKey) {
        CheckCaller();
        return itemPath_(ValueOrThrow(downloads_->Item(ValueOrThrow(IndexOrKeyOf(vntIndexKey)))));
      });
  object_->registerMethod("Remove")
      .onInterface(kCollectionInterface)
      .withInputParamNames("vntIndexKey")
      .implementedAs([this](const sdbus::Variant& vntIndexKey) {
        CheckCaller();
        const Status removed = downloads_->Remove(ValueOrThrow(IndexOrKeyOf(vntIndexKey)));
        if (!removed) throw BusError(removed.error());
      });
  object_->registerMethod("NewEnum")
      .onInterface(kCollectionInterface)
      .withOutputParamNames("items")
      .implementedAs([this] {
        CheckCaller();
        std::vector<sdbus::ObjectPath> paths;
        for (const auto& item : downloads_->NewEnum()) paths.push_back(itemPath_(item));
        return paths;
      });
  object_->registerProperty(
      kCollectionInterface, "Count", "i",
      [this](sdbus::PropertyGetReply& reply) {
        CheckPeer(reply.getDestination());
        reply << downloads_->Count();
      },
      Quiet());

  object_->registerSignal("Done")
      .onInterface(kEventInterface)
      .withParameters<int32_t, std::string>("nd", "sLocalFile");
  object_->registerSignal("DownloadError")
      .onInterface(kEventInterface)
      .withParameters<int32_t, std::string, std::string>("nd", "sErrMsg", "sLocalFile");
  object_->registerSignal("DownloadProgress")
      .onInterface(kEventInterface)
      .withParameters<int32_t, int32_t>("nd", "percentage");

  object_->registerMethod("Advise")
      .onInterface(kConnectionPointInterface)
      .withInputParamNames("sink")
      .withOutputParamNames("cookie")
      .implementedAs([this](const sdbus::ObjectPath& sink) {
        CheckCaller();
        return sinks_.Advise(id_, Owner(), sink);
      });
  object_->registerMethod("Unadvise")
      .onInterface(kConnectionPointInterface)
      .withInputParamNames("cookie")
      .implementedAs([this](uint32_t cookie) {
        CheckCaller();
        if (!sinks_.Unadvise(id_, Owner(), cookie))
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                             "no sink with cookie " + std::to_string(cookie));
      });
  object_->finishRegistration();
  downloads_->SetEvents(this);
}

CollectionObject::~CollectionObject() {
  downloads_->SetEvents(nullptr);
  sinks_.DropCollection(id_);
}

void CollectionObject::Done(int32_t nd, const std::string& sLocalFile) {
  Broadcast([&] {
    object_->emitSignal("Done").onInterface(kEventInterface).withArguments(nd, sLocalFile);
  });
  sinks_.Done(id_, nd, sLocalFile);
}

void CollectionObject::DownloadError(int32_t nd, const std::string& sErrMsg,
                                     const std::string& sLocalFile) {
  Broadcast([&] {
    object_->emitSignal("DownloadError")
        .onInterface(kEventInterface)
        .withArguments(nd, sErrMsg, sLocalFile);
  });
  sinks_.Error(id_, nd, sErrMsg, sLocalFile);
}

void CollectionObject::DownloadProgress(int32_t nd, int32_t percentage,
                                        std::function<void(bool cancel)> answer) {
  Broadcast([&] {
    object_->emitSignal("DownloadProgress")
        .onInterface(kEventInterface)
        .withArguments(nd, percentage);
  });
  sinks_.Progress(id_, nd, percentage, std::move(answer));
}

}  // namespace zorvan::bus
