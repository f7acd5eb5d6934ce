/*
 * Makes, reads and writes ed25519 key files and wraps metadata in signed envelopes. A key's id is
 * computed from its public part when the key is made or read and is not stored in the key file, so
 * the two cannot disagree. WriteSigningKey and ReadSigningKey share one JSON layout and must
 * change together.
 */
#include "tools/zorvan_repo/repo_keys.h"

#include <fstream>
#include <sstream>

#include "server/tuf/tuf_store.h"

namespace zorvan::repo {

using nlohmann::json;
using tuf::TufFailure;

// Key ids are hashes of this object, so adding or renaming a field here changes the id of every
// key.
nlohmann::json PublicKeyJson(const tuf::TufKey& key) {
  return {
      {"keytype", key.keytype}, {"scheme", key.scheme}, {"keyval", {{"public", key.publicValue}}}};
}

namespace {

tuf::TufResult<std::string> KeyIdOf(const tuf::TufKey& key) {
  auto canonical = tuf::CanonicalJson(PublicKeyJson(key));
  if (!canonical) return canonical.error();
  return tuf::Sha256Hex(*canonical);
}

}  // namespace

tuf::TufResult<SigningKey> NewSigningKey() {
  const auto pair = tuf::NewEd25519KeyPair();
  if (!pair) return TufFailure{"libsodium could not make a key"};
  SigningKey key{{"ed25519", "ed25519", pair->publicHex}, "", pair->secretHex};
  auto keyid = KeyIdOf(key.publicKey);
  if (!keyid) return keyid.error();
  key.keyid = *keyid;
  return key;
}

tuf::TufResult<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return TufFailure{"cannot read " + path};
  std::ostringstream bytes;
  // An empty file gives an empty string, not a failure.
  bytes << file.rdbuf();
  return bytes.str();
}

tuf::TufResult<SigningKey> ReadSigningKey(const std::string& path) {
  const auto bytes = ReadFileBytes(path);
  if (!bytes) return bytes.error();
  const auto document = tuf::ParseDocument(*bytes);
  // The const operator[] needs an existing member, so contains comes first; null stands for
  // unparsable text, a non-object and a missing keyval alike.
  const json* keyval = document && document->is_object() && document->contains("keyval")
                           ? &(*document)["keyval"]
                           : nullptr;
  if (!keyval || !keyval->is_object() || !(*keyval).value("public", json()).is_string() ||
      !(*keyval).value("private", json()).is_string() ||
      document->value("keytype", "") != "ed25519" || document->value("scheme", "") != "ed25519") {
    return TufFailure{path + " is not an ed25519 key file of zorvan-repo"};
  }
  SigningKey key{{"ed25519", "ed25519", (*keyval)["public"].get<std::string>()},
                 "",
                 (*keyval)["private"].get<std::string>()};
  auto keyid = KeyIdOf(key.publicKey);
  if (!keyid) return keyid.error();
  key.keyid = *keyid;
  return key;
}

tuf::TufStatus WriteSigningKey(const std::string& path, const SigningKey& key) {
  json document = PublicKeyJson(key.publicKey);
  // Added only to this local copy, so the secret stays out of the keyid hash and the published
  // root.
  document["keyval"]["private"] = key.secretHex;
  return tuf::WriteFileAtomically(path, document.dump(1) + "\n", 0600);
}

tuf::TufResult<std::string> SignedDocument(const json& signedPart,
                                           const std::vector<const SigningKey*>& keys) {
  // Signatures cover the canonical form, while the returned text is indented; a verifier has to
  // canonicalise the signed part again before checking.
  auto canonical = tuf::CanonicalJson(signedPart);
  if (!canonical) return canonical.error();
  json signatures = json::array();
  for (const SigningKey* key : keys) {
    const auto signature = tuf::Ed25519SignHex(key->secretHex, *canonical);
    if (!signature) return TufFailure{"the key " + key->keyid + " cannot sign"};
    signatures.push_back({{"keyid", key->keyid}, {"sig", *signature}});
  }
  return json{{"signatures", signatures}, {"signed", signedPart}}.dump(1) + "\n";
}

}  // namespace zorvan::repo
