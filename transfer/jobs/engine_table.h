// The engines by scheme and export, as a table of their functions (one entry per engine, looked
// up once from the URL and the export it came through): URLs without a scheme go to the HTTP/1.0
// engine; http:// ones to the HTTP/1.0 engine from the first exports and to the libcurl (https)
// engine from the options exports; every other scheme to the libcurl engine, which refuses what
// it does not fetch with its own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/common/log_error.h"
#include "transfer/common/remote_info.h"
#include "transfer/common/transfer_hooks.h"
#include "transfer/common/transfer_request.h"

namespace quenlo {

enum class EngineId { kHttp10, kHttps };

struct Engine {
  EngineId id;
  // Fills the request's target from url: the HTTP/1.0 engine splits host and path and looks the
  // host up once as a check; the https engine takes the URL as written. Throws std::bad_alloc.
  UrlCheck (*prepare)(std::string_view url, TransferRequest& request);
  // One transfer into the local file or into memory, reported through hooks. Never throws.
  void (*run)(const TransferRequest& request, TransferHooks& hooks);
  // The blocking download behind HTTPDownload: no job, no reports; a failure's number also goes
  // to log. Never throws.
  int32_t (*download)(std::string_view url, std::string_view localFile, std::string_view user,
                      std::string_view password, LogLine log);
  // The look behind HTTPRemoteFileInfo: the size or a failure's number, and the Last-Modified
  // value when wanted. Never throws.
  RemoteFileInfo (*fileInfo)(std::string_view url, bool wantLastModified);
  // The check behind HTTPRemoteFileInfoAuth: >= 0 a usable reply and its size, with its
  // Last-Modified value when it had one; < 0 -(the failure's number), with the reason in words,
  // never a credential. Never throws.
  int32_t (*checkInfo)(std::string_view url, std::string_view user, std::string_view password,
                       std::optional<std::string>& lastModifiedOrReason);
};

// The exports a URL came through: they differ in the engine of an http:// URL.
enum class ExportKind {
  kFirst,    // HTTPDownload, HTTPDownloadAsync, WEBResponse, HTTPRemoteFileInfo...: HTTP/1.0
  kOptions,  // QuenloDownloadAsync, QuenloRemoteInfo: libcurl, with every option honoured
};

// The one place where a URL's scheme chooses the engine.
const Engine& EngineForUrl(std::string_view url, ExportKind kind);

}  // namespace quenlo
