// The answer to an asynchronous method call, handed to the logic as a callable. It answers
// exactly once: with the result or the error the logic gives, or, when every copy is dropped
// unanswered (the server stopped first), with an error, so that no caller is left waiting.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "server/bus/bus_error.h"

namespace zorvan::bus {

// A call answered later, as its object sees it: it can still be answered with an error.
struct PendingReply {
  virtual ~PendingReply() = default;
  // Answers with error unless an answer went already.
  virtual void Fail(const sdbus::Error& error) = 0;
  bool answered = false;
};

// A call of several results takes them as one std::tuple.
template <class... T>
class ReplyOnce {
 public:
  using Value = std::conditional_t<sizeof...(T) == 1, std::tuple_element_t<0, std::tuple<T...>>,
                                   std::tuple<T...>>;

  explicit ReplyOnce(sdbus::Result<T...>&& reply)
      : state_(std::make_shared<State>(std::move(reply))) {}

  void operator()(Result<Value> outcome) const {
    if (std::exchange(state_->answered, true)) return;
    try {
      if (!outcome)
        state_->reply.returnError(BusError(outcome.error()));
      else if constexpr (sizeof...(T) == 1)
        state_->reply.returnResults(outcome.value());
      else
        std::apply([this](const T&... results) { state_->reply.returnResults(results...); },
                   outcome.value());
    } catch (const sdbus::Error&) {
      // The caller left: nobody to answer.
    }
  }

  // An answer went (or the object that took the call is gone): nothing more to do for it.
  bool Answered() const { return state_->answered; }

  std::weak_ptr<PendingReply> Pending() const { return state_; }

 private:
  struct State final : PendingReply {
    explicit State(sdbus::Result<T...>&& r) : reply(std::move(r)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() override {
      Fail(
          sdbus::Error("org.freedesktop.DBus.Error.Failed", "the server stopped before answering"));
    }
    void Fail(const sdbus::Error& error) override {
      if (std::exchange(answered, true)) return;
      try {
        reply.returnError(error);
      } catch (const sdbus::Error&) {
      }
    }
    sdbus::Result<T...> reply;
  };
  std::shared_ptr<State> state_;
};

// The calls an object answers later. sd-bus checks a reply against the method table of the
// object that took the call, so a reply sent after the object went reads freed memory: the
// object answers what is still pending with an error before it goes (AnswerAll, from its
// destructor, on the server thread like every handler).
class PendingReplies {
 public:
  template <class... T>
  ReplyOnce<T...> Keep(sdbus::Result<T...>&& result) {
    ReplyOnce<T...> reply(std::move(result));
    std::erase_if(replies_, [](const std::weak_ptr<PendingReply>& kept) {
      const auto pending = kept.lock();
      return !pending || pending->answered;
    });
    replies_.push_back(reply.Pending());
    return reply;
  }

  void AnswerAll(const sdbus::Error& error) {
    for (const auto& kept : replies_)
      if (const auto pending = kept.lock()) pending->Fail(error);
    replies_.clear();
  }

 private:
  std::vector<std::weak_ptr<PendingReply>> replies_;
};

}  // namespace zorvan::bus
