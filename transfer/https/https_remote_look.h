// The https engine's remote look at one file: HEAD, or when the server answers that with 405 or
// 501, a GET of its first byte. It follows the transfer's rules (https/curl_handles.h: protocols,
// TLS, redirects, credentials) and its idle limit, and reads no body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/common/error_number.h"
#include "transfer/common/reply_fields.h"
#include "transfer/common/transfer_request.h"

namespace quenlo {

// The remote information of one file.
struct HttpsFileInfo {
  int32_t number = 0;  // 0, or a failure as a transfer reports it (111 for a non-2xx reply)
  std::string text;    // the failure's text ("HTTP 404", "TLS: ...")
  long status = 0;     // the final HTTP status; 0 without a reply
  int64_t size = -1;   // Content-Length, or the total of Content-Range; -1 when not given
  std::optional<std::string> lastModified;  // the Last-Modified value as the server sent it
  ReplyFields fields;                       // of the final reply, once one arrived
};

// Never throws; out of memory is number 7. Of the options, the proxy, the CA file, the validators
// and onLine apply.
HttpsFileInfo HttpsRemoteFileInfo(const std::string& url, const std::string& user,
                                  const std::string& password, const TransferOptions& options = {});

}  // namespace quenlo
