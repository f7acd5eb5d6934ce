// The digests of a local file as a transfer writes it (QuenloOptions.digests): SHA-256 and
// BLAKE2b-512 through OpenSSL's EVP (libcurl's TLS library, already loaded; its SHA-256 uses the
// processor's SHA extensions). Each digest has a thread of its own: both on one thread take longer
// than receiving the body over https (about 250 ms against 220 ms for 128 MiB), which then waits.
// A resume's kept part is read from the file first, so that the digests cover the whole file.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  // One digest and the thread that feeds it every written block in turn.
  struct Lane {
    uint32_t kind = 0;
    Context context;
    uint64_t next = 0;  // the sequence number of the block it hashes next; guarded by mutex_
    std::thread thread;
  };

  void Start();
  void HashInline(std::string_view bytes);  // without threads: every digest on the caller's
  void HashQueued(Lane& lane);              // a lane's thread
  void Stop();

  // Blocks held at once: the ring's bound, 4 of 64 KiB while a download with digests runs. A slot
  // is written again once every lane has hashed it.
  static constexpr size_t kBlocks = 4;

  uint32_t kinds_;
  std::atomic<bool> failed_{false};  // also written by the hashing threads
  std::vector<Lane> lanes_;
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::string, kBlocks> slots_;
  std::array<size_t, kBlocks> pending_{};  // lanes yet to hash each slot; guarded by mutex_
  uint64_t written_ = 0;                   // blocks added so far; guarded by mutex_
  bool ended_ = false;                     // guarded by mutex_
};

}  // namespace quenlo
