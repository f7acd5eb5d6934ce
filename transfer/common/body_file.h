// The local file of an https transfer, opened only once a 2xx body begins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_number.h"
#include "base/unique_fd.h"

namespace quenlo {

class BodyFile {
 public:
  // Opens name for writing without following a symbolic link and without waiting on a FIFO,
  // refuses what is not a regular file (75), takes an exclusive lock (70 when held elsewhere),
  // then cuts the file to offset bytes (0: empties it) and writes on from there. "" or a name with
  // a zero byte is 64.
  ErrorNumber Open(const std::string& name, int64_t offset = 0);
  ErrorNumber Write(std::string_view bytes);
  void Close() { fd_.Reset(); }
  bool IsOpen() const { return static_cast<bool>(fd_); }

 private:
  base::UniqueFd fd_;
};

}  // namespace quenlo
