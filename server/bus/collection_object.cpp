#include "server/bus/collection_object.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/bus_names.h"
#include "base/utf8.h"
#include "server/bus/update_properties.h"
#include "server/job/stage_recording.h"

namespace zorvan::bus {

namespace {

// The argument of Item and Remove: a text is a key; a number is a position (a fraction rounds half
// to even, as clients that pass a double for a position expect).
Result<IndexOrKey> IndexOrKeyOf(const sdbus::Variant& v) {
  // A text stays a key even when it looks like a number: "2" asks for the key 2, not for the
  // second position.
  if (v.containsValueOfType<std::string>()) return IndexOrKey(v.get<std::string>());
  // The range is tested in the wider type before the cast, because casting a double outside
  // int32_t is undefined and a large integer would turn into some other position.
  auto position = [](auto n) -> Result<IndexOrKey> {
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      return MakeError(kSubscriptOutOfRange);
    return IndexOrKey(static_cast<int32_t>(n));
  };
  if (v.containsValueOfType<int32_t>()) return position(v.get<int32_t>());
  if (v.containsValueOfType<int16_t>()) return position(v.get<int16_t>());
  if (v.containsValueOfType<uint8_t>()) return position(v.get<uint8_t>());
  if (v.containsValueOfType<uint16_t>()) return position(v.get<uint16_t>());
  // Widened first: compared as uint32_t, the int32_t minimum would become 2147483648, and position
  // 1 would count as below it.
  if (v.containsValueOfType<uint32_t>()) return position(int64_t{v.get<uint32_t>()});
  if (v.containsValueOfType<int64_t>()) return position(v.get<int64_t>());
  if (v.containsValueOfType<uint64_t>()) {
    const uint64_t n = v.get<uint64_t>();
    // Clamped, not just cast: the largest uint64_t would become -1 and pass as a position, while
    // INT64_MAX fails the range test as it must.
    return position(n > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(n));
  }
  if (v.containsValueOfType<double>()) {
    // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
    const double n = std::nearbyint(v.get<double>());
    // NaN makes both range comparisons false, so without this test it would reach the cast.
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

// Unwraps a result inside a method handler; the error is thrown because sdbus-c++ answers the call
// with an exception of that type.
template <class T>
T ValueOrThrow(Result<T> result) {
  if (!result) throw BusError(result.error());
  return std::move(result).value();
}

}  // namespace

CollectionObject::CollectionObject(sdbus::IConnection& connection, uint64_t id, std::string owner,
                                   std::shared_ptr<DownloadCollection> collection,
                                   EventSinks& sinks, ItemPath itemPath, UpdateServer& server)
    : HeldObject(connection, kCollectionPathPrefix + std::to_string(id), std::move(owner)),
      id_(id),
      collection_(std::move(collection)),
      server_(server),
      sinks_(sinks),
      itemPath_(std::move(itemPath)) {
  AddCollectionMethods();
  AddEventSignals();
  AddRefusals();
  AddConnectionPoint();
  AddOneCallUpdate();
  object_->finishRegistration();
  collection_->SetEvents(this);
}

void CollectionObject::AddCollectionMethods() {
  object_->registerMethod(kAdd)
      .onInterface(kCollectionInterface)
      .withInputParamNames("DomainAddress", "LocalPath", "UserId", "Password", "sKey")
      .withOutputParamNames("item")
      .implementedAs([this](std::string url, std::string localPath, std::string user,
                            std::string password, std::string key) {
        CheckCaller();
        return itemPath_(AddItem(std::move(url), std::move(localPath), std::move(user),
                                 std::move(password), std::move(key)));
      });
  object_->registerMethod(kItem)
      .onInterface(kCollectionInterface)
      .withInputParamNames("vntIndexKey")
      .withOutputParamNames("item")
      .implementedAs([this](const sdbus::Variant& at) {
        CheckCaller();
        return itemPath_(ValueOrThrow(collection_->Item(ValueOrThrow(IndexOrKeyOf(at)))));
      });
  object_->registerMethod(kRemove)
      .onInterface(kCollectionInterface)
      .withInputParamNames("vntIndexKey")
      .implementedAs([this](const sdbus::Variant& at) {
        CheckCaller();
        const Status removed = collection_->Remove(ValueOrThrow(IndexOrKeyOf(at)));
        if (!removed) throw BusError(removed.error());
      });
  object_->registerMethod(kNewEnum)
      .onInterface(kCollectionInterface)
      .withOutputParamNames("items")
      .implementedAs([this] {
        CheckCaller();
        std::vector<sdbus::ObjectPath> paths;
        for (const auto& item : collection_->NewEnum()) paths.push_back(itemPath_(item));
        return paths;
      });
  object_->registerProperty(
      kCollectionInterface, kCount, "i",
      [this](sdbus::PropertyGetReply& reply) {
        CheckPeer(reply.getDestination());
        reply << collection_->Count();
      },
      Quiet());
}

std::shared_ptr<DownloadItem> CollectionObject::AddItem(std::string url, std::string localPath,
                                                        std::string user, std::string password,
                                                        std::string key) {
  for (const auto& [what, text] : {std::pair{kDomainAddress, &url},
                                   {kLocalPath, &localPath},
                                   {kUserId, &user},
                                   {"sKey", &key}}) {
    RefuseOverBound(what, *text);
    RefuseControlBytes(what, *text);
  }
  RefuseOverBound(kPassword, password);
  return ValueOrThrow(collection_->Add(std::move(url), std::move(localPath), std::move(user),
                                       std::move(password), std::move(key)));
}

// One call for the common update of a target, in place of Add, a Set for each property,
// UpdateExecutable (or Check), GetAll, Remove and ReleaseObject: the bus thread's messages are
// what limits a run over many targets. A refusal, a failed check or a check that started no
// download leaves nothing in the collection, and no object is made for such an item.
void CollectionObject::AddOneCallUpdate() {
  using Answer = sdbus::Result<sdbus::ObjectPath, int32_t, UpdateProperties>;
  object_->registerMethod(kAddAndUpdate)
      .onInterface(kUpdateInterface)
      .withInputParamNames("DomainAddress", "LocalPath", "UserId", "Password", "sKey", "properties",
                           "lookOnly")
      .withOutputParamNames("item", "nd", "results")
      .implementedAs([this](Answer&& answer, std::string url, std::string localPath,
                            std::string user, std::string password, std::string key,
                            const UpdateProperties& properties, bool lookOnly) {
        CheckCaller();
        auto item = AddItem(std::move(url), std::move(localPath), std::move(user),
                            std::move(password), std::move(key));
        try {
          WriteUpdateProperties(*item, properties);
        } catch (const sdbus::Error&) {
          collection_->Take(item);
          throw;
        }
        const std::string client = object_->getCurrentlyProcessedMessage()->getSender();
        // No this: the answer may come after this object went (pending_ answered it then).
        server_.CheckForUpdate(
            item, client, {},
            [reply = pending_.Keep(std::move(answer)), item, collection = collection_,
             itemPath = itemPath_, lookOnly](Result<update::CheckResult> checked) {
              if (!checked) {
                collection->Take(item);
                return reply(checked.error());
              }
              if (reply.Answered()) return;
              const int32_t handle = lookOnly ? -1 : checked.value().ReturnValue();
              if (handle != -1)
                return reply(std::tuple{itemPath(item), handle, UpdateResults(*item)});
              // Nothing runs on the item: what the check left is all there is to tell.
              UpdateProperties results = UpdateResults(*item);
              collection->Take(item);
              reply(std::tuple{sdbus::ObjectPath("/"), handle, std::move(results)});
            },
            lookOnly ? UpdateServer::CheckMode::kLookOnly : UpdateServer::CheckMode::kUpdate);
      });
}

void CollectionObject::AddEventSignals() {
  object_->registerSignal(kDone)
      .onInterface(kEventInterface)
      .withParameters<int32_t, std::string>("nd", "sLocalFile");
  object_->registerSignal(kDownloadError)
      .onInterface(kEventInterface)
      .withParameters<int32_t, std::string, std::string>("nd", "sErrMsg", "sLocalFile");
  object_->registerSignal(kDownloadProgress)
      .onInterface(kEventInterface)
      .withParameters<int32_t, int32_t>("nd", "percentage");
  object_->registerSignal(kTransferred)
      .onInterface(kUpdateInterface)
      .withParameters<int32_t, int64_t, int64_t>("nd", "received", "total");
  object_->registerSignal(kRequestLine)
      .onInterface(kUpdateInterface)
      .withParameters<int32_t, std::string, std::string>("nd", "line", "sKey");
  // A client that shows no request lines turns them off: two signals fewer per check for the bus
  // to carry, whether anyone listens or not.
  object_->registerProperty(
      kUpdateInterface, kRequestLines, "b",
      [this](sdbus::PropertyGetReply& reply) {
        CheckPeer(reply.getDestination());
        reply << collection_->RequestLines();
      },
      [this](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        bool wanted = true;
        call >> wanted;
        collection_->SetRequestLines(wanted);
      },
      Quiet());
}

// The record's refused releases, by target: zorvan-update --rollback and --allow need no item.
void CollectionObject::AddRefusals() {
  AddMarkRefused([](const std::string&) { return std::nullopt; });
  object_->registerMethod(kAllowRelease)
      .onInterface(kUpdateInterface)
      .withInputParamNames("localFile", "release")
      .withOutputParamNames("lifted")
      .implementedAs([this](const std::string& localFile, const std::string& release) {
        CheckCaller();
        RefuseOverBound(kLocalPath, localFile);
        RefuseOverBound("release", release);
        return ValueOrThrow(AllowReleaseAgain(localFile, release));
      });
}

// The sinks' connection point: Advise and Unadvise.
void CollectionObject::AddConnectionPoint() {
  object_->registerMethod(kAdvise)
      .onInterface(kConnectionPointInterface)
      .withInputParamNames("sink")
      .withOutputParamNames("cookie")
      .implementedAs([this](const sdbus::ObjectPath& sink) {
        CheckCaller();
        return sinks_.Advise(id_, Owner(), sink);
      });
  object_->registerMethod(kUnadvise)
      .onInterface(kConnectionPointInterface)
      .withInputParamNames("cookie")
      .implementedAs([this](uint32_t cookie) {
        CheckCaller();
        if (!sinks_.Unadvise(id_, Owner(), cookie))
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                             "no sink with cookie " + std::to_string(cookie));
      });
}

CollectionObject::~CollectionObject() {
  // The collection is shared and may outlive this object, so its pointer back is cleared before
  // anything here is torn down.
  collection_->SetEvents(nullptr);
  sinks_.DropCollection(id_);
}

void CollectionObject::Done(int32_t handle, const std::string& localFile) {
  Broadcast([&] {
    object_->emitSignal(kDone).onInterface(kEventInterface).withArguments(handle, localFile);
  });
  sinks_.Done(id_, handle, localFile);
}

void CollectionObject::DownloadError(int32_t handle, const std::string& given,
                                     const std::string& localFile) {
  // A bus text must be UTF-8 or the message cannot be made: a web server's words may be any bytes.
  const std::string message = AsUtf8(given);
  Broadcast([&] {
    object_->emitSignal(kDownloadError)
        .onInterface(kEventInterface)
        .withArguments(handle, message, localFile);
  });
  sinks_.Error(id_, handle, message, localFile);
}

void CollectionObject::DownloadProgress(int32_t handle, int32_t percentage,
                                        std::function<void(bool cancel)> answer) {
  Broadcast([&] {
    object_->emitSignal(kDownloadProgress)
        .onInterface(kEventInterface)
        .withArguments(handle, percentage);
  });
  // A signal carries no reply, so the answer is left to the sinks, and they are asked even when
  // the signal could not go out.
  sinks_.Progress(id_, handle, percentage, std::move(answer));
}

// Sent to the collection's holder alone, who alone may use it: the bus then routes it straight
// there rather than matching it against every other client's rules, which was what limited many
// updates at once.
void CollectionObject::ToOwner(sdbus::Signal signal) {
  signal.setDestination(Owner());
  object_->emitSignal(signal);
}

void CollectionObject::Transferred(int32_t handle, int64_t received, int64_t total) {
  Broadcast([&] {
    auto signal = object_->createSignal(kUpdateInterface, kTransferred);
    signal << handle << received << total;
    ToOwner(std::move(signal));
  });
}

void CollectionObject::RequestLine(int32_t handle, const std::string& line,
                                   const std::string& key) {
  Broadcast([&] {
    auto signal = object_->createSignal(kUpdateInterface, kRequestLine);
    signal << handle << AsUtf8(line) << AsUtf8(key);
    ToOwner(std::move(signal));
  });
}

}  // namespace zorvan::bus
