// HTTPRemoteFileInfoAuth: the remote file check that tells every outcome apart. The engine table
// gives the URL's engine; both give a result and one text, the Last-Modified value or the reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/exports/host_string.h"
#include "transfer/exports/text_argument.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/engine_table.h"

extern "C" {

QUENLO_API int32_t HTTPRemoteFileInfoAuth(const char* url, const char* user, const char* password,
                                          HostString* lastModified) {
  using quenlo::TextArgument;
  std::optional<std::string> text;
  int32_t result =
      quenlo::EngineForUrl(TextArgument(url), quenlo::ExportKind::kFirst)
          .checkInfo(TextArgument(url), TextArgument(user), TextArgument(password), text);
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
