/*
 * Checks the TUF client's building blocks one at a time: canonical JSON, key signatures, role
 * thresholds, delegation matching, target hashes and file names for roles. Expected canonical
 * texts and signatures come from JSON vector files in the test data folder, so those results are
 * compared with fixed data and not with the code under test. The threshold test joins several
 * steps: it wraps a vector's signature in an envelope, reads it back, compares the canonical
 * signed part with the vector's message, then counts signatures against a role.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "server/tuf/tuf_crypto.h"
#include "server/tuf/tuf_json.h"
#include "server/tuf/tuf_metadata.h"
#include "server/tuf/tuf_store.h"

namespace zorvan::tuf {
namespace {

// A file that cannot be opened leaves the text empty, and parsing empty text throws, so missing
// vectors fail the test instead of giving a loop with no rounds.
nlohmann::json ReadVectors(const std::string& name) {
  std::ifstream file(std::string(TUF_TEST_DATA) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(CanonicalJson, MatchesWhatSecuresystemslibWrites) {
  for (const auto& vector : ReadVectors("canonical_vectors.json")) {
    // The indented dump puts in whitespace that the canonical form must drop again.
    auto parsed = ParseDocument(vector["document"].dump(2));
    ASSERT_TRUE(parsed) << parsed.error().text;
    auto canonical = CanonicalJson(*parsed);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, vector["canonical"].get<std::string>());
  }
}

TEST(CanonicalJson, RefusesNumbersThatAreNotIntegers) {
  // The fraction gets through parsing and is refused when the canonical text is made, so callers
  // must check both results.
  auto parsed = ParseDocument(R"({"version": 1.5})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(CanonicalJson(*parsed));
}

TEST(ParseDocument, RefusesARepeatedKeyInAnyObject) {
  struct Case {
    const char* text;
    const char* repeated;  // "" when the document is taken
  };
  // The third case hides the repeat in an object inside an array. The last one uses the same key
  // in sibling and nested objects, which is no repeat.
  const Case cases[] = {
      {R"({"version": 1, "version": 2})", "version"},
      {R"({"signed": {"meta": {"a": 1, "b": 2, "a": 3}}})", "a"},
      {R"({"signatures": [{"keyid": "x", "sig": "", "keyid": "y"}]})", "keyid"},
      {R"({"a": {"x": 1}, "b": {"x": 1}, "x": [{"x": 1}, {"x": 2}]})", ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDocument(c.text);
    if (*c.repeated == '\0') {
      EXPECT_TRUE(parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text,
                std::string("the document repeats the key \"") + c.repeated + "\"");
    }
  }
  EXPECT_FALSE(ParseDocument(R"({"a": 1,})"));
}

TEST(Signatures, EachKeyTypeVerifiesItsSignatureAndNothingElse) {
  const auto vectors = ReadVectors("key_vectors.json");
  // Later lines pick vectors by position, so the count is fixed before any is used.
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const TufKey key{vector["keytype"], vector["scheme"], vector["public"]};
    const std::string message = vector["message"];
    std::string sig = vector["sig"];
    EXPECT_TRUE(SignatureVerifies(key, sig, message));
    EXPECT_FALSE(SignatureVerifies(key, sig, message + " "));
    EXPECT_FALSE(SignatureVerifies(key, "", message));
    EXPECT_FALSE(SignatureVerifies(key, sig.substr(1), message));  // odd hex
    // Swaps one hex digit for a different one: '0' becomes '1' and anything else becomes '0'.
    // Length and hex form stay valid, so the refusal comes from the signature check itself.
    sig[10] = sig[10] == '0' ? '1' : '0';
    EXPECT_FALSE(SignatureVerifies(key, sig, message));
    TufKey unknownScheme = key;
    unknownScheme.scheme += "-x";
    EXPECT_FALSE(SignatureVerifies(unknownScheme, vector["sig"].get<std::string>(), message));
  }
  // A key of one type given as another never verifies.
  const TufKey ecdsaAsRsa{"rsa", "rsassa-pss-sha256", vectors[1]["public"]};
  EXPECT_FALSE(SignatureVerifies(ecdsaAsRsa, vectors[1]["sig"].get<std::string>(),
                                 vectors[1]["message"].get<std::string>()));
}

// An envelope of the ed25519 vector's message, signed by its key, with the given signatures.
std::string Envelope(const std::string& signatures) {
  // The signed part must canonicalise to exactly the first vector's message, or its signature no
  // longer fits; a change here needs a new vector.
  return R"({"signed": {"_type": "timestamp", "version": 7}, "signatures": )" + signatures + "}";
}

TEST(Thresholds, CountEachKeyOnceAndOnlyKeysOfTheRole) {
  const auto vector = ReadVectors("key_vectors.json")[0];
  const std::string sig = vector["sig"];
  // Both ids hold the same public key, so the signature would fit either one and the results below
  // depend on the key ids alone.
  const std::map<std::string, TufKey> keys = {
      {"k1", TufKey{"ed25519", "ed25519", vector["public"]}},
      {"k2", TufKey{"ed25519", "ed25519", vector["public"]}}};
  const std::string one = R"({"keyid": "k1", "sig": ")" + sig + R"("})";
  // The same key id twice makes reading the envelope fail, before any threshold is counted.
  EXPECT_FALSE(ReadEnvelope(Envelope("[" + one + "," + one + "]")));

  auto envelope = ReadEnvelope(Envelope("[" + one + "]"));
  ASSERT_TRUE(envelope) << envelope.error().text;
  EXPECT_EQ(envelope->canonicalSigned, vector["message"].get<std::string>());
  EXPECT_TRUE(VerifyThreshold(keys, RoleKeys{{"k1"}, 1}, *envelope, "timestamp"));
  EXPECT_FALSE(VerifyThreshold(keys, RoleKeys{{"k1", "k2"}, 2}, *envelope, "timestamp"));
  // The signature is labelled k1, so it does not count for a role that lists k2, although the key
  // bytes are equal.
  EXPECT_FALSE(VerifyThreshold(keys, RoleKeys{{"k2"}, 1}, *envelope, "timestamp"));
  EXPECT_FALSE(VerifyThreshold({}, RoleKeys{{"k1"}, 1}, *envelope, "timestamp"));
}

TEST(Delegations, PathPatternsMatchWithinOneSegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*", "file.txt", true},          {"*", "dir/file.txt", false},
      {"dir/*", "dir/file.txt", true},  {"dir/*", "dir/sub/file.txt", false},
      {"*.py", "a.py", true},           {"*.py", "a/b.py", false},
      {"file?.txt", "file1.txt", true}, {"dir?file", "dir/file", false},
      {"*/*/*", "a/b/c", true},         {"[ab].txt", "b.txt", true},
  };
  for (const Case& c : cases) {
    DelegatedRole role;
    role.paths = {c.pattern};
    EXPECT_EQ(role.Matches(c.path), c.matches) << c.pattern << " " << c.path;
  }
  DelegatedRole byHash;
  byHash.byHashPrefix = true;
  byHash.pathHashPrefixes = {Sha256Hex("file.txt").substr(0, 2)};
  EXPECT_TRUE(byHash.Matches("file.txt"));
  byHash.pathHashPrefixes = {Sha256Hex("other.txt").substr(0, 8)};
  EXPECT_FALSE(byHash.Matches("file.txt"));
}

TEST(Delegations, SuccinctRolesNameTheBinOfTheTargetsHash) {
  SuccinctRoles bins;
  bins.bitLength = 12;
  bins.namePrefix = "bin";
  const std::string digest = Sha256Hex("app/linux");
  // Each hex digit holds 4 bits, so 12 bits are 3 digits and the bins run from bin-000 to bin-fff.
  const unsigned bin = std::stoul(digest.substr(0, 3), nullptr, 16);  // the first 12 bits
  char expected[16];
  std::snprintf(expected, sizeof expected, "bin-%03x", bin);
  EXPECT_EQ(bins.RoleFor("app/linux"), expected);
  EXPECT_TRUE(bins.IsRole("bin-fff"));
  EXPECT_FALSE(bins.IsRole("bin-1000"));
  EXPECT_FALSE(bins.IsRole("bin-FFF"));
  EXPECT_FALSE(bins.IsRole("other-001"));
}

TEST(Hashes, UnknownAlgorithmsAreRefused) {
  const std::string sha = Sha256Hex("abc");
  EXPECT_EQ(HashMismatch({{"sha256", sha}}, "abc"), "");
  EXPECT_EQ(HashMismatch({{"sha256", sha}}, "abd"), "the sha256 hash does not match");
  // A matching sha256 does not make up for the algorithm that is not known.
  EXPECT_EQ(HashMismatch({{"sha256", sha}, {"md4", sha}}, "abc"), "unknown hash algorithm \"md4\"");
}

TEST(MetadataStore, RoleNamesStayOneFileInTheFolder) {
  EXPECT_EQ(EscapedName("targets"), "targets");
  // The slash is escaped while dots stay, so the result holds no path separator.
  EXPECT_EQ(EscapedName("../delegated"), "..%2Fdelegated");
  EXPECT_EQ(EscapedName("/a?#b c~_-."), "%2Fa%3F%23b%20c~_-.");
}

}  // namespace
}  // namespace zorvan::tuf
