/*
 * Folds a remote look into one signed number and an optional string: a size is zero or more, a
 * failure is negated, and the string is the date or the reason. HttpsRequestRemoteFileInfo calls
 * the same function and splits that number again by its sign.
 */
#include "transfer/https/https_remote_info.h"

#include <climits>
#include <new>
#include <utility>

#include "transfer/common/error_number.h"
#include "transfer/https/https_remote_look.h"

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
    HttpsFileInfo info =
        HttpsRemoteFileInfo(std::string(url), std::string(user), std::string(password));
    if (info.number != 0) {
      // Only out of memory comes without a text.
      lastModifiedOrReason =
          info.text.empty() ? std::string("out of memory") : std::move(info.text);
      return -info.number;
    }
    // 2147483647 still fits and is returned; 2147483648 gives -106.
    if (info.size > INT32_MAX) {
      lastModifiedOrReason = "the reply's size is beyond 2147483647 bytes";
      return -kSizeBeyondResult;
    }
    lastModifiedOrReason = std::move(info.lastModified);
    // A size of -1 means none was given; passed on, it would read as failure number 1.
    return info.size < 0 ? 0 : static_cast<int32_t>(info.size);
  } catch (const std::bad_alloc&) {
    // Resetting allocates nothing, so this path cannot throw again.
    lastModifiedOrReason.reset();
    return -kOutOfMemory;
  }
}

RemoteFileInfo HttpsRequestRemoteFileInfo(std::string_view url, bool wantLastModified) {
  std::optional<std::string> lastModified;
  const int32_t result = HttpsRemoteFileInfoResult(url, "", "", lastModified);
  // The string holds a reason here, not a date, so it is dropped.
  if (result < 0) return {-result, std::nullopt};
  if (!wantLastModified) lastModified.reset();
  return {result, std::move(lastModified)};
}

}  // namespace quenlo
