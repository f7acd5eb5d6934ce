/*
 * Walks one array of outcomes with two cursors: next_ hands out targets to start, told_ releases
 * outcomes in file order. A target may finish early, but its outcome waits in the array until all
 * before it are done. Only TakeReady moves told_, so a caller that stops taking outcomes also
 * stops new starts.
 */
#include "client/run_schedule.h"

#include <algorithm>

#include "client/exit_status.h"

namespace zorvan_update {

RunSchedule::RunSchedule(std::size_t targets, std::size_t jobs, std::size_t heldLimit)
    : outcomes_(targets),
      started_(targets),
      jobs_(std::max<std::size_t>(jobs, 1)),
      heldLimit_(std::max(heldLimit, jobs_)),
      status_(exit_status::kSuccess) {}

std::optional<std::size_t> RunSchedule::NextToStart() {
  while (next_ < outcomes_.size() && outcomes_[next_]) ++next_;  // finished unstarted
  // With heldLimit_ 4 and target 0 still running, targets 1 to 3 may finish, yet 4 - 0 >= 4 starts
  // nothing more. The skip above keeps next_ at or past told_, so the unsigned difference cannot
  // wrap.
  if (next_ == outcomes_.size() || running_ >= jobs_ || next_ - told_ >= heldLimit_)
    return std::nullopt;
  started_[next_] = true;
  ++running_;
  return next_++;
}

void RunSchedule::Finish(std::size_t index, Outcome outcome) {
  if (outcomes_[index]) return;
  outcomes_[index] = std::move(outcome);
  ++done_;
  // A target finished unstarted never took a job, so it gives none back.
  if (started_[index]) --running_;
}

void RunSchedule::FinishUnstarted(const Outcome& outcome) {
  for (std::size_t i = next_; i < outcomes_.size(); ++i)
    if (!started_[i] && !outcomes_[i]) {
      outcomes_[i] = outcome;
      ++done_;
    }
  next_ = outcomes_.size();
}

std::vector<std::pair<std::size_t, Outcome>> RunSchedule::TakeReady() {
  std::vector<std::pair<std::size_t, Outcome>> ready;
  for (; told_ < outcomes_.size() && outcomes_[told_]; ++told_) {
    status_ = exit_status::Worst(status_, ExitStatusOf(*outcomes_[told_]));
    ready.emplace_back(told_, *outcomes_[told_]);
  }
  return ready;
}

}  // namespace zorvan_update
