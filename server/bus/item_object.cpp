#include "item_object.h"

#include "names.h"

namespace zorvan::bus {

ItemObject::ItemObject(sdbus::IConnection& connection, std::string path, std::string owner,
                       std::shared_ptr<clsDownload> item)
    : HeldObject(connection, std::move(path), std::move(owner)), item_(std::move(item)) {
  // In the type library's order; each property's put comes before its get there.
  AddTextProperty("Password", &clsDownload::Password, &clsDownload::SetPassword);
  AddTextProperty("UserId", &clsDownload::UserId, &clsDownload::SetUserId);
  AddTextProperty("LocalPath", &clsDownload::LocalPath, &clsDownload::SetLocalPath);
  AddTextProperty("DomainAddress", &clsDownload::DomainAddress, &clsDownload::SetDomainAddress);

  object_->registerMethod("Commit").onInterface(kItemInterface).implementedAs([this] {
    CheckCaller();
    item_->Commit();
  });
  object_->registerMethod("DownloadHandle")
      .onInterface(kItemInterface)
      .withOutputParamNames("nd")
      .implementedAs([this] {
        CheckCaller();
        return item_->DownloadHandle();
      });
  object_->registerMethod("Target")
      .onInterface(kItemInterface)
      .withOutputParamNames("sLocalFile")
      .implementedAs([this] {
        CheckCaller();
        return item_->Target();
      });
  object_->registerMethod("Domain")
      .onInterface(kItemInterface)
      .withOutputParamNames("sDomain")
      .implementedAs([this] {
        CheckCaller();
        return item_->Domain();
      });
  // Answered when the check is done; meanwhile the server serves everyone else.
  object_->registerMethod("UpdateExecutable")
      .onInterface(kItemInterface)
      .withInputParamNames("sDomain", "sLocalFile", "sUser", "sPwd")
      .withOutputParamNames("nd")
      .implementedAs([this](sdbus::Result<int32_t>&& result, std::string sDomain,
                            std::string sLocalFile, std::string sUser, std::string sPwd) {
        CheckCaller();
        const std::string client = object_->getCurrentlyProcessedMessage()->getSender();
        item_->UpdateExecutable(client, std::move(sDomain), std::move(sLocalFile),
                                std::move(sUser), std::move(sPwd),
                                ReplyOnce<int32_t>(std::move(result)));
      });
  object_->finishRegistration();
}

void ItemObject::AddTextProperty(const char* name, Getter get, Setter set) {
  object_->registerProperty(
      kItemInterface, name, "s",
      [this, get](sdbus::PropertyGetReply& reply) {
        // A reply goes to the caller: its destination is the peer asking.
        CheckPeer(reply.getDestination());
        reply << ((*item_).*get)();
      },
      [this, set](sdbus::PropertySetCall& call) {
        CheckPeer(call.getSender());
        std::string value;
        call >> value;
        ((*item_).*set)(std::move(value));
      },
      Quiet());
}

}  // namespace zorvan::bus
