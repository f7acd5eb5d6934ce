// The exports of the library's frame (entry routine, cancel, GetString, DoLog) and of the blocking
// download.
#include <string_view>

#include "transfer/exports/text_argument.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/engine_table.h"
#include "transfer/jobs/job_table.h"

namespace {

using quenlo::TextArgument;

enum LoaderReason : int32_t {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3
};

// The loader calls no entry routine by itself: run the attach when the library is loaded, so that
// a host starts with a fresh table and no pending cancel request.
__attribute__((constructor)) void OnLoad() { LIBMAIN(nullptr, kProcessAttach, nullptr); }

}  // namespace

extern "C" {

QUENLO_API int32_t HTTPDownload(const char* url, const char* localFile, const char* user,
                                const char* password) {
  return quenlo::EngineForUrl(TextArgument(url), quenlo::ExportKind::kFirst)
      .download(TextArgument(url), TextArgument(localFile), TextArgument(user),
                TextArgument(password), DoLog);
}

QUENLO_API int32_t CancelJobs(int32_t value) {
  quenlo::CancelMarker().store(value == quenlo::kNoCancelRequest ? quenlo::kCancelWindowJobs
                                                                 : value);
  return 0;
}

QUENLO_API HostString GetString(const char* address, int32_t length) {
  if (address == nullptr || length <= 0) return SysAllocStringByteLen(nullptr, 0);
  return SysAllocStringByteLen(address, static_cast<uint32_t>(length));
}

// The hook that the library's diagnostic lines are handed to; it keeps nothing.
QUENLO_API void DoLog(const char*) {}

QUENLO_API int32_t LIBMAIN(void*, int32_t reason, void*) {
  switch (reason) {
    case kProcessAttach:
      if (!quenlo::Jobs().Reset()) return 0;  // no memory for the fresh table: nothing changed
      quenlo::CancelMarker().store(quenlo::kNoCancelRequest);
      return 1;
    case kProcessDetach:
    case kThreadAttach:
    case kThreadDetach: return 1;
    default: return 0;
  }
}

}  // extern "C"
