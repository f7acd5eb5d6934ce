// clsDownload: one request to keep a local file up to date from a URL. Lives on the server
// thread; every member is called there.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "result.h"

namespace zorvan {

// The calling client's identity: its unique name on the bus (any stable text without a bus).
using ClientId = std::string;

class DownloadServer;

class clsDownload : public std::enable_shared_from_this<clsDownload> {
 public:
  // Made by DownloadServer::CreateDownload or clsDownloads::Add; the server outlives its items.
  explicit clsDownload(DownloadServer& server) : server_(server) {}
  clsDownload(const clsDownload&) = delete;
  clsDownload& operator=(const clsDownload&) = delete;

  // The four properties: stored and returned unchanged, never validated.
  const std::string& DomainAddress() const { return domainAddress_; }
  void SetDomainAddress(std::string value) { domainAddress_ = std::move(value); }
  const std::string& LocalPath() const { return localPath_; }
  void SetLocalPath(std::string value) { localPath_ = std::move(value); }
  const std::string& UserId() const { return userId_; }
  void SetUserId(std::string value) { userId_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }

  // The JobHandle of the last download UpdateExecutable started (0 before any).
  int32_t DownloadHandle() const { return downloadHandle_; }
  // The local file and the URL the last UpdateExecutable used.
  const std::string& Target() const { return target_; }
  const std::string& Domain() const { return domain_; }
  // The temporary file the last UpdateExecutable chose (beside Target).
  const std::string& TempFile() const { return tempFile_; }
  // The size HTTPRemoteFileInfo gave with the Last-Modified value (0 when none).
  int32_t RemoteSize() const { return remoteSize_; }

  // Replaces Target with TempFile atomically: the temporary file takes the target's permission
  // bits and the remote Last-Modified instant as its modification time, is flushed and renamed
  // over the target, and the folder is flushed. Stops quietly when TempFile is empty or no file,
  // or Target is empty; when the rename fails both files stay. Never fails.
  void Commit();

  // The update check. Empty arguments stand for the properties. Chooses TempFile, compares the
  // local file's modification time with the remote Last-Modified instant (both as local
  // "YYYY-MM-DD hh:mm:ss" by the zone rules of each instant) and, when the local file is missing
  // or the texts differ, starts the download into TempFile. done gets the JobHandle, -1 when no
  // download is needed, or the error (53, 453, 13, 6, 7; 7 also when the library could start no
  // job).
  //
  // HTTPRemoteFileInfo runs off the server thread; done is called on the server thread when the
  // check ends: within this call for an early error, otherwise from a later loop task. done is
  // never called if the server's loop closes first. client decides where the job's reports go:
  // the collection that client created last (DownloadServer::CreateDownloads).
  using UpdateDone = std::function<void(Result<int32_t> result)>;
  void UpdateExecutable(const ClientId& client, std::string sDomain, std::string sLocalFile,
                        std::string sUser, std::string sPwd, UpdateDone done);

 private:
  // The second half of the check, on the server thread, with what the web server answered.
  struct Check;
  void FinishUpdate(const Check& check, std::string lastModified, int32_t size);

  DownloadServer& server_;
  std::string domainAddress_, localPath_, userId_, password_;
  std::string domain_, target_, tempFile_;
  int32_t downloadHandle_ = 0;
  int32_t remoteSize_ = 0;
  std::optional<std::time_t> remoteTime_;  // the Last-Modified instant, for Commit
};

}  // namespace zorvan
