// The signatures and digests of TUF metadata and targets. Keys: ed25519 (libsodium; the public
// key in hex), ecdsa-sha2-nistp256 (a PEM public key; a DER signature over SHA-256) and
// rsassa-pss-sha256 (a PEM public key; PSS with MGF1-SHA-256, any salt length that the signature
// itself carries, as the field's verifiers accept) through OpenSSL 3's EVP. Digests: sha224,
// sha256, sha384 and sha512 through EVP; any other name is unknown and refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::tuf {

struct TufKey {
  std::string keytype;  // "ed25519", "ecdsa" (or "ecdsa-sha2-nistp256"), "rsa"
  std::string scheme;   // "ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256"
  std::string publicValue;
};

// Whether signatureHex is key's valid signature of data. A key of an unknown type or scheme, a
// malformed key and a malformed signature never verify.
bool SignatureVerifies(const TufKey& key, std::string_view signatureHex, std::string_view data);

// An ed25519 key pair from libsodium, in lower-case hex: the public key (32 bytes) and the secret
// key (64 bytes: the seed, then the public key). For the publisher's tool; the client only
// verifies.
struct Ed25519KeyPair {
  std::string publicHex;
  std::string secretHex;
};
std::optional<Ed25519KeyPair> NewEd25519KeyPair();

// The hex ed25519 signature of data by secretHex; nullopt for a malformed secret key.
std::optional<std::string> Ed25519SignHex(std::string_view secretHex, std::string_view data);

// Digests of one stream under several algorithms at once.
class MultiDigest {
 public:
  MultiDigest();
  ~MultiDigest();
  MultiDigest(const MultiDigest&) = delete;
  MultiDigest& operator=(const MultiDigest&) = delete;

  // false for an algorithm this code does not know.
  bool Add(const std::string& algorithm);
  void Update(std::string_view bytes);
  // Lower-case hex digests by algorithm; the object is spent after it.
  std::map<std::string, std::string> FinishHex();

 private:
  struct Running;
  std::vector<std::unique_ptr<Running>> running_;
};

// Whether every listed hash (algorithm -> lower-case hex) matches bytes: "" when they do, else
// the reason ("the sha256 hash does not match", "unknown hash algorithm "md4"").
std::string HashMismatch(const std::map<std::string, std::string>& hashes, std::string_view bytes);

// The lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace zorvan::tuf
