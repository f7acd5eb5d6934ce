// The answer to an asynchronous method call, handed to the logic as a callable. It answers
// exactly once: with the result or the error the logic gives, or, when every copy is dropped
// unanswered (the server stopped first), with an error, so that no caller is left waiting.
#pragma once

#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <utility>

#include "base/result.h"
#include "server/bus/bus_error.h"

namespace zorvan::bus {

template <class T>
class ReplyOnce {
 public:
  explicit ReplyOnce(sdbus::Result<T>&& reply) : state_(std::make_shared<State>(std::move(reply))) {}

  void operator()(Result<T> outcome) const {
    if (std::exchange(state_->answered, true)) return;
    try {
      if (outcome)
        state_->reply.returnResults(outcome.value());
      else
        state_->reply.returnError(BusError(outcome.error()));
    } catch (const sdbus::Error&) {
      // The caller left: nobody to answer.
    }
  }

 private:
  struct State {
    explicit State(sdbus::Result<T>&& r) : reply(std::move(r)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (answered) return;
      try {
        reply.returnError(
            sdbus::Error("org.freedesktop.DBus.Error.Failed", "the server stopped before answering"));
      } catch (const sdbus::Error&) {
      }
    }
    sdbus::Result<T> reply;
    bool answered = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvan::bus
