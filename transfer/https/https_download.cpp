/*
 * Runs one transfer on the calling thread and reduces its ending to a number: RunHttpsTransfer
 * calls the hooks, the ending hook stores its result, and the caller reads it afterwards.
 */
#include "transfer/https/https_download.h"

#include <new>
#include <string>

#include "transfer/https/https_transfer.h"

namespace quenlo {
namespace {

// The outcome is the result number; a failure is also a log line.
class HttpsSyncHooks final : public TransferHooks {
 public:
  explicit HttpsSyncHooks(LogLine log) : log_(log) {}
  int32_t Result() const { return result_; }

  void ConnectFailed(int32_t number, std::string_view) override { Fail(number); }
  void DeleteFailed(ErrorNumber number) override { Fail(number); }
  // The cause is dropped: whatever number the open failed with, log and caller get 103.
  void OpenFailed(ErrorNumber) override { Fail(kOpenFailed); }
  // False would stop the transfer early yet still end in Finished, so a partial file would count
  // as success.
  bool Portion(const TransferProgress&, size_t) override { return true; }
  void Failed(int32_t number, std::string_view, const TransferProgress&) override { Fail(number); }
  void Finished(TransferProgress&) override { result_ = kOk; }

 private:
  void Fail(int32_t number) {
    LogError(log_, "Error: ", number);
    result_ = number;
  }

  LogLine log_;
  int32_t result_ = kConnectFailed;
};

}  // namespace

int32_t HttpsDownload(std::string_view url, std::string_view localFile, std::string_view user,
                      std::string_view password, LogLine log) {
  // RunHttpsTransfer does not throw; the catch is for the string copies made here.
  try {
    TransferRequest request{.url = std::string(url),
                            .localFile = std::string(localFile),
                            .user = std::string(user),
                            .password = std::string(password)};
    HttpsSyncHooks hooks(log);
    RunHttpsTransfer(request, hooks);
    return hooks.Result();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace quenlo
