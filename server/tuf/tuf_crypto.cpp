/*
 * Checks and makes the signatures and digests that TUF metadata rests on. A check starts at
 * SignatureVerifies, which decodes the hex signature and hands it to libsodium for ed25519 or to
 * OpenSSL for ECDSA and RSA-PSS, chosen by the key's type and scheme together. Digests run through
 * MultiDigest: Add the algorithms, then Update with the bytes, then FinishHex, which empties the
 * object. HashMismatch makes that whole pass over one buffer. Failures come back as false, nullopt
 * or a reason text, not as exceptions of this code's own.
 */
#include "server/tuf/tuf_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>

namespace zorvan::tuf {
namespace {

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
// BIO_free returns an int, which this wrapper drops.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// Accepts both letter cases. An odd length is refused first, since halving it would round down and
// lose a digit. An empty text decodes to an empty string, so callers check the length they need.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  std::size_t written = 0;
  // With no ignore set and no end pointer, sodium_hex2bin fails at the first character that is not
  // a hex digit instead of stopping there with success.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                     hex.size(), nullptr, &written, nullptr) != 0 ||
      written != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

std::string ToHex(const unsigned char* bytes, std::size_t length) {
  // sodium_bin2hex also writes a closing NUL, so the buffer has one byte more than the digits: 32
  // bytes need 65. pop_back then drops that NUL from the string.
  std::string hex(length * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, length);
  hex.pop_back();
  return hex;
}

bool Ed25519Verifies(const TufKey& key, const std::string& signature, std::string_view data) {
  const auto publicKey = FromHex(key.publicValue);
  // libsodium takes the key and the signature as bare pointers and reads 32 and 64 bytes from
  // them, so both lengths must be right before the call. sodium_init returns 1 when it has already
  // run, hence the test for a negative value.
  if (!publicKey || publicKey->size() != crypto_sign_PUBLICKEYBYTES ||
      signature.size() != crypto_sign_BYTES || sodium_init() < 0) {
    return false;
  }
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.data()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
             reinterpret_cast<const unsigned char*>(publicKey->data())) == 0;
}

// The BIO reads pem in place without copying it; the parsed key is independent of it. A PEM of
// another type than wantedType gives null, so an RSA key listed as ECDSA is not used.
EvpKey PemPublicKey(const std::string& pem, int wantedType) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  EvpKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != wantedType) return nullptr;
  return key;
}

// ECDSA over P-256 or RSA-PSS, both over SHA-256.
bool EvpVerifies(const TufKey& key, const std::string& signature, std::string_view data, bool pss) {
  EvpKey publicKey = PemPublicKey(key.publicValue, pss ? EVP_PKEY_RSA : EVP_PKEY_EC);
  if (!publicKey) return false;
  if (!pss) {
    // EVP_PKEY_EC covers every curve, so the curve is checked by name; prime256v1 is OpenSSL's
    // name for P-256.
    char curve[64] = {};
    if (EVP_PKEY_get_group_name(publicKey.get(), curve, sizeof curve, nullptr) != 1 ||
        std::string_view(curve) != "prime256v1") {
      return false;
    }
  }
  MdContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;  // owned by context
  if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr,
                                       publicKey.get()) != 1) {
    return false;
  }
  // These settings need the keyContext that EVP_DigestVerifyInit has just made, and must be in
  // place before the verification. Without them an RSA key would be checked with the default PKCS
  // #1 v1.5 padding.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, EVP_sha256()) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_AUTO) != 1)) {
    return false;
  }
  // A result of 0 is a signature that does not match and a negative one is another error, so the
  // comparison is with 1 and not a test for non-zero.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// The names are matched exactly, so "SHA256" is unknown. The returned digests belong to OpenSSL
// and are not freed.
const EVP_MD* DigestNamed(const std::string& algorithm) {
  if (algorithm == "sha224") return EVP_sha224();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

bool SignatureVerifies(const TufKey& key, std::string_view signatureHex, std::string_view data) {
  const auto signature = FromHex(signatureHex);
  if (!signature || signature->empty()) return false;
  // Type and scheme must agree: an "rsa" key with the scheme "ed25519" falls through to the final
  // false.
  if (key.keytype == "ed25519" && key.scheme == "ed25519") {
    return Ed25519Verifies(key, *signature, data);
  }
  if ((key.keytype == "ecdsa" || key.keytype == "ecdsa-sha2-nistp256") &&
      key.scheme == "ecdsa-sha2-nistp256") {
    return EvpVerifies(key, *signature, data, false);
  }
  if (key.keytype == "rsa" && key.scheme == "rsassa-pss-sha256") {
    return EvpVerifies(key, *signature, data, true);
  }
  return false;
}

std::optional<Ed25519KeyPair> NewEd25519KeyPair() {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  if (sodium_init() < 0 || crypto_sign_keypair(publicKey, secretKey) != 0) return std::nullopt;
  Ed25519KeyPair pair{ToHex(publicKey, sizeof publicKey), ToHex(secretKey, sizeof secretKey)};
  // Clears the raw secret key from the stack; the hex copy in pair is what the caller receives.
  sodium_memzero(secretKey, sizeof secretKey);
  return pair;
}

std::optional<std::string> Ed25519SignHex(std::string_view secretHex, std::string_view data) {
  auto secretKey = FromHex(secretHex);
  if (!secretKey || secretKey->size() != crypto_sign_SECRETKEYBYTES || sodium_init() < 0) {
    return std::nullopt;
  }
  unsigned char signature[crypto_sign_BYTES];
  const int signed_ =
      crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), reinterpret_cast<const unsigned char*>(secretKey->data()));
  // Wiped before the result is looked at, so the decoded key is cleared whether the signing worked
  // or not.
  sodium_memzero(secretKey->data(), secretKey->size());
  if (signed_ != 0) return std::nullopt;
  return ToHex(signature, sizeof signature);
}

// One algorithm's digest in progress. It is defined here so that the header needs no OpenSSL
// types.
struct MultiDigest::Running {
  std::string algorithm;
  MdContext context;
};

// The constructor and destructor are defined here because the vector's unique_ptr needs the
// complete Running to delete it.
MultiDigest::MultiDigest() = default;
MultiDigest::~MultiDigest() = default;

// Call it before the first Update: a digest added later covers just the bytes that follow. On
// failure running_ stays as it was.
bool MultiDigest::Add(const std::string& algorithm) {
  const EVP_MD* digest = DigestNamed(algorithm);
  if (!digest) return false;
  auto running = std::make_unique<Running>(Running{algorithm, MdContext(EVP_MD_CTX_new())});
  if (!running->context || EVP_DigestInit_ex(running->context.get(), digest, nullptr) != 1) {
    return false;
  }
  running_.push_back(std::move(running));
  return true;
}

// May be called many times: "ab" and then "c" give the same digests as "abc" at once.
void MultiDigest::Update(std::string_view bytes) {
  for (const auto& running : running_) {
    EVP_DigestUpdate(running->context.get(), bytes.data(), bytes.size());
  }
}

// An algorithm whose final step fails is left out of the map, which HashMismatch reports as a
// mismatch. A second call finds running_ empty and returns an empty map.
std::map<std::string, std::string> MultiDigest::FinishHex() {
  std::map<std::string, std::string> digests;
  for (const auto& running : running_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(running->context.get(), digest, &length) == 1) {
      digests[running->algorithm] = ToHex(digest, length);
    }
  }
  running_.clear();
  return digests;
}

// One unknown algorithm refuses the whole list before a byte is hashed, even if the other hashes
// would match. The comparison is of text, so an expected hash in upper case does not match. An
// empty list matches any bytes.
std::string HashMismatch(const std::map<std::string, std::string>& hashes, std::string_view bytes) {
  MultiDigest digest;
  for (const auto& [algorithm, expected] : hashes) {
    if (!digest.Add(algorithm)) return "unknown hash algorithm \"" + algorithm + "\"";
  }
  digest.Update(bytes);
  const auto found = digest.FinishHex();
  for (const auto& [algorithm, expected] : hashes) {
    const auto it = found.find(algorithm);
    if (it == found.end() || it->second != expected) {
      return "the " + algorithm + " hash does not match";
    }
  }
  return "";
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return ToHex(digest, length);
}

}  // namespace zorvan::tuf
