// The exports of the asynchronous jobs, the remote file information request and the window texts.
#include <string_view>

#include "Quenlo.h"
#include "engine/async_download.h"
#include "engine/remote_file_info.h"
#include "engine/response_buffer.h"
#include "engine/window_download.h"
#include "frame/job_table.h"
#include "frame/text_argument.h"
#include "platform/text_window.h"

namespace {

using quenlo::TextArgument;

// The mode of WEBResponse whose targets are windows; other values take the route with callbacks.
constexpr int32_t kWindowMode = 1;

}  // namespace

extern "C" {

QUENLO_API int32_t HTTPRemoteFileInfo(const char* url, HostString* lastModified) {
  return quenlo::RemoteFileInfo(TextArgument(url), lastModified);
}

QUENLO_API int32_t HTTPDownloadAsync(const char* url, const char* localFile, const char* user,
                                     const char* password, ErrorCallback onError,
                                     ProgressCallback onProgress, DoneCallback onDone) {
  // Callbacks travel as integers so that they fit the same slot fields as window handles. The
  // order is error, progress, done, as JobTargets declares it.
  quenlo::JobTargets targets{reinterpret_cast<intptr_t>(onError),
                             reinterpret_cast<intptr_t>(onProgress),
                             reinterpret_cast<intptr_t>(onDone)};
  // StartJob copies the texts into fixed fields, so the caller's strings may go after the return;
  // a URL is cut to 519 bytes.
  return quenlo::StartJob(TextArgument(url), TextArgument(localFile), TextArgument(user),
                          TextArgument(password), targets, 0, quenlo::WxAsyncThread);
}

QUENLO_API int32_t HTTPDownloadAsync1(const char* url, const char* localFile, const char* user,
                                      const char* password, intptr_t errorWindow,
                                      intptr_t progressWindow, intptr_t doneWindow) {
  // Differs from HTTPDownloadAsync in the thread routine, which has to match the kind of target:
  // windows here, callbacks there.
  return quenlo::StartJob(TextArgument(url), TextArgument(localFile), TextArgument(user),
                          TextArgument(password), {errorWindow, progressWindow, doneWindow}, 0,
                          quenlo::WxAsyncThread1);
}

QUENLO_API int32_t WEBResponse(const char* url, const char* user, const char* password,
                               intptr_t errorTarget, intptr_t progressTarget, intptr_t doneTarget,
                               int32_t mode) {
  // Emptied before the start, as the new thread may deliver at once and its bytes would be lost.
  // The old response is gone even when StartJob then returns -1.
  quenlo::EmptyResponseBuffer();
  return quenlo::StartJob(TextArgument(url), "", TextArgument(user), TextArgument(password),
                          {errorTarget, progressTarget, doneTarget}, mode,
                          mode == kWindowMode ? quenlo::WxAsyncThread1 : quenlo::WxAsyncThread);
}

QUENLO_API intptr_t CreateTextWindow(WindowTextProc proc, void* context) {
  // The qualified name matters: without quenlo:: this would call the export itself, without end.
  return quenlo::CreateTextWindow(proc, context);
}

QUENLO_API void DestroyTextWindow(intptr_t window) { quenlo::DestroyTextWindow(window); }

}  // extern "C"
