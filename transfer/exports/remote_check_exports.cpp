// HTTPRemoteFileInfoAuth: the remote file check that tells every outcome apart. The scheme
// decides the engine; both give a result and one text, the Last-Modified value or the reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Quenlo.h"
#include "exports/host_string.h"
#include "exports/https_remote_info.h"
#include "exports/text_argument.h"
#include "common/error_number.h"
#include "http10/remote_file_info.h"
#include "https/https_transfer.h"
#include "jobs/engine_table.h"

namespace {

// The first engine's check in the same terms as HttpsRemoteFileInfoResult.
int32_t CheckResult(std::string_view url, std::string_view user, std::string_view password,
                    std::optional<std::string>& lastModifiedOrReason) {
  quenlo::RemoteFileCheck check = quenlo::CheckRemoteFile(url, user, password);
  if (check.number == quenlo::kOk) {
    lastModifiedOrReason = std::move(check.lastModified);
    return check.size;
  }
  lastModifiedOrReason = std::move(check.reason);
  return -check.number;
}

}  // namespace

extern "C" {

QUENLO_API int32_t HTTPRemoteFileInfoAuth(const char* url, const char* user, const char* password,
                                          HostString* lastModified) {
  using quenlo::TextArgument;
  std::optional<std::string> text;
  int32_t result = quenlo::EngineForUrl(TextArgument(url)).id == quenlo::EngineId::kHttps
                       ? quenlo::HttpsRemoteFileInfoResult(TextArgument(url), TextArgument(user),
                                                           TextArgument(password), text)
                       : CheckResult(TextArgument(url), TextArgument(user), TextArgument(password), text);
  if (lastModified == nullptr) return result;
  if (result < 0) {
    // Out of memory may come without a text: making one could fail as well.
    quenlo::StoreHostString(lastModified, text && !text->empty() ? *text : "out of memory");
    return result;
  }
  if (text && !quenlo::StoreHostString(lastModified, *text)) {
    quenlo::StoreHostString(lastModified, "out of memory");
    return -quenlo::kOutOfMemory;
  }
  return result;
}

}  // extern "C"
