// The local file of an https transfer, opened only once a 2xx body begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "transfer/common/body_digests.h"
#include "transfer/common/error_number.h"

namespace quenlo {

class BodyFile {
 public:
  // Bytes gathered before one write(2): the body arrives one TLS record (16 KiB at most) at a
  // time, and ext4 charges each write call its own journal work (the file's times, its
  // reservation), so a 128 MiB body took 8,192 writes and about 200 ms of system time; writes
  // of 64 KiB take about 160 ms and of 256 KiB 130 ms. 64 KiB, because the buffer is held by
  // every running download and the server keeps each job under 150 KiB.
  static constexpr size_t kGatherBytes = 64 * 1024;

  // Opens name for writing without following a symbolic link and without waiting on a FIFO,
  // refuses what is not a regular file (75), takes an exclusive lock (70 when held elsewhere),
  // then cuts the file to offset bytes when it is longer (0: empties it) and writes on from
  // there. bodyLength (-1 when unknown) bounds the gathering buffer, so that a small body holds
  // no more memory than it needs. "" or a name with a zero byte is 64. digests (QUENLO_DIGEST_*
  // bits) are computed of the whole file: its first offset bytes read back, then each write.
  ErrorNumber Open(const std::string& name, int64_t offset = 0, int64_t bodyLength = -1,
                   uint32_t digests = 0);
  // Gathers bytes, writing them out whenever kGatherBytes are held; a failure may belong to
  // bytes of an earlier call.
  ErrorNumber Write(std::string_view bytes);
  // Writes what is still gathered and closes the file; kOk when it was not open. Every way out
  // of a transfer goes through it, so the file holds every byte Write() took.
  ErrorNumber Close();
  bool IsOpen() const { return static_cast<bool>(fd_); }
  // The digests of the file that Close() finished, when Open() asked for them.
  const std::optional<QuenloDigests>& Digests() const { return finished_; }

 private:
  ErrorNumber Flush();
  ErrorNumber WriteOut(std::string_view bytes);

  base::UniqueFd fd_;
  std::optional<BodyDigests> digests_;
  std::optional<QuenloDigests> finished_;
  std::string gathered_;
  size_t capacity_ = 0;
};

}  // namespace quenlo
