/*
 * Feeds bytes to an OpenSSL digest context and remembers any failed step in one flag. Once the
 * flag is set, by a failed start or update or by a completed Finish, further bytes are ignored and
 * Finish gives nothing.
 */
#include "server/verify/sha256_stream.h"

namespace zorvan::verify {

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256Stream::Add(std::span<const unsigned char> bytes) {
  if (!failed_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::optional<Sha256Digest> Sha256Stream::Finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_.get(), digest.bytes.data(), &length) != 1 ||
      length != digest.bytes.size())
    return std::nullopt;
  failed_ = true;  // a context is finished once
  return digest;
}

std::optional<Sha256Digest> Sha256Of(std::span<const unsigned char> bytes) {
  Sha256Stream stream;
  stream.Add(bytes);
  return stream.Finish();
}

}  // namespace zorvan::verify
