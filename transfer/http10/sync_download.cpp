#include "transfer/http10/sync_download.h"

#include <new>

#include "transfer/common/log_error.h"
#include "transfer/http10/transfer.h"

namespace quenlo {
namespace {

// Reports nothing: the outcome is the result number, failures also a discarded log line.
class SyncHooks final : public TransferHooks {
 public:
  explicit SyncHooks(LogLine log) : log_(log) {}
  int32_t Result() const { return result_; }

  void ConnectFailed(int32_t, std::string_view) override { result_ = kConnectFailed; }
  void DeleteFailed(ErrorNumber number) override { Fail(number); }
  // The open error's own number is dropped for kOpenFailed, and nothing is logged.
  void OpenFailed(ErrorNumber) override { result_ = kOpenFailed; }
  // A length of 0, as at the end of the stream, does not count as body; returning true lets the
  // transfer run on.
  bool Portion(const TransferProgress&, size_t length) override {
    writtenAny_ = writtenAny_ || length > 0;
    return true;
  }
  void Failed(int32_t number, std::string_view, const TransferProgress&) override { Fail(number); }
  void Finished(TransferProgress&) override { result_ = writtenAny_ ? kOk : kNoBody; }

 private:
  void Fail(int32_t number) {
    LogError(log_, "Error: ", number);
    result_ = number;
  }

  LogLine log_;
  int32_t result_ = kConnectFailed;
  bool writtenAny_ = false;  // not the 32-bit count, which is 0 again after 4 GiB
};

}  // namespace

int32_t DownloadToFile(std::string host, std::string path, std::string localFile, std::string user,
                       std::string password, LogLine log) {
  TransferRequest request{.host = std::move(host),
                          .path = std::move(path),
                          .localFile = std::move(localFile),
                          .user = std::move(user),
                          .password = std::move(password)};
  SyncHooks hooks(log);
  RunTransfer(request, hooks);
  return hooks.Result();
}

int32_t HttpDownload(std::string_view url, std::string_view localFile, std::string_view user,
                     std::string_view password, LogLine log) {
  try {
    TransferRequest target;
    // A refused URL and an unknown host share this number; returning here leaves an existing local
    // file untouched.
    if (PrepareHttpRequest(url, target) != UrlCheck::kReady) return kHostNotResolved;
    return DownloadToFile(std::move(target.host), std::move(target.path), std::string(localFile),
                          std::string(user), std::string(password), log);
  } catch (const std::bad_alloc&) {
    // Covers the string copies made above too, so running out of memory becomes a result number.
    return kOutOfMemory;
  }
}

}  // namespace quenlo
