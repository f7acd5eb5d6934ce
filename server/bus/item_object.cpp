/*
 * Puts one DownloadItem on the bus: each method and property is bound to a call on the item or on
 * the UpdateServer. Every handler first compares the calling peer with the object's owner, so a
 * stranger is refused before the item is read or changed. Property puts go through the Write
 * functions of update_properties or straight to a setter. The two update checks finish later,
 * through a reply kept in pending_; the other methods answer before their handler returns. All
 * registration happens in the constructor, which publishes the object as its last step.
 */
#include "server/bus/item_object.h"

#include "base/bus_names.h"
#include "base/utf8.h"
#include "server/bus/bus_error.h"
#include "server/bus/reply_once.h"
#include "server/bus/update_properties.h"

namespace zorvan::bus {

// The base class creates object_ before any member here is set, so the registrations in the body
// can use it. The handlers capture this, which is why the object is neither copied nor moved.
ItemObject::ItemObject(sdbus::IConnection& connection, std::string path, std::string owner,
                       std::shared_ptr<DownloadItem> item, UpdateServer& server)
    : HeldObject(connection, std::move(path), std::move(owner)),
      item_(std::move(item)),
      server_(server) {
  // In the type library's order; each property's put comes before its get there.
  AddTextProperty(kPassword, &DownloadItem::Password, &DownloadItem::SetPassword);
  AddTextProperty(kUserId, &DownloadItem::UserId, &DownloadItem::SetUserId);
  AddTextProperty(kLocalPath, &DownloadItem::LocalPath, &DownloadItem::SetLocalPath);
  AddTextProperty(kDomainAddress, &DownloadItem::DomainAddress, &DownloadItem::SetDomainAddress);
  AddItemMethods();
  AddCheckProperties();
  AddUpdateMethods();
  AddReleaseProperties();
  AddTransferProperties();
  // Exports what was registered above as one set of interfaces. A method or property added after
  // this call would not be part of it, so new registrations belong before it.
  object_->finishRegistration();
}

// The first interface's methods, in the type library's order.
void ItemObject::AddItemMethods() {
  object_->registerMethod(kCommit).onInterface(kItemInterface).implementedAs([this] {
    CheckCaller();
    // A failed commit reaches the caller as a D-Bus error; success is an empty reply, since the
    // method has no output.
    if (const Status committed = item_->Commit(); !committed) throw BusError(committed.error());
  });
  object_->registerMethod(kDownloadHandle)
      .onInterface(kItemInterface)
      .withOutputParamNames("nd")
      .implementedAs([this] {
        CheckCaller();
        return item_->DownloadHandle();
      });
  object_->registerMethod(kTarget)
      .onInterface(kItemInterface)
      .withOutputParamNames("sLocalFile")
      .implementedAs([this] {
        CheckCaller();
        return item_->Target();
      });
  object_->registerMethod(kDomain)
      .onInterface(kItemInterface)
      .withOutputParamNames("sDomain")
      .implementedAs([this] {
        CheckCaller();
        return item_->Domain();
      });
  // Answered when the check is done; meanwhile the server serves everyone else.
  object_->registerMethod(kUpdateExecutable)
      .onInterface(kItemInterface)
      .withInputParamNames("sDomain", "sLocalFile", "sUser", "sPwd")
      .withOutputParamNames("nd")
      .implementedAs([this](sdbus::Result<int32_t>&& result, std::string url, std::string localFile,
                            std::string user, std::string password) {
        // A refusal thrown here or by the bound checks below goes back as the call's error,
        // because result has not yet been handed on.
        CheckCaller();
        // The loop holds pointers, so the four texts are measured without a copy and can still be
        // moved into the request afterwards.
        for (const auto& [what, text] : {std::pair{"sDomain", &url},
                                         {"sLocalFile", &localFile},
                                         {"sUser", &user},
                                         {"sPwd", &password}}) {
          RefuseOverBound(what, *text);
        }
        // The current message exists only while this handler runs, so the sender's name is copied
        // now for the check that outlives it.
        const std::string client = object_->getCurrentlyProcessedMessage()->getSender();
        // The callback captures the reply and not this, so it may run after the object is gone. In
        // that case the base destructor has already answered the call with an error, and the late
        // reply does nothing because ReplyOnce answers once.
        server_.CheckForUpdate(
            item_, client,
            {std::move(url), std::move(localFile), std::move(user), std::move(password)},
            [reply = pending_.Keep(std::move(result))](Result<update::CheckResult> checked) {
              if (!checked) return reply(checked.error());
              // The caller gets the result as a number here, where Check answers with its name.
              reply(checked.value().ReturnValue());
            });
      });
}

// Zorvan.Update1: what the last check and job found, and what a download must pass.
void ItemObject::AddCheckProperties() {
  // These come from the server's work and have no setter. Each read-only name registered in this
  // class is also a key of UpdateResults, which is how a bulk write tells a read-only property
  // from an unknown one; keep the two in step.
  AddReadOnlyProperty(kCheckResult, &DownloadItem::CheckResult);
  AddReadOnlyProperty(kCheckDetail, &DownloadItem::CheckDetail);
  AddReadOnlyValue(kCheckHeldBack, &DownloadItem::CheckHeldBack);
  AddReadOnlyValue(kCheckError, &DownloadItem::CheckError);
  // A key or hash can be malformed, so these setters may refuse the value and give a reason, which
  // the plain text properties cannot.
  AddCheckedProperty(kPublicKey, &DownloadItem::PublicKey, &DownloadItem::SetPublicKey);
  AddCheckedProperty(kSha256, &DownloadItem::Sha256, &DownloadItem::SetSha256);
  AddTextProperty(kSignatureUrl, &DownloadItem::SignatureUrl, &DownloadItem::SetSignatureUrl,
                  kUpdateInterface);
  AddReadOnlyProperty(kVerified, &DownloadItem::Verified);
  AddReadOnlyProperty(kDeltaNote, &DownloadItem::DeltaNote);
  AddReadOnlyProperty(kReleaseVersion, &DownloadItem::ReleaseVersion);
  AddReadOnlyProperty(kReleaseSha256, &DownloadItem::ReleaseSha256);
  AddReadOnlyProperty(kInstalledVersion, &DownloadItem::InstalledVersion);
  AddReadOnlyValue(kFetched, &DownloadItem::Fetched);
  AddReadOnlyValue(kReused, &DownloadItem::Reused);
  AddReadOnlyValue(kReleaseSerial, &DownloadItem::ReleaseSerial);
  AddReadOnlyValue(kKeptPartial, &DownloadItem::KeptPartial);
  AddReadOnlyProperty(kRemoteDate, &DownloadItem::RemoteDate);
  // Registered by hand because no helper fits: the value is a number, and its setter may refuse
  // it.
  object_->registerProperty(
      kUpdateInterface, kNewFileMode, "u",
      [this](sdbus::PropertyGetReply& reply) {
        CheckPeer(reply.getDestination());
        reply << item_->NewFileMode();
      },
      [this](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        uint32_t mode = 0;
        // The variable's type must match the "u" of the registration, or reading the message
        // fails.
        call >> mode;
        WriteNewFileMode(*item_, mode);
      },
      Quiet());
  AddReadOnlyProperty(kOutcome, &DownloadItem::Outcome);
}

void ItemObject::AddUpdateMethods() {
  object_->registerMethod(kCancel).onInterface(kUpdateInterface).implementedAs([this] {
    CheckCaller();
    // The job is looked up by item, so the caller needs no download handle to cancel it.
    server_.CancelJobOf(*item_);
  });
  // The check of UpdateExecutable on the item's properties, without the download: "update"
  // then says that one is available. Answered when the check is done, as UpdateExecutable.
  object_->registerMethod(kCheck)
      .onInterface(kUpdateInterface)
      .withOutputParamNames("sResult")
      .implementedAs([this](sdbus::Result<std::string>&& result) {
        CheckCaller();
        const std::string client = object_->getCurrentlyProcessedMessage()->getSender();
        // The request is left empty, where UpdateExecutable passes its four arguments, and
        // kLookOnly is what keeps this check from downloading. Reply and lifetime work as they do
        // there.
        server_.CheckForUpdate(
            item_, client, {},
            [reply = pending_.Keep(std::move(result))](Result<update::CheckResult> checked) {
              if (!checked) return reply(checked.error());
              // The reply takes a std::string, so the name is converted explicitly before it is
              // sent.
              reply(std::string(checked.value().Name()));
            },
            UpdateServer::CheckMode::kLookOnly);
      });
}

// What a release must be, and where else its file may come from.
void ItemObject::AddReleaseProperties() {
  // The interface is named each time because AddTextProperty defaults to the items' first one. A
  // writable property added to Zorvan.Update1 also needs a row in kWriters, or a bulk write will
  // report it as unknown.
  AddTextProperty(kReleaseName, &DownloadItem::ReleaseName, &DownloadItem::SetReleaseName,
                  kUpdateInterface);
  AddTextProperty(kManifestUrl, &DownloadItem::ManifestUrl, &DownloadItem::SetManifestUrl,
                  kUpdateInterface);
  AddFlagProperty(kIgnoreRollout, &DownloadItem::IgnoreRollout, &DownloadItem::SetIgnoreRollout);
  AddFlagProperty(kRefresh, &DownloadItem::Refresh, &DownloadItem::SetRefresh);
  AddTextProperty(kMachineId, &DownloadItem::MachineId, &DownloadItem::SetMachineId,
                  kUpdateInterface);
  AddTextProperty(kTufMetadataUrl, &DownloadItem::TufMetadataUrl, &DownloadItem::SetTufMetadataUrl,
                  kUpdateInterface);
  AddTextProperty(kTufTargetsUrl, &DownloadItem::TufTargetsUrl, &DownloadItem::SetTufTargetsUrl,
                  kUpdateInterface);
  AddTextProperty(kTufTarget, &DownloadItem::TufTarget, &DownloadItem::SetTufTarget,
                  kUpdateInterface);
  AddTextProperty(kTufRoot, &DownloadItem::TufRoot, &DownloadItem::SetTufRoot, kUpdateInterface);
  object_->registerMethod(kMarkBad).onInterface(kUpdateInterface).implementedAs([this] {
    CheckCaller();
    // The server does the marking, since the item alone does not; a failure becomes the call's
    // error.
    if (const Status marked = server_.MarkBad(*item_); !marked) throw BusError(marked.error());
  });
  // As the collection's, with the validators of this item's last plain download.
  AddMarkRefused(
      [this](const std::string& localFile) { return CommittedPlainReply({item_}, localFile); });
  // A list has its own handlers because the text helpers carry a single "s". A put brings the
  // whole list, not one more entry.
  object_->registerProperty(
      kUpdateInterface, kMirrors, "as",
      [this](sdbus::PropertyGetReply& reply) {
        CheckPeer(reply.getDestination());
        reply << item_->Mirrors();
      },
      [this](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        std::vector<std::string> urls;
        call >> urls;
        // The list is checked for length and control bytes before the item sees it, so a refused
        // put leaves the old mirrors in place.
        WriteMirrors(*item_, std::move(urls));
      },
      Quiet());
}

// Builds the read callback around a member pointer. The getter runs at each read, so the peer sees
// the item's present value and nothing is cached here.
sdbus::property_get_callback ItemObject::TextGetter(Getter get) {
  return [this, get](sdbus::PropertyGetReply& reply) {
    // A reply goes to the caller: its destination is the peer asking.
    CheckPeer(reply.getDestination());
    // What the server found (a detail, a Verified text) may quote a web server's bytes.
    reply << AsUtf8(((*item_).*get)());
  };
}

// The put handler keeps the name pointer for as long as the object lives, so name must be a
// constant and not a temporary string's text. WriteText also compares it to decide which checks
// apply.
void ItemObject::AddTextProperty(const char* name, Getter get, Setter set, const char* interface) {
  object_->registerProperty(
      interface, name, "s", TextGetter(get),
      [this, name, set](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        std::string value;
        call >> value;
        // WriteText throws before it reaches the setter when the text is too long or holds a
        // forbidden byte, so the old value stays.
        WriteText(*item_, name, set, std::move(value));
      },
      Quiet());
}

}  // namespace zorvan::bus

namespace zorvan::bus {

// Both boolean values are acceptable, so the holder check is the only thing between a put and the
// setter, which returns nothing.
void ItemObject::AddFlagProperty(const char* name, FlagGetter get, FlagSetter set) {
  object_->registerProperty(
      kUpdateInterface, name, "b",
      [this, get](sdbus::PropertyGetReply& reply) {
        CheckPeer(reply.getDestination());
        reply << ((*item_).*get)();
      },
      [this, set](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        bool value = false;
        call >> value;
        ((*item_).*set)(value);
      },
      Quiet());
}

// Differs from AddTextProperty in the setter's type: this one returns whether it took the value,
// and WriteChecked turns a refusal into the error sent to the caller.
void ItemObject::AddCheckedProperty(const char* name, Getter get, CheckedSetter set) {
  object_->registerProperty(
      kUpdateInterface, name, "s", TextGetter(get),
      [this, name, set](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        std::string value;
        call >> value;
        WriteChecked(*item_, name, set, std::move(value));
      },
      Quiet());
}

// No put handler is given, so the bus library itself answers a write with an error and the item is
// never asked.
void ItemObject::AddReadOnlyProperty(const char* name, Getter get) {
  object_->registerProperty(kUpdateInterface, name, "s", TextGetter(get), Quiet());
}

}  // namespace zorvan::bus

namespace zorvan::bus {

void ItemObject::AddTransferProperties() {
  AddTextProperty(kProxy, &DownloadItem::Proxy, &DownloadItem::SetProxy, kUpdateInterface);
  AddTextProperty(kNoProxy, &DownloadItem::NoProxy, &DownloadItem::SetNoProxy, kUpdateInterface);
  AddTextProperty(kCaFile, &DownloadItem::CaFile, &DownloadItem::SetCaFile, kUpdateInterface);
  // The engine is chosen by name and the setter may refuse one, unlike the free texts above.
  AddCheckedProperty(kHttpEngine, &DownloadItem::HttpEngine, &DownloadItem::SetHttpEngine);
  AddReadOnlyValue(kRetryAfter, &DownloadItem::RetryAfter);
  AddReadOnlyValue(kCheckStatus, &DownloadItem::CheckStatus);
}

}  // namespace zorvan::bus
