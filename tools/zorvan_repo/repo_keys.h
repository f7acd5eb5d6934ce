// The publisher's signing keys: one ed25519 key per role in DIR/keys/ROLE.key, a small JSON file
// (the public key as TUF writes it, and the libsodium secret key) of mode 0600 in a folder of
// mode 0700, and the signed envelope of a role's metadata made with them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/tuf/tuf_crypto.h"
#include "server/tuf/tuf_json.h"

namespace zorvan::repo {

struct SigningKey {
  tuf::TufKey publicKey;  // ed25519, the public key in hex
  std::string keyid;      // the hex SHA-256 of the public key's canonical form
  std::string secretHex;
};

// The public key as the root's "keys" lists it: keytype, scheme and keyval.public.
nlohmann::json PublicKeyJson(const tuf::TufKey& key);

// The whole file; the failure names it.
tuf::TufResult<std::string> ReadFileBytes(const std::string& path);

tuf::TufResult<SigningKey> NewSigningKey();
// Reads a key file; the failure names the file.
tuf::TufResult<SigningKey> ReadSigningKey(const std::string& path);
// Writes a key file of mode 0600 (temporary file, fsync, rename).
tuf::TufStatus WriteSigningKey(const std::string& path, const SigningKey& key);

// The document {"signatures": [...], "signed": signedPart} signed by every key, as the bytes
// to publish.
tuf::TufResult<std::string> SignedDocument(const nlohmann::json& signedPart,
                                           const std::vector<const SigningKey*>& keys);

}  // namespace zorvan::repo
