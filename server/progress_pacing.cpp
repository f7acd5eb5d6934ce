#include "server/progress_pacing.h"

namespace zorvan {

ProgressPacing::PaceDecision ProgressPacing::Report(int32_t handle, int64_t total, int64_t received,
                                                    int32_t percentage) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  const auto [entry, first] = jobs_.try_emplace(handle);
  PacedJob& job = entry->second;
  // Within a job the count only grows, except for the empty block that ends the stream.
  if (!first && received == job.received) {
    jobs_.erase(entry);
    return {true, false};
  }
  const bool complete = total > 0 && received >= total;
  job.received = received;
  const auto bound = bounds_.find(handle);
  const bool pastBound = bound != bounds_.end() && received >= bound->second;
  // Without a length the percentage stays 0, so the count itself is the progress.
  const bool changed = total > 0 ? percentage != job.percentage : received != job.raisedReceived;
  if (first || complete || pastBound || (changed && now - job.raisedAt >= kInterval)) {
    job.percentage = percentage;
    job.raisedReceived = received;
    job.raisedAt = now;
    return {true, false};
  }
  return {false, job.cancel || job.cancelled};
}

bool ProgressPacing::Answered(int32_t handle, bool cancel) {
  std::lock_guard lock(mutex_);
  const auto job = jobs_.find(handle);
  // The final report's entry was erased before its answer came, so that answer passes straight
  // through.
  if (job == jobs_.end()) return cancel;
  job->second.cancel = cancel;
  return cancel || job->second.cancelled;
}

void ProgressPacing::CancelAll() {
  std::lock_guard lock(mutex_);
  for (auto& [handle, job] : jobs_) job.cancel = true;
}

void ProgressPacing::Cancel(int32_t handle) {
  std::lock_guard lock(mutex_);
  if (auto job = jobs_.find(handle); job != jobs_.end()) job->second.cancelled = true;
}

void ProgressPacing::Bound(int32_t handle, int64_t bytes) {
  std::lock_guard lock(mutex_);
  bounds_[handle] = bytes;
}

void ProgressPacing::Unbound(int32_t handle) {
  std::lock_guard lock(mutex_);
  bounds_.erase(handle);
}

void ProgressPacing::End(int32_t handle) {
  std::lock_guard lock(mutex_);
  jobs_.erase(handle);
}

void ProgressPacing::Restart(Now now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
  // Times taken from the old clock cannot be compared with the new one's.
  jobs_.clear();
  bounds_.clear();
}

}  // namespace zorvan
