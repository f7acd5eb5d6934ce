#include "server/job/own_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/unique_fd.h"
#include "server/blocking_work.h"
#include "server/job/update_stages.h"
#include "server/quenlo/range_fetch.h"
#include "server/quenlo/text_fetch.h"

namespace zorvan {

TransferFetch::TransferFetch(const JobRecord& record, JobCalls& calls,
                             decltype(&QuenloDownloadAsync) download, const std::string& originUrl)
    : record_(record), calls_(calls) {
  delta::QuenloFetchSettings settings;
  settings.downloadAsync = download;
  if (binding::SameOrigin(originUrl, record.request.url)) {
    settings.user = record.request.user;
    settings.password = record.request.password;
  }
  settings.proxy = record.options.proxy;
  settings.noProxy = record.options.noProxy;
  settings.caFile = record.options.caFile;
  settings.cancel = record.cancelWord.get();
  settings.onBlock = [this] { return Report(0); };
  settings_ = settings;
  fetch_ = delta::QuenloUrlFetch(std::move(settings));
}

bool TransferFetch::Report(uint64_t more) {
  std::lock_guard lock(mutex_);
  fetched_ += more;
  const auto size = static_cast<uint64_t>(record_.remoteSize);
  const bool cancel =
      calls_.Progress(record_.remoteSize, static_cast<int64_t>(std::min(fetched_, size - 1)));
  if (cancel) std::atomic_ref<int32_t>(*record_.cancelWord).store(1);
  return cancel;
}

delta::UrlFetchFunction TransferFetch::Function() {
  return [this](const std::string& url, const std::string& range, uint64_t maxBytes) {
    auto reply = fetch_(url, range, maxBytes);
    if (reply && !range.empty()) Report(reply.value().body.size());
    return reply;
  };
}

delta::Result<delta::RangeReply> TransferFetch::WholeToFile(const std::string& url,
                                                            const std::string& localFile,
                                                            uint64_t maxBytes) {
  auto reply = delta::QuenloFetchToFile(settings_, url, localFile, maxBytes);
  if (reply && reply.value().status >= 200 && reply.value().status <= 299) {
    struct stat status {};
    if (::stat(localFile.c_str(), &status) == 0) Report(static_cast<uint64_t>(status.st_size));
  }
  return reply;
}

SignedBody::SignedBody(SignedBody&& other) noexcept
    : path_(std::exchange(other.path_, {})), mapping_(std::move(other.mapping_)) {}

SignedBody::~SignedBody() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string_view SignedBody::Bytes() const {
  const auto bytes = mapping_.Bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

verify::Outcome<SignedBody> SignedBody::Fetch(TransferFetch& fetch, const std::string& tempFile,
                                              const std::string& url, uint64_t size,
                                              const verify::Sha256Digest& sha256,
                                              const std::string& what,
                                              const std::string& mismatch) {
  const auto because = [&](const std::string& why) {
    return verify::Failure{what.empty() ? why : what + ": " + why};
  };
  SignedBody body;
  std::string path = tempFile + ".body-XXXXXX";
  if (const base::UniqueFd made(::mkostemp(path.data(), O_CLOEXEC)); !made)
    return because("no room for it beside the temporary file");
  body.path_ = std::move(path);
  auto reply = fetch.WholeToFile(url, body.path_, size);
  if (!reply) return because(reply.error().reason);
  if (reply.value().status != 200) return because("HTTP " + std::to_string(reply.value().status));
  const base::UniqueFd file = base::OpenFile(body.path_, O_RDONLY | O_NOFOLLOW);
  struct stat status {};
  if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != size)
    return verify::Failure{mismatch};
  auto mapping = patch::FileMapping::ForReading(file.Get());
  if (!mapping) return because(mapping.error().reason);
  body.mapping_ = std::move(mapping).value();
  if (verify::BytesSha256(body.Bytes()).bytes != sha256.bytes) return verify::Failure{mismatch};
  return body;
}

base::UniqueFd EmptiedTempFile(const JobRecord& record) {
  base::UniqueFd output = base::OpenFile(record.tempFile, O_RDWR | O_NOFOLLOW);
  if (output && ::ftruncate(output.Get(), 0) != 0) output.Reset();
  return output;
}

std::string CheckedAgainstRelease(const JobRecord& record, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size != record.remoteSize)
    return "the result is not of the release's size";
  auto digest = verify::FileSha256(record.tempFile);
  if (!digest) return "the result cannot be read back: " + digest.error().reason;
  if (!record.sha256 || digest.value().bytes != record.sha256->bytes)
    return "the result's sha256 is not the release's";
  return "";
}

std::string NoteGoingOn(const std::string& note, const std::string& next) {
  constexpr std::string_view kWhole = "downloading the whole file";
  if (!std::string_view(note).ends_with(kWhole)) return note;
  return note.substr(0, note.size() - kWhole.size()) + next;
}

int32_t NewOwnHandle();

void UpdateStages::RunOwnTransfer(UpdateJob& job, OwnWork work) {
  if (job.handle < 0) job.handle = NewOwnHandle();
  job.bound = job.record->remoteSize + 1;  // a manifest's size is always known
  auto download = host_.Library().OptionsDownloadAsync().value();
  auto run = [this, id = job.id, handle = job.handle, bound = job.bound,
              record = std::shared_ptr<const JobRecord>(job.record), download,
              work = std::move(work)] {
    JobCalls calls(id, handle, bound);
    calls.Started(handle);
    const OwnAttempt attempt = work(*record, calls, download);
    const auto cancelled = [&] {
      return std::atomic_ref<int32_t>(*record->cancelWord).load() != 0;
    };
    // A cancelled job leaves no temporary file, as a library job does not.
    if (cancelled() || (attempt.totals && calls.Progress(record->remoteSize, record->remoteSize))) {
      RemoveTempFile(record->tempFile);
      return calls.FailedWith("Transfer cancelled");
    }
    if (attempt.totals) {
      host_.PostToJob(id,
                      [totals = *attempt.totals](UpdateJob& done) { done.chunkTotals = totals; });
      return calls.Finished(nullptr, 0);
    }
    // What a failed attempt wrote goes: the next path writes the file afresh.
    if (const base::UniqueFd output = base::OpenFile(record->tempFile, O_WRONLY | O_NOFOLLOW);
        output && ::ftruncate(output.Get(), 0) != 0) {
    }
    host_.PostToJob(id, [this, note = attempt.note](UpdateJob& fallen) {
      TransferFrom(fallen, fallen.kind, note);
    });
  };
  if (!RunBlocking(std::move(run))) EndCheck(job, MakeError(kOutOfMemory));
}

}  // namespace zorvan
