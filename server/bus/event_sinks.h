// Connection points: the sinks that clients advise on their collections, and the calls that carry
// each event to them. Every call is asynchronous with a bounded timeout, so a silent or departed
// sink costs its own job one timeout at most and never holds the server's thread. A progress
// report is answered once every sink of the collection has answered, timed out or gone; any
// sink answering true cancels.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvan::bus {

class EventSinks {
 public:
  using CancelAnswer = std::function<void(bool cancel)>;

  explicit EventSinks(sdbus::IConnection& connection) : connection_(connection) {}
  EventSinks(const EventSinks&) = delete;
  EventSinks& operator=(const EventSinks&) = delete;

  // The sink is the object at path on the owner's own connection; the server calls no one else.
  uint32_t Advise(uint64_t collection, const std::string& owner, const sdbus::ObjectPath& path);
  // False when the cookie names no sink of that owner on the collection.
  bool Unadvise(uint64_t collection, const std::string& owner, uint32_t cookie);
  void DropCollection(uint64_t collection);
  void DropOwner(const std::string& owner);

  // answered runs exactly once, on the server's thread: at once when the collection has no sink.
  void Progress(uint64_t collection, int32_t handle, int32_t percentage, CancelAnswer answered);
  void Done(uint64_t collection, int32_t handle, const std::string& localFile);
  void Error(uint64_t collection, int32_t handle, const std::string& message,
             const std::string& localFile);

  // Destroys dropped sinks whose calls have all come back. Call it outside every bus callback:
  // a proxy must not go inside its own reply handler.
  void Sweep();
  // No call is out.
  bool Quiet() const;

 private:
  struct Sink {
    uint32_t cookie = 0;
    std::string owner;
    std::unique_ptr<sdbus::IProxy> proxy;
    int pending = 0;   // calls out, counted by us: the proxy must outlive each of them
    int silences = 0;  // timeouts in a row
  };
  using Sinks = std::vector<std::shared_ptr<Sink>>;

  // Sends one event to every sink of the collection; onReply sees each answer's message.
  template <class Send>
  void ForEachSink(uint64_t collection, Send send);
  // Counts a failed or missing answer; true when the sink is to be dropped.
  static bool Failed(Sink& sink, const sdbus::Error& error);
  void Drop(const std::shared_ptr<Sink>& sink);
  void Retire(Sinks& sinks, const std::function<bool(const Sink&)>& which);

  sdbus::IConnection& connection_;
  std::unordered_map<uint64_t, Sinks> byCollection_;
  Sinks retired_;
  uint32_t lastCookie_ = 0;
};

}  // namespace zorvan::bus
