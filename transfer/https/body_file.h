// The local file of an https transfer, opened only once a 2xx body begins.
#pragma once

#include <string>
#include <string_view>

#include "engine/error_number.h"
#include "engine/unique_fd.h"

namespace quenlo {

class BodyFile {
 public:
  // Opens name for writing without following a symbolic link and without waiting on a FIFO,
  // refuses what is not a regular file (75), takes an exclusive lock (70 when held elsewhere),
  // then empties the file. "" or a name with a zero byte is 64.
  ErrorNumber Open(const std::string& name);
  ErrorNumber Write(std::string_view bytes);
  void Close() { fd_.reset(); }
  bool IsOpen() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace quenlo
