// The digests of a local file as a transfer writes it (QuenloOptions.digests): SHA-256 and
// BLAKE2b-512 through OpenSSL's EVP (libcurl's TLS library, already loaded; its SHA-256 uses the
// processor's SHA extensions). A resume's kept part is read from the file first, so that the
// digests cover the whole file.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/include/Quenlo.h"

namespace quenlo {

class BodyDigests {
 public:
  // kinds: QUENLO_DIGEST_* bits; 0 computes nothing.
  explicit BodyDigests(uint32_t kinds);
  BodyDigests(const BodyDigests&) = delete;
  BodyDigests& operator=(const BodyDigests&) = delete;
  ~BodyDigests();

  bool Wanted() const { return kinds_ != 0; }
  // Hashes the first `length` bytes of the file open at fd (pread: its offset stays); a read that
  // fails leaves the digests not computed.
  void AddKept(int fd, int64_t length);
  void Add(std::string_view bytes);
  // The digests once the last byte went by, and the file as fstat(fd) sees it then. computed is 0
  // when a digest could not be made.
  QuenloDigests Finish(int fd);

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

  void Hash(std::string_view bytes);  // on the hashing thread, or here without one
  void HashQueued();                  // the hashing thread's loop
  void Stop();

  // Blocks held at once: the queue's bound, 4 of 64 KiB while a download with digests runs.
  static constexpr size_t kBlocks = 4;

  uint32_t kinds_;
  std::atomic<bool> failed_{false};  // also written by the hashing thread
  Context sha256_, blake2b_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> filled_;  // guarded by mutex_, as are free_, blocks_ and ended_
  std::vector<std::string> free_;
  size_t blocks_ = 0;
  bool ended_ = false;
  std::thread thread_;  // not running: the blocks are hashed on the caller's thread
};

}  // namespace quenlo
