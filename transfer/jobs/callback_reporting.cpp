#include "transfer/jobs/callback_reporting.h"

#include <algorithm>
#include <cstring>

#include "transfer/include/Quenlo.h"
#include "transfer/jobs/report_pause.h"

namespace quenlo {
namespace {

template <typename Function>
Function Target(const std::atomic<intptr_t>& field) {
  // Nothing checks the cast: Function must match the type the host stored in that field.
  return reinterpret_cast<Function>(field.load(std::memory_order_acquire));
}

int32_t Int32Length(size_t length) {
  // Caps instead of wrapping: a body of 3000000000 bytes is reported as 2147483647, not as a
  // negative length.
  return static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
}

}  // namespace

void CallbackReports::Error(const char* message) const {
  auto error = Target<ErrorCallback>(slot_.errorTarget);
  if (error == nullptr) return;
  error(handle_, message, Int32Length(std::strlen(message)));
  PauseAfterReport();
}

void CallbackReports::Progress(int32_t total, int32_t received, int32_t* cancel) const {
  auto progress = Target<ProgressCallback>(slot_.progressTarget);
  if (progress != nullptr) progress(handle_, total, received, cancel);
}

void CallbackReports::Done() const {
  auto done = Target<DoneCallback>(slot_.doneTarget);
  if (done != nullptr) done(handle_);
}

void CallbackReports::DoneData(std::string_view body) const {
  auto done = Target<DoneDataCallback>(slot_.doneTarget);
  if (done == nullptr) return;
  done(handle_, body.data(), Int32Length(body.size()));
  PauseAfterReport();
}

}  // namespace quenlo
