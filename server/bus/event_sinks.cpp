#include "server/bus/event_sinks.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/bus_names.h"

namespace zorvan::bus {

namespace {

// Long enough for a busy client, short enough that a silent one delays its own job only a little.
constexpr auto kSinkTimeout = std::chrono::seconds(3);
// Counted in a row: two timeouts followed by a reply start again at zero, while a third timeout in
// a row drops the sink.
constexpr int kMaxSilences = 3;

// Answers the progress report once the last sink's call has come back: the round is shared by
// the calls' reply handlers and goes with the last of them, also when a proxy is destroyed with
// calls still out.
struct ProgressRound {
  explicit ProgressRound(EventSinks::CancelAnswer a) : answered(std::move(a)) {}
  // A copy would run the answer a second time from its own destructor.
  ProgressRound(const ProgressRound&) = delete;
  ProgressRound& operator=(const ProgressRound&) = delete;
  ~ProgressRound() {
    // An exception that left the destructor would end the process.
    try {
      answered(cancel);
    } catch (...) {
    }
  }
  EventSinks::CancelAnswer answered;
  bool cancel = false;
};

bool Named(const sdbus::Error& error, std::string_view suffix) {
  return error.getName() == "org.freedesktop.DBus.Error." + std::string(suffix);
}

}  // namespace

uint32_t EventSinks::Advise(uint64_t collection, const std::string& owner,
                            const sdbus::ObjectPath& path) {
  auto sink = std::make_shared<Sink>();
  sink->cookie = ++lastCookie_;
  sink->owner = owner;
  sink->proxy = sdbus::createProxy(connection_, owner, path);
  byCollection_[collection].push_back(sink);
  return sink->cookie;
}

bool EventSinks::Unadvise(uint64_t collection, const std::string& owner, uint32_t cookie) {
  auto found = byCollection_.find(collection);
  if (found == byCollection_.end()) return false;
  const auto before = found->second.size();
  // The owner must match as well, so a client's cookie removes nothing when another client
  // presents it.
  Retire(found->second, [&](const Sink& s) { return s.cookie == cookie && s.owner == owner; });
  return found->second.size() != before;
}

void EventSinks::DropCollection(uint64_t collection) {
  auto found = byCollection_.find(collection);
  if (found == byCollection_.end()) return;
  Retire(found->second, [](const Sink&) { return true; });
  byCollection_.erase(found);
}

void EventSinks::DropOwner(const std::string& owner) {
  for (auto& [collection, sinks] : byCollection_)
    Retire(sinks, [&](const Sink& s) { return s.owner == owner; });
}

void EventSinks::Retire(Sinks& sinks, const std::function<bool(const Sink&)>& which) {
  auto moved =
      std::stable_partition(sinks.begin(), sinks.end(), [&](const auto& s) { return !which(*s); });
  std::move(moved, sinks.end(), std::back_inserter(retired_));
  sinks.erase(moved, sinks.end());
}

void EventSinks::Drop(const std::shared_ptr<Sink>& sink) {
  for (auto& [collection, sinks] : byCollection_)
    Retire(sinks, [&](const Sink& s) { return &s == sink.get(); });
}

bool EventSinks::Failed(Sink& sink, const sdbus::Error& error) {
  // Gone, or no sink there: nothing more will reach it.
  for (const char* gone : {"ServiceUnknown", "NameHasNoOwner", "Disconnected", "UnknownObject",
                           "UnknownInterface", "UnknownMethod"})
    if (Named(error, gone)) return true;
  // A call from the server's own loop thread times out as Timeout, elsewhere as NoReply.
  if (Named(error, "Timeout") || Named(error, "NoReply")) return ++sink.silences >= kMaxSilences;
  sink.silences = 0;  // it answered, with an error of its own: no cancel
  return false;
}

template <class Send>
void EventSinks::ForEachSink(uint64_t collection, Send send) {
  auto found = byCollection_.find(collection);
  if (found == byCollection_.end()) return;
  const Sinks sinks = found->second;  // a failed send drops from the list
  for (const auto& sink : sinks) {
    // Weak, because the sink owns the proxy and the proxy keeps the handler: a shared pointer here
    // would keep the sink alive through its own call.
    std::weak_ptr<Sink> weak = sink;
    auto onReply = [this, weak](const sdbus::Error* error) {
      auto s = weak.lock();
      if (!s) return;
      --s->pending;
      if (!error)
        s->silences = 0;
      else if (Failed(*s, *error))
        Drop(s);
    };
    try {
      send(*sink->proxy, std::move(onReply));
      // Counted only once the send went through, since a send that throws gets no reply to count
      // it back.
      ++sink->pending;
    } catch (const sdbus::Error&) {
      Drop(sink);
    }
  }
}

void EventSinks::Progress(uint64_t collection, int32_t handle, int32_t percentage,
                          CancelAnswer answered) {
  auto round = std::make_shared<ProgressRound>(std::move(answered));
  ForEachSink(collection, [&](sdbus::IProxy& proxy, auto onReply) {
    proxy.callMethodAsync(kDownloadProgress)
        .onInterface(kEventInterface)
        .withTimeout(kSinkTimeout)
        .withArguments(handle, percentage, false)
        .uponReplyInvoke([round, onReply](const sdbus::Error* error, bool cancel) {
          onReply(error);
          if (!error && cancel) round->cancel = true;
        });
  });
}

void EventSinks::Done(uint64_t collection, int32_t handle, const std::string& localFile) {
  ForEachSink(collection, [&](sdbus::IProxy& proxy, auto onReply) {
    proxy.callMethodAsync(kDone)
        .onInterface(kEventInterface)
        .withTimeout(kSinkTimeout)
        .withArguments(handle, localFile)
        .uponReplyInvoke(std::move(onReply));
  });
}

void EventSinks::Error(uint64_t collection, int32_t handle, const std::string& message,
                       const std::string& localFile) {
  ForEachSink(collection, [&](sdbus::IProxy& proxy, auto onReply) {
    proxy.callMethodAsync(kDownloadError)
        .onInterface(kEventInterface)
        .withTimeout(kSinkTimeout)
        .withArguments(handle, message, localFile)
        .uponReplyInvoke(std::move(onReply));
  });
}

void EventSinks::Sweep() {
  std::erase_if(retired_, [](const auto& s) { return s->pending == 0; });
  std::erase_if(byCollection_, [](const auto& entry) { return entry.second.empty(); });
}

bool EventSinks::Quiet() const {
  auto out = [](const Sinks& sinks) {
    return std::any_of(sinks.begin(), sinks.end(), [](const auto& s) { return s->pending > 0; });
  };
  // Dropped sinks count too, as their calls may still be out.
  if (out(retired_)) return false;
  return std::none_of(byCollection_.begin(), byCollection_.end(),
                      [&](const auto& entry) { return out(entry.second); });
}

}  // namespace zorvan::bus
