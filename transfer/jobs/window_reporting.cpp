#include "transfer/jobs/window_reporting.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "transfer/jobs/report_pause.h"
#include "transfer/jobs/response_buffer.h"
#include "transfer/platform/text_window.h"

namespace quenlo {
namespace {

// A window text on the stack: appends are cut at kMaxWindowText characters.
class WindowText {
 public:
  WindowText& operator<<(std::string_view part) {
    size_t room = kMaxWindowText - length_;
    size_t taken = std::min(room, part.size());
    std::memcpy(text_.data() + length_, part.data(), taken);
    length_ += taken;
    return *this;
  }
  template <typename Number>
  WindowText& operator<<(Number number) requires std::is_integral_v<Number> {
    std::array<char, 24> digits;
    auto result = std::to_chars(digits.begin(), digits.end(), number);
    return *this << std::string_view(digits.data(), result.ptr - digits.data());
  }
  const char* Text() {
    text_[length_] = '\0';
    return text_.data();
  }

 private:
  std::array<char, kMaxWindowText + 1> text_;
  size_t length_ = 0;
};

intptr_t Window(const std::atomic<intptr_t>& field) {
  return field.load(std::memory_order_acquire);
}

}  // namespace

void WindowReports::ErrorText(std::string_view message) const {
  intptr_t window = Window(slot_.errorTarget);
  if (window == 0) return;
  WindowText text;
  text << handle_ << "|" << message;
  SendWindowText(window, text.Text());
}

void WindowReports::ProgressText(int32_t total, int32_t received, int32_t& cancel) const {
  intptr_t window = Window(slot_.progressTarget);
  if (window == 0) return;
  WindowText text;
  text << handle_ << "|" << total << "|" << received;
  SendWindowText(window, text.Text());
  TakeCancelRequest(cancel);
}

void WindowReports::TakeCancelRequest(int32_t& cancel) const {
  if (Window(slot_.progressTarget) == 0) return;
  // Whichever window job sends its next progress text first takes the request: a value that
  // names a handle is not compared with this job's handle.
  int32_t pending = cancelMarker_.exchange(kNoCancelRequest);
  if (pending != kNoCancelRequest) cancel = pending;
}

void WindowReports::DoneText() const {
  intptr_t window = Window(slot_.doneTarget);
  if (window == 0) return;
  WindowText text;
  text << handle_;
  SendWindowText(window, text.Text());
}

void WindowReports::DoneData(std::string&& body) const {
  // Held until the text has been delivered, whatever replaces the buffer meanwhile.
  ResponseBytes bytes = ReplaceResponseBuffer(std::move(body));
  intptr_t window = Window(slot_.doneTarget);
  if (window == 0) return;
  // Three numbers of at most 20 digits each: far below the cut, so this text is never shortened.
  WindowText text;
  text << handle_ << "|" << reinterpret_cast<uintptr_t>(bytes->data()) << "|"
       << static_cast<int32_t>(std::min<size_t>(bytes->size(), INT32_MAX));
  SendWindowText(window, text.Text());
  PauseAfterReport();
}

}  // namespace quenlo
