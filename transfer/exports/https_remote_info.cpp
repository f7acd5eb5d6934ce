#include "exports/https_remote_info.h"

#include <climits>
#include <new>

#include "https/https_transfer.h"

namespace quenlo {
namespace {

// A size the result cannot carry is the first engine's "no usable reply" number.
constexpr int32_t kSizeBeyondResult = 106;

}  // namespace

int32_t HttpsRemoteFileInfoResult(std::string_view url, std::string_view user,
                                  std::string_view password,
                                  std::optional<std::string>& lastModifiedOrReason) {
  lastModifiedOrReason.reset();
  try {
    HttpsFileInfo info = HttpsRemoteFileInfo(std::string(url), std::string(user), std::string(password));
    if (info.number != 0) {
      // Only out of memory comes without a text.
      lastModifiedOrReason = info.text.empty() ? std::string("out of memory") : std::move(info.text);
      return -info.number;
    }
    if (info.size > INT32_MAX) {
      lastModifiedOrReason = "the reply's size is beyond 2147483647 bytes";
      return -kSizeBeyondResult;
    }
    lastModifiedOrReason = std::move(info.lastModified);
    return info.size < 0 ? 0 : static_cast<int32_t>(info.size);
  } catch (const std::bad_alloc&) {
    lastModifiedOrReason.reset();
    return -kOutOfMemory;
  }
}

}  // namespace quenlo
