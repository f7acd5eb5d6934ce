// The https engine's answers to the remote file information exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/common/remote_info.h"

namespace quenlo {

// HEAD (or the first byte when HEAD is refused with 405 or 501) of an https URL.
//   result >= 0: a 2xx reply; its size (0 when it gave none), and lastModifiedOrReason holds
//                its Last-Modified value when it had one;
//   result < 0:  -(failure number): -101, -102, -7, -110 to -114, -106 for a size beyond
//                2147483647 bytes; lastModifiedOrReason holds
//                the reason in words ("HTTP 404", "TLS: ...", "Invalid URL: ..."), never a
//                credential.
// Never throws.
int32_t HttpsRemoteFileInfoResult(std::string_view url, std::string_view user,
                                  std::string_view password,
                                  std::optional<std::string>& lastModifiedOrReason);

// HTTPRemoteFileInfo's look at an https URL: a failure is its positive number (its text is not
// kept), the Last-Modified value is kept for a success only, and only when wanted. Never throws.
RemoteFileInfo HttpsRequestRemoteFileInfo(std::string_view url, bool wantLastModified);

}  // namespace quenlo
