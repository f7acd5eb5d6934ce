// One object on the bus that a client holds: its path, its holder, and the check that refuses
// every other peer. Objects answer only the connection that holds them.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bus_names.h"
#include "server/bus/bus_error.h"
#include "server/bus/reply_once.h"
#include "server/job/stage_recording.h"

namespace zorvan::bus {

class HeldObject {
 public:
  HeldObject(sdbus::IConnection& connection, std::string path, std::string owner)
      : object_(sdbus::createObject(connection, path)),
        path_(std::move(path)),
        owner_(std::move(owner)) {}
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  virtual ~HeldObject() {
    pending_.AnswerAll(sdbus::Error("org.freedesktop.DBus.Error.Failed",
                                    "the object was released before its answer"));
  }

  const std::string& Path() const { return path_; }
  const std::string& Owner() const { return owner_; }

 protected:
  // Inside a method handler of this object: refuses the call unless its sender holds the object.
  void CheckCaller() const {
    const auto* call = object_->getCurrentlyProcessedMessage();
    CheckPeer(call ? call->getSender() : std::string());
  }
  void CheckPeer(const std::string& peer) const {
    if (peer != owner_) throw AccessDenied(path_);
  }
  // Zorvan.Update1.MarkRefused(localFile, release, rolledBack) on this object: validatorsOf gives
  // what a sha256 mark of localFile keeps of a plain reply (nothing: none).
  using ValidatorsOf = std::function<std::optional<PlainValidators>(const std::string& localFile)>;
  void AddMarkRefused(ValidatorsOf validatorsOf) {
    object_->registerMethod(bus::kMarkRefused)
        .onInterface(bus::kUpdateInterface)
        .withInputParamNames("localFile", "release", "rolledBack")
        .implementedAs([this, validatorsOf = std::move(validatorsOf)](
                           const std::string& localFile, const std::string& release,
                           bool rolledBack) {
          CheckCaller();
          RefuseOverBound(bus::kLocalPath, localFile);
          RefuseOverBound("release", release);
          const Status marked =
              MarkReleaseRefused(localFile, release, rolledBack, validatorsOf(localFile));
          if (!marked) throw BusError(marked.error());
        });
  }
  // Properties answer no PropertiesChanged: the values would reach every peer on the bus.
  static sdbus::Flags Quiet() {
    sdbus::Flags flags;
    flags.set(sdbus::Flags::EMITS_NO_SIGNAL);
    return flags;
  }

  const std::unique_ptr<sdbus::IObject> object_;
  // Calls answered later (ReplyOnce), answered before object_ goes.
  PendingReplies pending_;

 private:
  const std::string path_;
  const std::string owner_;
};

}  // namespace zorvan::bus
