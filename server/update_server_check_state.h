// UpdateServer::Check, shared by the files of the update check (update_server_check.cpp,
// update_server_manifest.cpp).
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "server/update_server.h"

namespace zorvan {

// What the later steps of the check need from the first.
struct UpdateServer::Check {
  std::shared_ptr<DownloadItem> item;
  ClientId client;
  JobRecord record;                                 // copied from the item at the start
  std::optional<std::time_t> localTime;             // the local file's modification time, if any
  long long localSize = -1;                         // and its size
  std::shared_ptr<DownloadCollection> keepAlive;  // the client's collection when the check began
  CheckDone done;
  CheckMode mode = CheckMode::kUpdate;
  bool writesItem = true;  // false: a look while the item's own job or check runs
  std::string target;      // (TargetKey) with a job slot of client's; "" when not
  // Whether target is held busy: from the verdict "update" on, so that checks of a target that
  // find it current never stand in each other's way.
  bool holdsTarget = false;
};

}  // namespace zorvan
