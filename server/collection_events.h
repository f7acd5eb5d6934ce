// The events of a DownloadCollection (the bus interface Zorvan.__clsDownloads), delivered
// in-process. The bus hosting implements this once per collection object and fans each event out
// to its signals and to the advised sinks of its clients. Every call comes on the server thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zorvan {

class CollectionEvents {
 public:
  virtual ~CollectionEvents() = default;

  // A job ended and its items were committed; localFile is the LocalPath of the last matching
  // item, "" when none matched.
  virtual void Done(int32_t handle, const std::string& localFile) = 0;

  // A job failed (or was cancelled, or its download was rejected); the items are gone.
  virtual void DownloadError(int32_t handle, const std::string& message,
                             const std::string& localFile) = 0;

  // Progress of a job. The sink calls answer exactly once, at once or later (any thread), with
  // true to cancel the job. An answer function dropped without being called answers false, so a
  // lost reply never holds the job.
  virtual void DownloadProgress(int32_t handle, int32_t percentage,
                                std::function<void(bool cancel)> answer) = 0;

  // The byte counts of the same progress report (total 0 when unknown), raised with each
  // DownloadProgress.
  virtual void Transferred(int32_t handle, int64_t received, int64_t total) = 0;

  // A request or status line of an item's check (handle 0) or job, as the library tells it
  // (never a credential), with the item's key in the collection ("" for none). Nothing by
  // default.
  virtual void RequestLine(int32_t /*handle*/, const std::string& /*line*/,
                           const std::string& /*key*/) {}
};

}  // namespace zorvan
