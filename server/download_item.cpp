#include "clsDownload.h"

#include <system_error>
#include <thread>

#include "file_replace.h"
#include "modDownload.h"
#include "modGeneral.h"
#include "update_check.h"

namespace zorvan {

// What the second half of the check needs from the first.
struct clsDownload::Check {
  ClientId client;
  std::string url, localFile, user, password, tempFile;
  std::optional<std::time_t> localTime;      // the local file's modification time, if any
  std::shared_ptr<clsDownloads> keepAlive;  // the client's collection when the check began
  UpdateDone done;
};

void clsDownload::Commit() {
  if (tempFile_.empty() || !modGeneral::IsRegularFile(tempFile_) || target_.empty()) return;
  ReplaceFile(tempFile_, target_, remoteTime_);
}

void clsDownload::UpdateExecutable(const ClientId& client, std::string sDomain,
                                   std::string sLocalFile, std::string sUser, std::string sPwd,
                                   UpdateDone done) {
  Check check{client,
              sDomain.empty() ? domainAddress_ : std::move(sDomain),
              sLocalFile.empty() ? localPath_ : std::move(sLocalFile),
              sUser.empty() ? userId_ : std::move(sUser),
              sPwd.empty() ? password_ : std::move(sPwd),
              {},
              {},
              server_.RegisteredFor(client),
              std::move(done)};
  domain_ = check.url;
  target_ = check.localFile;

  auto temp = update::ChooseTempFile(
      target_, [this](const std::string& path) { return server_.TempFileReserved(path); });
  if (!temp) return check.done(temp.error());
  tempFile_ = check.tempFile = std::move(temp).value();
  check.localTime = update::ModificationTime(target_);

  auto remoteFileInfo = server_.library_.RemoteFileInfo();
  if (!remoteFileInfo) return check.done(remoteFileInfo.error());
  auto stringByteLen = server_.library_.StringByteLen();
  if (!stringByteLen) return check.done(stringByteLen.error());
  auto freeString = server_.library_.FreeString();
  if (!freeString) return check.done(freeString.error());

  // The web server may take its time: ask it off the server thread, finish the check back on it.
  server_.ReserveTempFile(check.tempFile);
  server_.CheckStarted();
  auto ask = [loop = server_.loop_, self = shared_from_this(), check,
              info = remoteFileInfo.value(), length = stringByteLen.value(),
              release = freeString.value()]() {
    HostString lastModified = nullptr;
    const int32_t size = info(check.url.c_str(), &lastModified);
    std::string value = lastModified ? std::string(lastModified, length(lastModified)) : "";
    release(lastModified);
    loop->Post([self, check, value = std::move(value), size] {
      self->FinishUpdate(check, value, size);
    });
  };
  try {
    std::thread(std::move(ask)).detach();
  } catch (const std::system_error&) {
    server_.ReleaseTempFile(check.tempFile);
    server_.CheckEnded();
    check.done(MakeError(kOutOfMemory));
  }
}

void clsDownload::FinishUpdate(const Check& check, std::string lastModified, int32_t size) {
  auto end = [&](Result<int32_t> result) {
    server_.ReleaseTempFile(check.tempFile);
    server_.CheckEnded();
    check.done(std::move(result));
  };
  if (lastModified.empty()) return end(-1);
  auto remote = update::RemoteInstant(lastModified);
  if (!remote) return end(remote.error());
  remoteTime_ = remote.value();
  remoteSize_ = size;

  // Both sides as local text by the zone rules of their own instant.
  const std::string localText = check.localTime ? update::LocalTimeText(*check.localTime) : "";
  if (!localText.empty() && localText == update::LocalTimeText(remote.value())) return end(-1);

  auto downloadAsync = server_.library_.DownloadAsync();
  if (!downloadAsync) return end(downloadAsync.error());
  auto getString = server_.library_.GetStringFn();  // the error callback needs it
  if (!getString) return end(getString.error());

  // Started on the server thread, so the job is known before any of its reports is handled.
  const int32_t handle = downloadAsync.value()(check.url.c_str(), check.tempFile.c_str(),
                                               check.user.c_str(), check.password.c_str(),
                                               OnDownloadError, OnDownloadProgress, OnDownloadDone);
  // -1: the library had no slot or no thread for the job, which then never runs or reports.
  if (handle < 0) return end(MakeError(kOutOfMemory));
  downloadHandle_ = handle;
  server_.JobStarted(downloadHandle_, {check.client, check.keepAlive, check.tempFile});
  server_.CheckEnded();
  check.done(downloadHandle_);
}

}  // namespace zorvan
