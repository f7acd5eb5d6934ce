/*
 * Sets up and tears down the server, cancels jobs and limits how many live items a client may
 * have. Create connects the library's callbacks to the new object, and the destructor undoes that
 * before it closes the loop. Cancelling only sets flags and cancel words: the jobs stay in jobs_
 * here. Items made alone or through a collection pass the same AdmitItem.
 */
#include "server/update_server.h"

#include <algorithm>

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

void UpdateServer::CancelAllJobs() {
  cancelAll_ = true;
  stopFetches_->store(true);
  CancelPacedReports();
  for (auto& [handle, job] : jobs_) {
    if (job.stopChecks) job.stopChecks->store(true);
    CancelWord(*job.record);
  }
}

void UpdateServer::CancelJobOf(const DownloadItem& item) {
  for (auto& [handle, job] : jobs_) {
    // Matched by the item's address, so another item with an equal handle is left alone.
    if (job.item.get() != &item) continue;
    job.cancelled = true;
    // The options export reads the word at every block, also while nothing arrives.
    CancelWord(*job.record);
    if (job.stopChecks) job.stopChecks->store(true);
    CancelPacedReport(handle);
  }
}

std::shared_ptr<DownloadCollection> UpdateServer::CreateCollection(const ClientId& client) {
  auto collection = std::make_shared<DownloadCollection>();
  // The collection keeps a plain pointer to this server: nothing may be added to it once the
  // server is gone.
  collection->SetAdmission(
      [this, client](const std::shared_ptr<DownloadItem>& item) { return AdmitItem(client, item); });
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

void UpdateServer::ReleaseTempFile(const std::string& path) {
  // Erasing by iterator drops one entry of the multiset; erasing by path would drop every equal
  // reservation.
  if (auto found = reservedTempFiles_.find(path); found != reservedTempFiles_.end()) {
    reservedTempFiles_.erase(found);
  }
}

}  // namespace zorvan
