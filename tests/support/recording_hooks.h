// TransferHooks that record what an engine reported, for the tests of either engine.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/common/transfer_hooks.h"

namespace quenlo::testing {

// The final hooks all go through Ended, which keeps the latest outcome and counts the calls, so a
// second final hook shows in ends. Nothing is locked: a test reads the fields once the engine has
// stopped calling.
class RecordingHooks : public TransferHooks {
 public:
  enum class End { kNone, kConnectFailed, kDeleteFailed, kOpenFailed, kFailed, kFinished };

  struct PortionReport {
    int32_t total;
    int32_t received;
    size_t length;
  };

  void ConnectFailed(int32_t number, std::string_view text) override { Ended(End::kConnectFailed, number, text); }
  void DeleteFailed(ErrorNumber number) override { Ended(End::kDeleteFailed, number, {}); }
  void OpenFailed(ErrorNumber number) override { Ended(End::kOpenFailed, number, {}); }
  bool Portion(const TransferProgress& progress, size_t length) override {
    // Stored before goOn is asked, so a portion that goOn refuses is in the list too.
    portions.push_back({progress.expectedLength, progress.received, length});
    return goOn(progress);
  }
  bool StopRequested() override { return stop(); }
  void Failed(int32_t number, std::string_view text, const TransferProgress& progress) override {
    Ended(End::kFailed, number, text);
    body = progress.body;
  }
  void Finished(TransferProgress& progress) override {
    Ended(End::kFinished, 0, {});
    // Moved, where Failed has to copy from its const progress; the engine's body is left
    // unspecified.
    body = std::move(progress.body);
  }

  // What Portion() answers, and StopRequested().
  std::function<bool(const TransferProgress&)> goOn = [](const TransferProgress&) { return true; };
  // A test may replace either function, but not with an empty one, which would throw
  // std::bad_function_call when called.
  std::function<bool()> stop = [] { return false; };

  End end = End::kNone;
  int ends = 0;  // final hooks run; exactly one is right
  int32_t number = 0;
  std::string text;
  std::vector<PortionReport> portions;
  std::string body;

 private:
  void Ended(End how, int32_t n, std::string_view t) {
    end = how;
    ++ends;
    number = n;
    // Copies the characters, so text outlives the view the engine passed.
    text = t;
  }
};

}  // namespace quenlo::testing
