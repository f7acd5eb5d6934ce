// The update of one target through the server, as a chain of calls that do not wait (so that
// several targets share one connection): Add to the run's collection, the item's checks, Check
// or UpdateExecutable, the download's end (told by the run's sink), then the item's
// Zorvan.Update1 properties in one GetAll. Every step runs on the connection's event thread.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/outcome.h"
#include "client/request.h"
#include "client/rollback.h"

namespace zorvan_update {

// A failure of the target; serviceFault when the bus or the server failed, not the target.
Outcome Failure(std::string detail, bool serviceFault = false);

class TargetUpdate;

// What an update needs from its run; the run outlives every reply (a reply for a target the
// run no longer has is dropped).
class TargetRun {
 public:
  virtual ~TargetRun() = default;
  // Held through each reply: the run's state is shared with its main thread.
  virtual std::unique_lock<std::recursive_mutex> Hold() = 0;
  virtual sdbus::IConnection& Connection() = 0;
  virtual sdbus::IProxy& Collection() = 0;
  virtual bool CheckOnly() const = 0;
  virtual bool CancelRequested() const = 0;
  virtual bool ServerLeft() const = 0;
  // The target of a reply, or nullptr once it is done.
  virtual TargetUpdate* Find(std::size_t index) = 0;
  // The download of the target has this job handle: its events are routed to it.
  virtual void Downloading(std::size_t index, int32_t handle) = 0;
  virtual void Finished(std::size_t index, Outcome outcome) = 0;

  // Whether targets start with the collection's AddAndUpdate: until the server answers that it
  // does not know it (an older server), then by the chain of calls.
  bool KnowsAddAndUpdate() const { return knowsAddAndUpdate_; }
  void ForgetAddAndUpdate() { knowsAddAndUpdate_ = false; }

 private:
  bool knowsAddAndUpdate_ = true;
};

class TargetUpdate final : public BadReleaseMarks {
 public:
  TargetUpdate(TargetRun& run, std::size_t index, const Request& request);
  TargetUpdate(const TargetUpdate&) = delete;
  TargetUpdate& operator=(const TargetUpdate&) = delete;

  void Start();
  // The download's Done (done) or DownloadError, with the local file or the error text.
  void Ended(bool done, const std::string& text);
  void Transferred(int64_t received) { received_ = static_cast<std::uint64_t>(received); }
  // Asks the server to cancel the item's download (Zorvan.Update1.Cancel), not waiting.
  void CancelDownload();

  std::uint64_t Received() const { return received_; }
  // The item's path, empty until Add has answered.
  const sdbus::ObjectPath& Item() const { return item_; }
  // BadReleaseMarks: the server marks the release its item last installed (Zorvan.Update1.MarkBad),
  // on the calling thread, waiting for the answer.
  void MarkBad(const std::string& target, const std::string& release) override;
  // The item marks the plain file by its sha256 (Zorvan.Update1.MarkRefused), with the reply's
  // validators of its download.
  void MarkRefused(const std::string& target, const std::string& sha256) override;

  // The key the item has in the collection, for Remove.
  const std::string& Key() const { return key_; }

 private:
  // Replies come through the run by index, so that one for a target already done is dropped.
  // The handler of a reply: under the run's lock, for this target while the run still has it;
  // an error fails it, else step(target, results...) goes on.
  template <typename... Results, typename Step>
  auto OnReply(Step step);
  template <typename... Results>
  auto Reply(void (TargetUpdate::*step)(Results...));
  void AddAndUpdate();
  void Added(sdbus::ObjectPath item);
  // The Zorvan.Update1 properties the request sets on its item, in the order they are set.
  std::vector<std::pair<const char*, sdbus::Variant>> WantedProperties() const;
  void SetProperties(std::size_t from);
  // --allow's lift, then the target's first call.
  void AllowRelease();
  void Begin();
  void SetProperty(const char* property, sdbus::Variant value,
                   std::function<void(TargetUpdate&)> next);
  void Run();
  void Checked(std::string result);
  void Launched(int32_t handle);
  using Properties = std::map<std::string, sdbus::Variant>;
  // Reads the item's Zorvan.Update1 properties, makes the outcome from them, then finishes.
  void Conclude(std::function<Outcome(const Properties&)> outcomeOf);
  // Makes the outcome from the item's properties, then finishes.
  void Finish(const std::function<Outcome(const Properties&)>& outcomeOf,
              const Properties& properties);
  void Fail(const sdbus::Error& error);

  TargetRun& run_;
  const std::size_t index_;
  const Request& request_;
  const std::string key_;
  sdbus::ObjectPath item_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::uint64_t received_ = 0;
  bool downloadEnded_ = false;  // the outcome is the download's, not the check's
  bool newFile_ = false;        // no target existed when the update began
};

}  // namespace zorvan_update
