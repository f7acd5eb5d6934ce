// The order of zorvan-update's run over its targets, apart from the bus: which target may start
// (at most `jobs` running, at most `heldLimit` started and not yet told, so that the server's
// per-client limits hold for a file of any length), and which outcomes are ready to be told, in
// the order of the file, as each one's predecessors are done.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "client/outcome.h"

namespace zorvan_update {

class RunSchedule {
 public:
  RunSchedule(std::size_t targets, std::size_t jobs, std::size_t heldLimit);

  // The next target to start, or nothing while jobs run or heldLimit are held, or once every
  // target has started (or was finished unstarted).
  std::optional<std::size_t> NextToStart();
  // A started target has its outcome: it no longer runs. A second outcome is ignored.
  void Finish(std::size_t index, Outcome outcome);
  // Gives every target not yet started this outcome (a stopped run, a server gone).
  void FinishUnstarted(const Outcome& outcome);
  // The outcomes now ready to be told, in file order; they count as told and no longer held.
  std::vector<std::pair<std::size_t, Outcome>> TakeReady();

  bool Finished(std::size_t index) const { return outcomes_[index].has_value(); }
  bool AllTold() const { return told_ == outcomes_.size(); }
  std::size_t Told() const { return told_; }
  // The targets with an outcome, told or waiting for an earlier one.
  std::size_t Done() const { return done_; }
  std::size_t Running() const { return running_; }
  // The worst of the statuses told so far (exit_status::Worst).
  int Status() const { return status_; }

 private:
  std::vector<std::optional<Outcome>> outcomes_;
  std::vector<bool> started_;
  std::size_t jobs_;
  std::size_t heldLimit_;
  std::size_t next_ = 0;  // the first target not yet started
  std::size_t told_ = 0;  // the targets before this one are told
  std::size_t running_ = 0;
  std::size_t done_ = 0;
  int status_ = 0;
};

}  // namespace zorvan_update
