// The digests of a local file as a transfer writes it (QuenloOptions.digests): SHA-256 and
// BLAKE2b-512 through OpenSSL's EVP (libcurl's TLS library, already loaded; its SHA-256 uses the
// processor's SHA extensions). A resume's kept part is read from the file first, so that the
// digests cover the whole file.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "transfer/include/Quenlo.h"

namespace quenlo {

class BodyDigests {
 public:
  // kinds: QUENLO_DIGEST_* bits; 0 computes nothing.
  explicit BodyDigests(uint32_t kinds);
  BodyDigests(const BodyDigests&) = delete;
  BodyDigests& operator=(const BodyDigests&) = delete;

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

  uint32_t kinds_;
  bool failed_ = false;
  Context sha256_, blake2b_;
};

}  // namespace quenlo
