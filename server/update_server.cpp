#include "server/update_server.h"

#include <algorithm>

#include "server/job/stage_recording.h"

namespace zorvan {

Result<std::unique_ptr<UpdateServer>> UpdateServer::Create(ServerOptions options) {
  auto loop = EventLoop::Create();
  if (!loop) return loop.error();
  // Taken out first, because options moves into the constructor on the next line.
  auto clock = std::move(options.progressClock);
  std::unique_ptr<UpdateServer> server(new UpdateServer(loop.value(), std::move(options)));
  ReportTo(*server, server->library_, server->loop_, std::move(clock));
  return server;
}

UpdateServer::UpdateServer(std::shared_ptr<EventLoop> loop, ServerOptions options)
    : loop_(std::move(loop)), library_(std::move(options.libraryName)) {}

UpdateServer::~UpdateServer() {
  stopFetches_->store(true);
  StopReportingTo(*this);
  loop_->Close();
}

void UpdateServer::CheckForUpdate(const std::shared_ptr<DownloadItem>& item, const ClientId& client,
                                  UpdateRequest given, CheckDone done, CheckMode mode) {
  UpdateJob* running = JobOf(*item);
  if (mode == CheckMode::kUpdate && running) {
    // The item's job (or check) owns it until it ends: a second call starts nothing.
    if (running->started) {
      return done(update::CheckResult{update::CheckResult::Verdict::kUpdate, running->handle, ""});
    }
    return running->waiters.push_back(std::move(done));
  }
  const JobId id = nextJob_++;
  auto job = std::make_unique<UpdateJob>(id, holds_);
  job->mode = mode;
  job->item = item;
  job->client = client;
  job->keepAlive = RegisteredFor(client);
  job->writesItem = running == nullptr;
  *job->record = item->RecordFor(std::move(given));
  job->done = std::move(done);
  UpdateJob& added = *jobs_.emplace(id, std::move(job)).first->second;
  stages_.Check(added);
}

std::string UpdateServer::Admit(UpdateJob& job) {
  if (holds_.TargetBusy(job.target)) return "another download of this file is running";
  if (holds_.JobsOf(job.client) >= kMaxJobsPerClient) {
    return "too many downloads running for this client (" + std::to_string(kMaxJobsPerClient) + ")";
  }
  job.holds.HoldClientSlot(job.client);
  return "";
}

Status UpdateServer::MarkBad(const DownloadItem& item) const { return MarkReleaseBad(item); }

std::size_t UpdateServer::RunningJobs() const {
  return static_cast<std::size_t>(std::count_if(
      jobs_.begin(), jobs_.end(), [](const auto& entry) { return entry.second->started; }));
}

UpdateJob* UpdateServer::Find(JobId id) {
  const auto found = jobs_.find(id);
  return found == jobs_.end() ? nullptr : found->second.get();
}

UpdateJob* UpdateServer::JobOf(const DownloadItem& item) {
  for (auto& [id, job] : jobs_) {
    if (job->item.get() == &item && job->mode == CheckMode::kUpdate) return job.get();
  }
  return nullptr;
}

bool UpdateServer::PostToJob(JobId id, std::function<void(UpdateJob&)> then) {
  try {
    // The task runs only while the loop is open, and the server closes it before it goes.
    return loop_->Post([this, id, then = std::move(then)] {
      if (UpdateJob* job = Find(id)) then(*job);
    });
  } catch (const std::bad_alloc&) {  // the job's worker goes on with nobody to hear it
    return false;
  }
}

void UpdateServer::RunForJob(JobId id, const std::function<void(UpdateJob&)>& then) {
  if (UpdateJob* job = Find(id)) then(*job);
}

std::shared_ptr<DownloadCollection> UpdateServer::RegisteredFor(const ClientId& client) const {
  const auto found = latestCollections_.find(client);
  return found == latestCollections_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<DownloadCollection> UpdateServer::Route(const UpdateJob& job) const {
  return RegisteredFor(job.client);
}

void UpdateServer::Forget(JobId id) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  std::unique_ptr<UpdateJob> gone = std::move(found->second);
  jobs_.erase(found);
  if (gone->handle >= 0) UnboundPacedReports(gone->handle);
  const ClientId client = gone->client;
  gone.reset();  // its holds go, and its hold on a collection nobody else may have
  if (auto registered = latestCollections_.find(client);
      registered != latestCollections_.end() && registered->second.expired()) {
    latestCollections_.erase(registered);
  }
  if (!Busy() && idleHandler_) idleHandler_();
}

void UpdateServer::CancelAllJobs() {
  cancelAll_ = true;
  stopFetches_->store(true);
  CancelPacedReports();
  for (auto& [id, job] : jobs_) {
    job->stopChecks->store(true);
    CancelWord(*job->record);
  }
}

void UpdateServer::CancelJobOf(const DownloadItem& item) {
  UpdateJob* job = JobOf(item);
  if (!job || !job->started) return;
  stages_.KeepOnCancel(*job);
  job->cancelRequested = true;
  // The options export reads the word at every block, also while nothing arrives.
  CancelWord(*job->record);
  job->stopChecks->store(true);
  CancelPacedReport(job->handle);
}

JobReports::WorkerWork UpdateServer::ReportDone(JobId id) {
  UpdateJob* job = Find(id);
  return job ? stages_.Verify(*job) : WorkerWork{};
}

void UpdateServer::ReportError(JobId id, const std::string& message) {
  if (UpdateJob* job = Find(id)) stages_.TransferError(*job, message);
}

void UpdateServer::ReportProgress(JobId id, ProgressReport report,
                                  std::function<void(bool cancel)> answer) {
  UpdateJob* job = Find(id);
  if (!job) return answer(cancelAll_);
  stages_.TransferProgress(*job, report, std::move(answer));
}

void UpdateServer::ReportReply(JobId id, ReplyFacts reply) {
  if (UpdateJob* job = Find(id)) stages_.TransferReply(*job, std::move(reply));
}

void UpdateServer::ReportDigests(JobId id, verify::WrittenDigests digests) {
  if (UpdateJob* job = Find(id)) job->written = std::move(digests);
}

void UpdateServer::ReportLine(JobId id, const std::string& line) {
  UpdateJob* job = Find(id);
  if (!job) return;
  if (!job->started) return job->earlyLines.push_back(line);
  if (auto collection = Route(*job)) collection->RaiseRequestLine(*job->item, job->handle, line);
}

void UpdateServer::ReportStarted(JobId id, int32_t handle) {
  if (UpdateJob* job = Find(id)) stages_.TransferStarted(*job, handle);
}

std::shared_ptr<DownloadCollection> UpdateServer::CreateCollection(const ClientId& client) {
  auto collection = std::make_shared<DownloadCollection>();
  collection->SetAdmission([this, client](const std::shared_ptr<DownloadItem>& item) {
    return AdmitItem(client, item);
  });
  latestCollections_[client] = collection;
  return collection;
}

Result<std::shared_ptr<DownloadItem>> UpdateServer::CreateItem(const ClientId& client) {
  auto item = std::make_shared<DownloadItem>();
  // A refused item has no other owner and goes on return.
  if (const Status admitted = AdmitItem(client, item); !admitted) return admitted.error();
  return item;
}

Status UpdateServer::AdmitItem(const ClientId& client, const std::shared_ptr<DownloadItem>& item) {
  // Items go with their collection and their bus objects; a client's count is of those alive.
  auto& items = clientItems_[client];
  // Expired entries go before the count, so released items free their places; with 1024 alive the
  // next is refused.
  std::erase_if(items, [](const std::weak_ptr<DownloadItem>& held) { return held.expired(); });
  if (items.size() >= kMaxItemsPerClient) {
    return MakeError(kLimit,
                     "too many items for one client (" + std::to_string(kMaxItemsPerClient) + ")");
  }
  items.push_back(item);
  return {};
}

void UpdateServer::ForgetClient(const ClientId& client) { clientItems_.erase(client); }

}  // namespace zorvan
