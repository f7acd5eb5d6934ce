// The exports of the asynchronous jobs, the remote file information request and the window texts.
#include <optional>
#include <string>
#include <string_view>

#include "transfer/exports/host_string.h"
#include "transfer/exports/text_argument.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/callback_job.h"
#include "transfer/jobs/engine_table.h"
#include "transfer/jobs/job_start.h"
#include "transfer/jobs/job_table.h"
#include "transfer/jobs/response_buffer.h"
#include "transfer/jobs/window_job.h"
#include "transfer/platform/text_window.h"

namespace {

using quenlo::StoreHostString;
using quenlo::TextArgument;

constexpr int32_t kWindowMode = 1;
constexpr int32_t kOutOfMemory = 7;

// Every job of the exports lives in the one table, obeys the one cancel marker and logs to DoLog.
int32_t StartExportedJob(std::string_view url, std::string_view localFile, std::string_view user,
                         std::string_view password, quenlo::JobTargets targets, int32_t mode,
                         quenlo::Worker worker) {
  return quenlo::StartJob(quenlo::Jobs(), quenlo::CancelMarker(), DoLog, url, localFile, user,
                          password, targets, mode, worker);
}

}  // namespace

extern "C" {

// Runs on the caller's thread and starts no job: the URL picks the engine, whose result number is
// returned as it is. A null lastModified tells the engine that the text is not wanted.
QUENLO_API int32_t HTTPRemoteFileInfo(const char* url, HostString* lastModified) {
  quenlo::RemoteFileInfo info = quenlo::EngineForUrl(TextArgument(url), quenlo::ExportKind::kFirst)
                                    .fileInfo(TextArgument(url), lastModified != nullptr);
  // A failed store replaces the result, even a good size, with 7; without a Last-Modified text the
  // caller's string is not touched.
  if (info.lastModified && !StoreHostString(lastModified, *info.lastModified)) return kOutOfMemory;
  return info.result;
}

QUENLO_API int32_t HTTPDownloadAsync(const char* url, const char* localFile, const char* user,
                                     const char* password, ErrorCallback onError,
                                     ProgressCallback onProgress, DoneCallback onDone) {
  // The callbacks travel as integers in the same three fields that carry window handles for
  // HTTPDownloadAsync1, so the worker passed along must be the one that reads them as functions.
  quenlo::JobTargets targets{reinterpret_cast<intptr_t>(onError),
                             reinterpret_cast<intptr_t>(onProgress),
                             reinterpret_cast<intptr_t>(onDone)};
  return StartExportedJob(TextArgument(url), TextArgument(localFile), TextArgument(user),
                          TextArgument(password), targets, 0, quenlo::RunCallbackJob);
}

QUENLO_API int32_t HTTPDownloadAsync1(const char* url, const char* localFile, const char* user,
                                      const char* password, intptr_t errorWindow,
                                      intptr_t progressWindow, intptr_t doneWindow) {
  // The mode stays 0 though windows get the reports: the worker is named outright, and kWindowMode
  // matters only to WEBResponse.
  return StartExportedJob(TextArgument(url), TextArgument(localFile), TextArgument(user),
                          TextArgument(password), {errorWindow, progressWindow, doneWindow}, 0,
                          quenlo::RunWindowJob);
}

// Mode 1 takes the three targets as windows, any other value, 0 included, as callbacks; the caller
// must pass the kind that fits the mode.
QUENLO_API int32_t WEBResponse(const char* url, const char* user, const char* password,
                               intptr_t errorTarget, intptr_t progressTarget, intptr_t doneTarget,
                               int32_t mode) {
  // Emptied before the start, since doing it afterwards could wipe the body of a quick worker. It
  // happens even when no job then comes about, so an earlier body must be read before the next
  // request.
  quenlo::EmptyResponseBuffer();
  return StartExportedJob(TextArgument(url), "", TextArgument(user), TextArgument(password),
                          {errorTarget, progressTarget, doneTarget}, mode,
                          mode == kWindowMode ? quenlo::RunWindowJob : quenlo::RunCallbackJob);
}

QUENLO_API intptr_t CreateTextWindow(WindowTextProc proc, void* context) {
  // The qualifier is needed: the bare name would find this export itself and recurse without end.
  return quenlo::CreateTextWindow(proc, context);
}

QUENLO_API void DestroyTextWindow(intptr_t window) { quenlo::DestroyTextWindow(window); }

}  // extern "C"
