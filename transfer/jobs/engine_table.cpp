#include "transfer/jobs/engine_table.h"

#include <string>

#include "transfer/http10/remote_file_info.h"
#include "transfer/http10/sync_download.h"
#include "transfer/http10/transfer.h"
#include "transfer/https/https_download.h"
#include "transfer/https/https_remote_info.h"
#include "transfer/https/https_transfer.h"

namespace quenlo {
namespace {

UrlCheck PrepareHttps(std::string_view url, TransferRequest& request) {
  request.url = url;
  return UrlCheck::kReady;
}

constexpr Engine kHttp10Engine{EngineId::kHttp10, PrepareHttpRequest,    RunTransfer,
                               HttpDownload,      RequestRemoteFileInfo, CheckRemoteFileResult};
constexpr Engine kHttpsEngine{EngineId::kHttps,           PrepareHttps,
                              RunHttpsTransfer,           HttpsDownload,
                              HttpsRequestRemoteFileInfo, HttpsRemoteFileInfoResult};

}  // namespace

const Engine& EngineForUrl(std::string_view url) {
  return IsHttpsEngineUrl(url) ? kHttpsEngine : kHttp10Engine;
}

}  // namespace quenlo
