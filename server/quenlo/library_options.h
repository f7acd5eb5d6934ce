// The one rule for which of the library's exports a URL takes, and the one builder of the options
// every transfer of a job hands the options export (the file, its signature, a manifest, a chunk
// index, a Range request).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/include/Quenlo.h"

namespace zorvan::binding {

// The per-job transfer options of Zorvan.Update1 (Proxy, NoProxy, CaFile): "" leaves each to
// the library (the server's environment, the system's bundle).
// Which engine takes a job's http:// URLs (Zorvan.Update1 HttpEngine): the first exports, as
// every bus client has them unless it asks, or libcurl through the options export.
enum class HttpEngine { kHttp10, kLibcurl };

struct TransferOptions {
  std::string proxy;
  std::string noProxy;
  std::string caFile;
  HttpEngine httpEngine = HttpEngine::kHttp10;
};

// Whether url goes through the options export (QuenloDownloadAsync, QuenloRemoteInfo): a URL with
// a scheme other than http, in any case ("HTTPS://" is https), and http:// too when the job's
// engine is libcurl. A URL without a scheme, or http:// with the first engine, keeps the first
// exports, so that what it sends and reports stays exactly as it was.
bool UsesOptionsExport(std::string_view url, HttpEngine engine = HttpEngine::kHttp10);

// The library's options for one transfer; cancel is the job's word (nullptr: none), onLine gets
// each request and status line with lineContext. The texts point into options: it must outlive
// the transfer's start.
using LineReport = void (*)(void* context, const char* line);
QuenloOptions OptionsFor(const TransferOptions& options, int32_t* cancel = nullptr,
                         LineReport onLine = nullptr, void* lineContext = nullptr);

}  // namespace zorvan::binding
