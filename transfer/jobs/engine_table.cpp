#include "transfer/jobs/engine_table.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "transfer/http10/remote_file_info.h"
#include "transfer/http10/sync_download.h"
#include "transfer/http10/transfer.h"
#include "transfer/https/https_download.h"
#include "transfer/https/https_remote_info.h"
#include "transfer/https/https_transfer.h"

namespace quenlo {
namespace {

enum class UrlScheme {
  kNone,   // no "name://" at the start
  kHttp,   // http://, in any case
  kOther,  // https:// and every other scheme
};

UrlScheme SchemeOf(std::string_view url) {
  const size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0) return UrlScheme::kNone;
  const std::string_view scheme = url.substr(0, end);
  auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), schemeChar))
    return UrlScheme::kNone;
  constexpr std::string_view kHttp = "http";
  const bool http =
      std::equal(scheme.begin(), scheme.end(), kHttp.begin(), kHttp.end(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return http ? UrlScheme::kHttp : UrlScheme::kOther;
}

UrlCheck PrepareHttps(std::string_view url, TransferRequest& request) {
  request.url = url;
  // Nothing is checked here, so a bad URL or unknown host shows up only once the transfer runs.
  return UrlCheck::kReady;
}

constexpr Engine kHttp10Engine{EngineId::kHttp10, PrepareHttpRequest,    RunTransfer,
                               HttpDownload,      RequestRemoteFileInfo, CheckRemoteFileResult};
constexpr Engine kHttpsEngine{EngineId::kHttps,           PrepareHttps,
                              RunHttpsTransfer,           HttpsDownload,
                              HttpsRequestRemoteFileInfo, HttpsRemoteFileInfoResult};

}  // namespace

const Engine& EngineForUrl(std::string_view url, ExportKind kind) {
  switch (SchemeOf(url)) {
    case UrlScheme::kNone: return kHttp10Engine;
    case UrlScheme::kHttp: return kind == ExportKind::kOptions ? kHttpsEngine : kHttp10Engine;
    case UrlScheme::kOther: return kHttpsEngine;
  }
  return kHttp10Engine;
}

}  // namespace quenlo
