#include "engine/sync_download.h"

#include <new>

#include "engine/http_format.h"
#include "engine/net.h"
#include "engine/transfer.h"
#include "frame/log_error.h"

namespace quenlo {
namespace {

// Reports nothing: the outcome is the result number, failures also a discarded log line.
class SyncPolicy final : public TransferPolicy {
 public:
  int32_t result() const { return result_; }

  void ConnectFailed() override { result_ = kConnectFailed; }
  void DeleteFailed(ErrorNumber number) override { Fail(number); }
  void OpenFailed(ErrorNumber) override { result_ = kOpenFailed; }
  bool Portion(const TransferProgress&, size_t length) override {
    written_any_ = written_any_ || length > 0;
    return true;
  }
  void Failed(ErrorNumber number, const TransferProgress&) override { Fail(number); }
  void Finished(TransferProgress&) override { result_ = written_any_ ? kDownloaded : kNoBody; }

 private:
  void Fail(ErrorNumber number) {
    LogError("Error: ", number);
    result_ = number;
  }

  int32_t result_ = kConnectFailed;
  bool written_any_ = false;  // not the 32-bit count, which is 0 again after 4 GiB
};

}  // namespace

int32_t GetWxSync(std::string host, std::string path, std::string local_file, std::string user,
                  std::string password) {
  TransferRequest request{std::move(host), std::move(path), std::move(local_file), std::move(user),
                          std::move(password), false};
  SyncPolicy policy;
  RunTransfer(request, policy);
  return policy.result();
}

int32_t HttpDownload(std::string_view url, std::string_view local_file, std::string_view user,
                     std::string_view password) {
  try {
    UrlParts parts = SplitUrl(url);
    // The lookup is only a check: the connection resolves the name again.
    if (!HostResolves(parts.host)) return kHostNotResolved;
    return GetWxSync(std::move(parts.host), std::move(parts.path), std::string(local_file),
                     std::string(user), std::string(password));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace quenlo
