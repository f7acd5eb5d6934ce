#include "server/job/update_stages.h"

namespace zorvan {

bool IsFinal(Stage stage) {
  return stage == Stage::kAwaitingCommit || stage == Stage::kDone || stage == Stage::kFailed ||
         stage == Stage::kCancelled;
}

std::size_t HoldRegistry::JobsOf(const ClientId& client) const {
  const auto found = clientJobs_.find(client);
  return found == clientJobs_.end() ? 0 : found->second;
}

void JobHolds::HoldClientSlot(const ClientId& client) {
  ++registry_->clientJobs_[client];
  client_ = client;
}

void JobHolds::HoldTempName(const std::string& path) {
  registry_->tempNames_.insert(path);
  tempName_ = path;
}

bool JobHolds::HoldTarget(const std::string& target) {
  if (!target_.empty()) return true;
  if (!registry_->targets_.insert(target).second) return false;
  target_ = target;
  return true;
}

JobHolds::~JobHolds() {
  if (!target_.empty()) registry_->targets_.erase(target_);
  if (!tempName_.empty()) {
    if (auto found = registry_->tempNames_.find(tempName_); found != registry_->tempNames_.end()) {
      registry_->tempNames_.erase(found);
    }
  }
  if (client_) {
    if (auto jobs = registry_->clientJobs_.find(*client_);
        jobs != registry_->clientJobs_.end() && --jobs->second == 0) {
      registry_->clientJobs_.erase(jobs);
    }
  }
}

UpdateJob::~UpdateJob() = default;

void UpdateStages::Enter(UpdateJob& job, Stage stage) {
  const bool transferred = job.started;
  job.stage = stage;
  DownloadItem& item = *job.item;
  switch (stage) {
    case Stage::kTransferring: item.SetJob(DownloadItem::JobState::kRunning); break;
    case Stage::kAwaitingCommit: item.SetJob(DownloadItem::JobState::kFinished); break;
    case Stage::kRecording: item.SetJob(DownloadItem::JobState::kCommitted); break;
    case Stage::kFailed:
    case Stage::kCancelled:
      if (transferred) {
        item.SetJob(DownloadItem::JobState::kFailed);
      } else if (job.mode == CheckMode::kUpdate) {
        item.SetJob(DownloadItem::JobState::kNone);
      }
      break;
    case Stage::kDone:
      if (!transferred && job.mode == CheckMode::kUpdate) {
        item.SetJob(DownloadItem::JobState::kNone);
      }
      break;
    default: break;
  }
  if (IsFinal(stage)) host_.Forget(job.id);  // job is gone from here on
}

void UpdateStages::Answer(UpdateJob& job, const Result<update::CheckResult>& result) {
  if (job.answered) return;
  job.answered = true;
  // Whatever the check's end, the item tells it (Zorvan.Update1); an error fails the check too.
  if (job.writesItem) {
    job.item->SetReleaseFound(job.record->found);
    if (result) {
      job.item->SetCheckOutcome(result.value().Name(), result.value().detail,
                                result.value().heldBack);
    } else {
      job.item->SetCheckOutcome("failed", result.error().text);
    }
  }
  const std::vector<CheckDone> waiting = std::move(job.waiters);
  job.waiters.clear();
  if (job.done) job.done(result);
  for (const auto& done : waiting) done(result);
}

void UpdateStages::EndCheck(UpdateJob& job, Result<update::CheckResult> result) {
  if (!job.record->tempFile.empty())
    RemoveTempFile(job.record->tempFile);  // the check's empty file
  if (job.mode == CheckMode::kUpdate) job.item->SetLastJob(job.record);
  const bool failed = !result || result.value().verdict == update::CheckResult::Verdict::kFailed;
  Answer(job, result);
  Enter(job, failed ? Stage::kFailed : Stage::kDone);
}

void UpdateStages::FailTransfer(UpdateJob& job, JobOutcome outcome, const std::string& text,
                                bool removeFile) {
  job.item->SetOutcome(outcome);
  if (auto collection = host_.Route(job)) {
    const bool matched = collection->Take(job.item);
    collection->RaiseDownloadError(job.handle, text, matched ? job.record->request.localFile : "");
  }
  if (removeFile) RemoveTempFile(job.record->tempFile);
  Enter(job, outcome == JobOutcome::kCancelled ? Stage::kCancelled : Stage::kFailed);
}

}  // namespace zorvan
