// SHA-256 through OpenSSL's EVP, which uses the processor's SHA extensions where it has them
// (libsodium's portable code runs at about a fifth of that speed on the machines we measure).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/key_text.h"

namespace zorvan::verify {

// The bytes handed to Add, in order; Finish gives their digest, nothing when the crypto library
// could not run (no memory for its context).
class Sha256Stream {
 public:
  Sha256Stream();
  void Add(std::span<const unsigned char> bytes);
  std::optional<Sha256Digest> Finish();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
  bool failed_ = false;
};

// The SHA-256 of bytes in memory; nothing when the crypto library could not run.
std::optional<Sha256Digest> Sha256Of(std::span<const unsigned char> bytes);

}  // namespace zorvan::verify
