// What a job of QuenloDownloadAsync carries beyond the slot: its whole texts (the slot's fields
// cut them), its options for the engine, its callbacks and the caller's cancel word.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/common/transfer_request.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {

struct JobSettings {
  std::string url;
  std::string localFile;  // empty: memory mode
  std::string user;
  std::string password;
  // Not empty: the options are refused with this text ("Invalid option: ..."), nothing is sent.
  std::string refusal;
  // The options for the engine; the HTTP/1.0 engine takes maxBytes and onLine of them.
  TransferOptions options;
  int32_t* cancel = nullptr;  // the caller's word, read at every block
  QuenloCallbacks callbacks{};
};

}  // namespace quenlo
