#include "exports/https_remote_info.h"

#include <algorithm>
#include <climits>
#include <new>

#include "https/https_transfer.h"

namespace quenlo {

int32_t HttpsRemoteFileInfoResult(std::string_view url, std::string_view user,
                                  std::string_view password,
                                  std::optional<std::string>& last_modified_or_reason) {
  last_modified_or_reason.reset();
  try {
    HttpsFileInfo info = HttpsRemoteFileInfo(std::string(url), std::string(user), std::string(password));
    if (info.number != 0) {
      // Only out of memory comes without a text.
      last_modified_or_reason = info.text.empty() ? std::string("out of memory") : std::move(info.text);
      return -info.number;
    }
    last_modified_or_reason = std::move(info.last_modified);
    return static_cast<int32_t>(std::clamp<int64_t>(info.size, 0, INT32_MAX));
  } catch (const std::bad_alloc&) {
    last_modified_or_reason.reset();
    return -kOutOfMemory;
  }
}

}  // namespace quenlo
