// Manifests signed by the minisign program through the whole check, the reader's refusals, and
// the publisher's tool read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/delta/chunk_index.h"
#include "server/release/manifest_check.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zorvan::release {
namespace {

using quenlo::testing::MinisignKeys;
using quenlo::testing::ReadFile;
using quenlo::testing::RunCapturing;
using quenlo::testing::TempDir;
using quenlo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The build must define MINISIGN_PROGRAM as a string literal. SetUp reads an empty one as "no
// minisign here" and fails the test with the package to install.
constexpr const char* kMinisign = MINISIGN_PROGRAM;
// Relative URLs in the manifest are resolved against this, so tool-2.0.1.bin becomes
// /dl/tool-2.0.1.bin. Its last segment matches the name under which SignedManifest writes the
// text.
constexpr const char* kManifestUrl = "https://example.org/dl/tool.json";
// A fixed clock keeps the expiry cases stable: the default expiry of 2027-01-31 lies about 131
// days ahead of it and the Expired case's 2026-01-31 lies behind. The signatures themselves carry
// the real time of the run.
constexpr std::int64_t kNow = 1790000000;  // 2026-09-21
// It has the right shape, 64 hex digits, but belongs to no file. CheckManifest is given only the
// manifest and facts about the local file, so no release bytes have to match it.
const std::string kSha256(64, 'a');

// The fields a case changes; the rest is a good manifest of tool 2.0.1, serial 42.
struct Fields {
  std::string name = "tool";
  std::uint64_t serial = 42;
  std::string expires = "2027-01-31T00:00:00Z";
  std::string fileUrl = "tool-2.0.1.bin";
  std::string extra = "";  // more members, each with a comma before it
};

// Splices the fields in as raw text with no JSON escaping. That is what lets a case produce a
// repeated key or a byte that is not UTF-8, which a JSON writer would refuse or repair. The extra
// members land at the top level, after mirrors, so a change inside the file object has to be made
// by editing the finished text.
std::string ManifestJson(const Fields& fields) {
  return R"({"format": 1, "name": ")" + fields.name + R"(", "version": "2.0.1", "serial": )" +
         std::to_string(fields.serial) + R"(, "expires": ")" + fields.expires + R"(", "file": {"url": ")" +
         fields.fileUrl + R"(", "size": 5, "sha256": ")" + kSha256 +
         R"("}, "mirrors": ["https://mirror.example.net/tool/tool-2.0.1.bin", "../old/tool-2.0.1.bin"])" + fields.extra + "}";
}

// The result is unwrapped without a check, since SetUp has already stopped the test if the key
// pair was not made.
verify::PublicKey KeyOf(const MinisignKeys& keys) { return verify::ParsePublicKey(ReadFile(keys.publicFile)).value(); }

// The members are public because the alter functions in kManifestCases are plain lambdas outside
// the class, and they reach into dir_, signer_ and other_.
class ManifestTest : public ::testing::Test {
 public:
  // Runs once per suite, not once per test, because each pair costs a run of minisign.
  // ManifestCaseTest inherits it as a suite of its own, so the same two statics are filled again
  // there after the teardown of the suite before.
  static void SetUpTestSuite() {
    signer_ = std::make_unique<MinisignKeys>(kMinisign);
    other_ = std::make_unique<MinisignKeys>(kMinisign);
  }
  static void TearDownTestSuite() {
    signer_.reset();
    other_.reset();
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the keys
  // unchecked. The program is asked about first: without it the key pairs fail too, and that
  // message would point the wrong way.
  void SetUp() override {
    // Wrapped in std::string so that the characters are compared and not two pointers.
    ASSERT_NE(std::string(kMinisign), "") << "the minisign program is missing: apt-get install minisign";
    ASSERT_TRUE(signer_->made && other_->made) << "minisign -G -W could not make a key pair";
  }

  // Writes the manifest as tool.json (the name minisign's default comment then carries) and signs it.
  std::string SignedManifest(const std::string& text, const MinisignKeys& keys, const std::string& name = "tool.json") {
    const std::string path = dir_.File(name);
    WriteFile(path, text);
    // Kept in the fixture and not returned, so that a test can replace the signature while the
    // manifest's path stays the same.
    signature_ = keys.Sign(path);
    // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_NE(signature_, "") << "minisign -S failed";
    return path;
  }

  static std::unique_ptr<MinisignKeys> signer_, other_;
  // GoogleTest builds a new fixture for each test, so the folder is new each time too, unlike the
  // keys, and no tool.json is left over from another case.
  TempDir dir_;
  std::string signature_;
};
std::unique_ptr<MinisignKeys> ManifestTest::signer_, ManifestTest::other_;

// One row of the table: the manifest to sign, the state of the machine, and the decision expected
// from both.
struct ManifestCase {
  const char* name;
  Fields fields;
  // Empty means no earlier install is known; the test then passes a null pointer.
  std::optional<InstalledEntry> installed;
  // The file at the target as it is on disk now; empty means there is none.
  std::optional<LocalFile> local;
  Decision::Kind kind;
  // A Failed text is compared by its start only, because some go on with a key id or a date that
  // differs from run to run. For Update and Current the whole text must match, so an empty string
  // there demands that no reason is given.
  std::string detail;   // the Failed text (its start), or a Current's reason
  std::string fileUrl;  // for Update and Current
  // Changes what was signed or how, after the good signature was made.
  std::function<void(ManifestTest&, const std::string& path, std::string& signature)> alter;
};

// Size and mtime equal those of kAsInstalled, so a case moves away from "nothing changed" only by
// its serial, its marks or another LocalFile. The signature time keeps its default, which leaves
// the serial to decide in the rollback case.
InstalledEntry Installed(std::uint64_t serial, std::vector<BadRelease> bad = {}) {
  InstalledEntry entry;
  entry.manifestSerial = serial;
  entry.size = 5;
  entry.mtime = 1780000000;
  entry.badReleases = std::move(bad);
  return entry;
}
// Same size and mtime as Installed() records. The case with size 6 differs by one byte and must
// bring an Update although the serial is equal.
const LocalFile kAsInstalled{5, 1780000000};
// Must stay above kManifestCases. Both are built at run time in the order they stand in this file,
// and the table copies this string.
const std::string kFileUrl = "https://example.org/dl/tool-2.0.1.bin";
using Kind = Decision::Kind;

// A row names only the fields that differ from the good manifest, and a null alter leaves the good
// signature in place. Rows are best read in pairs: installed serial 41 against 42 gives Update in
// NewerSerial, but the same pair with a bad-release mark on 42 gives Current in
// FailedItsHealthCheck. A marked release is thus passed over with a reason and is not an error.
const ManifestCase kManifestCases[] = {
    {"Good", {}, std::nullopt, std::nullopt, Kind::Update, "", kFileUrl, nullptr},
    {"Current", {}, Installed(42), kAsInstalled, Kind::Current, "", kFileUrl, nullptr},
    {"CurrentSerialButFileChanged", {}, Installed(42), LocalFile{6, 1780000000}, Kind::Update, "", kFileUrl, nullptr},
    {"CurrentSerialButFileGone", {}, Installed(42), std::nullopt, Kind::Update, "", kFileUrl, nullptr},
    {"NewerSerial", {}, Installed(41), kAsInstalled, Kind::Update, "", kFileUrl, nullptr},
    {"LowerSerial", {.serial = 41}, Installed(42), kAsInstalled, Kind::Failed,
     "rollback refused: serial 41 is lower than the installed 42", "", nullptr},
    {"Expired", {.expires = "2026-01-31T00:00:00Z"}, std::nullopt, std::nullopt, Kind::Failed,
     "the manifest expired on 2026-01-31T00:00:00Z; the publisher has not re-signed it (freeze protection)", "",
     nullptr},
    {"OtherName", {.name = "tool-b"}, std::nullopt, std::nullopt, Kind::Failed,
     "the manifest is for 'tool-b', not 'tool'", "", nullptr},
    {"FailedItsHealthCheck", {}, Installed(41, {{std::nullopt, 42}}), kAsInstalled, Kind::Current,
     "release 2.0.1 failed its health check on this machine", kFileUrl, nullptr},
    {"RolledBack", {}, Installed(42, {{std::nullopt, 42, "", "", 0, true}}), kAsInstalled,
     Kind::Current, "release 2.0.1 was rolled back on this machine (zorvan-update --allow 42 takes it again)",
     kFileUrl, nullptr},
    {"Tampered", {}, std::nullopt, std::nullopt, Kind::Failed,
     "Signature check failed: the file does not match its signature", "",
     [](ManifestTest&, const std::string& path, std::string&) {
       std::string text = ReadFile(path);
       // The text replaced is 12 characters long and so is the new one. The result is still a
       // well-formed manifest, with a higher serial that would look like an update, so the
       // signature is the only thing that gives it away.
       text.replace(text.find("\"serial\": 42"), 12, "\"serial\": 99");
       WriteFile(path, text);
     }},
    {"OtherKey", {}, std::nullopt, std::nullopt, Kind::Failed, "Signature check failed: signed by another key (key id ",
     "",
     [](ManifestTest& test, const std::string& path, std::string& signature) {
       // The bytes and the file name stay right and only the key differs. The expected text stops
       // before the key id, because the pairs are made anew for each run of the suite.
       signature = test.other_->Sign(path);
     }},
    {"SignedForAnotherManifest", {}, std::nullopt, std::nullopt, Kind::Failed,
     "Signature check failed: signed for 'other.json', not 'tool.json'", "",
     [](ManifestTest& test, const std::string& path, std::string& signature) {
       // The same bytes signed by the right key, but under another file name. Minisign's default
       // trusted comment records that name, so the name is the only difference the check can find.
       const std::string other = test.dir_.File("other.json");
       WriteFile(other, ReadFile(path));
       // Only the signature is swapped. The path handed to the check is still tool.json.
       signature = test.signer_->Sign(other);
     }},
    {"NoSignature", {}, std::nullopt, std::nullopt, Kind::Failed, "Signature check failed: no signature", "",
     [](ManifestTest&, const std::string&, std::string& signature) { signature.clear(); }},
    {"AbsoluteFileUrl", {.fileUrl = "https://cdn.example.net/t.bin"}, std::nullopt, std::nullopt, Kind::Update, "",
     "https://cdn.example.net/t.bin", nullptr},
    {"PlainHttpFileUrl", {.fileUrl = "http://cache.example.net/t.bin"}, std::nullopt, std::nullopt, Kind::Update, "",
     "http://cache.example.net/t.bin", nullptr},
    {"FromTheHost", {.fileUrl = "/files/t.bin?v=2"}, std::nullopt, std::nullopt, Kind::Update, "",
     "https://example.org/files/t.bin?v=2", nullptr},
    {"UpAFolder", {.fileUrl = "../../t.bin"}, std::nullopt, std::nullopt, Kind::Update, "", "https://example.org/t.bin",
     nullptr},
    {"OtherScheme", {.fileUrl = "file:///etc/passwd"}, std::nullopt, std::nullopt, Kind::Failed,
     "the manifest's file.url: 'file' URLs are not fetched; use http or https", "", nullptr},
    // Signed bytes that two readers could read two ways: one taking the first of a repeated key,
    // one the last. Every object is watched, at any depth.
    {"RepeatedSerial", {.extra = R"(, "serial": 43)"}, std::nullopt, std::nullopt, Kind::Failed,
     R"(the manifest repeats the key "serial")", "", nullptr},
    {"RepeatedName", {.extra = R"(, "name": "tool-b")"}, std::nullopt, std::nullopt, Kind::Failed,
     R"(the manifest repeats the key "name")", "", nullptr},
    {"RepeatedSha256InFile", {}, std::nullopt, std::nullopt, Kind::Failed,
     R"(the manifest repeats the key "sha256")", "",
     [](ManifestTest& test, const std::string& path, std::string& signature) {
       // Fields has no way into the file object, so the second sha256 is put in by editing the
       // text.
       std::string text = ReadFile(path);
       const std::string pin = R"("sha256": ")" + kSha256 + R"(")";
       // The first value is kept and one of 64 'b' follows it, so readers that take the first or
       // the last key would pin different files.
       text.replace(text.find(pin), pin.size(), pin + R"(, "sha256": ")" + std::string(64, 'b') + R"(")");
       WriteFile(path, text);
       // Signed again after the edit. Otherwise the check would stop at the signature and the
       // repeated key would not be reached.
       signature = test.signer_->Sign(path);
     }},
    // Such a text could not go on the bus at all: the check fails in words that can.
    {"NameNotUtf8", {.name = "tool\xff"}, std::nullopt, std::nullopt, Kind::Failed,
     "the manifest's name is not UTF-8", "", nullptr},
    {"VersionNotUtf8", {}, std::nullopt, std::nullopt, Kind::Failed, "the manifest's version is not UTF-8", "",
     [](ManifestTest& test, const std::string& path, std::string& signature) {
       std::string text = ReadFile(path);
       // find() stops at the version, which stands before the file URLs that also contain 2.0.1,
       // so those stay as they were. The bytes C0 AF carry the bits of 0x2F, a '/', in two bytes
       // where one is enough; UTF-8 forbids such longer forms.
       text.replace(text.find("2.0.1"), 5, "2.0\xc0\xaf");  // an overlong '/'
       WriteFile(path, text);
       // The new signature covers the bad bytes, so the refusal has to come from reading the text.
       signature = test.signer_->Sign(path);
     }},
};

// WithParamInterface and not TestWithParam, since ManifestTest already brings in ::testing::Test
// and a second copy of that base would make the class ambiguous.
class ManifestCaseTest : public ManifestTest, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestCaseTest, DecidesOrSaysWhy) {
  const ManifestCase& c = GetParam();
  const std::string path = SignedManifest(ManifestJson(c.fields), *signer_);
  // Runs after the good signature is stored, so alter can spoil either the file or signature_ and
  // leave the other valid.
  if (c.alter) c.alter(*this, path, signature_);
  // Only the signer's key is accepted. other_ is left out on purpose, as the OtherKey case depends
  // on it.
  const std::vector<verify::PublicKey> keys{KeyOf(*signer_)};
  // The empty string after the URL is the item's name. With none given, the cases still expect
  // 'tool', which follows from tool.json. The machine id is empty as well, as no manifest in the
  // table has a rollout.
  const ManifestCheck check = CheckManifest(
      {path, signature_, keys, kManifestUrl, "", c.installed ? &*c.installed : nullptr, kNow, c.local, "", false, ""});
  // Fatal, because the checks below differ by kind; the decision's own text is printed to show why
  // it came out otherwise.
  ASSERT_EQ(check.decision.kind, c.kind) << check.decision.detail;
  EXPECT_THAT(check.decision.detail, StartsWith(c.detail));
  if (c.kind == Kind::Failed) {
    // A refused manifest must not leave a line saying that it was verified, whichever step refused
    // it.
    EXPECT_EQ(check.verified, "");
    return;
  }
  // StartsWith with an empty text matches anything, so this comparison is what proves that an
  // Update carries no reason.
  EXPECT_EQ(check.decision.detail, c.detail);
  EXPECT_EQ(check.fileUrl, c.fileUrl);
  // The second mirror is written as ../old/tool-2.0.1.bin. From /dl/ that goes up one folder and
  // gives /old/tool-2.0.1.bin on the manifest's own host; the absolute mirror is left as it is.
  EXPECT_EQ(check.mirrorUrls, (std::vector<std::string>{"https://mirror.example.net/tool/tool-2.0.1.bin",
                                                        "https://example.org/old/tool-2.0.1.bin"}));
  EXPECT_EQ(check.verified, "manifest tool 2.0.1 (serial 42) signed by key " + signer_->PrintedKeyId());
  EXPECT_EQ(check.keyId, signer_->PrintedKeyId());
  // Minisign's default trusted comment holds the time of signing, which is what a later check can
  // compare against.
  EXPECT_TRUE(check.signatureTimestamp.has_value());
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Manifests, ManifestCaseTest, ::testing::ValuesIn(kManifestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The manifest's signature is bound by time as a file's is: an older signed manifest than the
// installed one is refused even with a higher serial; a custom comment says rollback went unchecked.
TEST_F(ManifestTest, SignatureTimeAndItemName) {
  const std::string path = SignedManifest(ManifestJson({}), *signer_);
  const std::vector<verify::PublicKey> keys{KeyOf(*signer_)};
  // Serial 40 is below the manifest's 42, so the serial alone would let this release in and only
  // the signature's time can refuse it.
  InstalledEntry later = Installed(40);
  // The signature is stamped with the real clock, so the installed time must lie beyond any run:
  // 2790000000 is in the year 2058.
  later.signatureTimestamp = kNow + 1000000000;
  ManifestCheck check = CheckManifest({path, signature_, keys, kManifestUrl, "", &later, kNow, kAsInstalled, "", false, ""});
  // Cut off before the date, which is that of the run.
  EXPECT_THAT(check.decision.detail, StartsWith("Signature check failed: an older release (signed "));

  // The given comment takes the place of minisign's default one, so neither a time nor a file name
  // is signed along with the bytes.
  signature_ = signer_->Sign(path, "tool 2.0.1");
  // The URL ends in latest.json, which does not fit the manifest's name; it is the name "tool"
  // passed in here that the manifest has to match.
  check = CheckManifest({path, signature_, keys, "https://example.org/latest.json", "tool", nullptr, kNow, {}, "", false, ""});
  ASSERT_EQ(check.decision.kind, Kind::Update) << check.decision.detail;
  EXPECT_EQ(check.verified, "manifest tool 2.0.1 (serial 42) signed by key " + signer_->PrintedKeyId() +
                                " (no timestamp: rollback not checked)");
  // The missing time is reported as absent and not as 0, in line with the note in the verified
  // text.
  EXPECT_FALSE(check.signatureTimestamp);
}

// The buckets are those of SHA-256(machine id, name, serial) as Python's hashlib gives them.
TEST(RolloutTest, BucketsAndWhoWaits) {
  const std::string early = "0123456789abcdef0123456789abcdef", middle = "fedcba9876543210fedcba9876543210";
  // Fixed numbers hold the formula in place. A change in what is hashed, or how, would move
  // machines between buckets in the middle of a rollout.
  EXPECT_EQ(RolloutBucket(early, "tool", 42), 0);
  EXPECT_EQ(RolloutBucket(middle, "tool", 42), 40);
  EXPECT_EQ(RolloutBucket("a", "tool", 42), 76);
  Manifest manifest;
  manifest.name = "tool";
  manifest.version = "2.0.1";
  manifest.serial = 42;
  // A machine waits when its bucket is not below the percentage. Bucket 40 waits at 40 and goes at
  // 41; bucket 0 waits at 0 and goes at 1; bucket 76 waits at 20 and goes at 100. Without a
  // percentage nobody waits.
  const std::tuple<std::optional<int>, std::string, bool> cases[] = {
      {std::nullopt, "a", false}, {0, early, true},    {1, early, false},  {40, middle, true},
      {41, middle, false},        {100, "a", false},   {20, "a", true},
  };
  for (const auto& [percent, machine, held] : cases) {
    manifest.rolloutPercent = percent;
    // The -1 only prints a missing percentage; it is not passed to the function.
    EXPECT_EQ(HeldBackByRollout(manifest, machine).has_value(), held) << percent.value_or(-1) << " " << machine;
  }
  manifest.rolloutPercent = 20;
  EXPECT_EQ(HeldBackByRollout(manifest, "a"), "release 2.0.1 is rolling out to 20% of machines; not yet this one");
}

TEST_F(ManifestTest, RolloutHoldsAnUpdateBackUnlessIgnored) {
  // The whole check this time, with a signed rollout member, where the test above asks the rollout
  // functions directly.
  const std::string path = SignedManifest(ManifestJson({.extra = R"(, "rollout": {"percent": 20})"}), *signer_);
  const std::vector<verify::PublicKey> keys{KeyOf(*signer_)};
  // Machine "a" is in bucket 76 for this name and serial, so 20% does not reach it. The same
  // inputs are then reused with one thing changed at a time.
  ManifestInputs inputs{path, signature_, keys, kManifestUrl, "", nullptr, kNow, {}, "a", false, ""};
  ManifestCheck check = CheckManifest(inputs);
  // Waiting counts as Current with a reason, not as Failed: nothing is wrong with the manifest.
  EXPECT_EQ(check.decision.kind, Kind::Current);
  EXPECT_EQ(check.decision.detail, "release 2.0.1 is rolling out to 20% of machines; not yet this one");
  inputs.ignoreRollout = true;
  EXPECT_EQ(CheckManifest(inputs).decision.kind, Kind::Update);
  // Set back first, so that the next Update can come only from the other machine's bucket, which
  // is 0 and below 20.
  inputs.ignoreRollout = false;
  inputs.machineId = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(CheckManifest(inputs).decision.kind, Kind::Update);
}

TEST(ManifestReaderTest, RefusalsSayWhatIsWrong) {
  const std::string file = R"("file": {"url": "t", "size": 1, "sha256": ")" + kSha256 + R"("})";
  // Puts good values before the given members, so a case about file, mirrors or rollout gets past
  // the earlier fields.
  const auto with = [&](const std::string& fields) {
    return R"({"format": 1, "name": "tool", "version": "1", "serial": 1, "expires": "2027-01-31T00:00:00Z", )" +
           fields + "}";
  };
  // Many texts break off right after the faulty field, for instance {"format": 2} with no name at
  // all. They pass only if the reader reports the fields in this order, so reordering its checks
  // changes which reason comes out. February 30 has the right form but is no date. The padding
  // alone is 64 KiB, so that text is over the limit with the other members added.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the manifest is not JSON: parse error at line 1, column 1"},
      {"<html>404</html>", "the manifest is not JSON: "},
      {"[1]", "the manifest is not a JSON object"},
      {R"({"name": "tool"})", "the manifest has no format"},
      {R"({"format": 2})", "the manifest has format 2; this program reads format 1"},
      {R"({"format": "1"})", "the manifest has format \"1\"; this program reads format 1"},
      {R"({"format": 1, "name": ""})", "the manifest's name must be a non-empty string"},
      {R"({"format": 1, "name": "a\u0007b"})", "the manifest's name must be a non-empty string without control"},
      {R"({"format": 1, "name": "t", "version": 2})", "the manifest's version must be"},
      {R"({"format": 1, "name": "t", "version": "2", "serial": -1})", "the manifest's serial must be a whole number"},
      {R"({"format": 1, "name": "t", "version": "2", "serial": 1.5})", "the manifest's serial must be a whole number"},
      {R"({"format": 1, "name": "t", "version": "2", "serial": 1, "expires": "2027-02-30T00:00:00Z", )" + file + "}",
       "the manifest's expires must be a UTC time"},
      {R"({"format": 1, "name": "t", "version": "2", "serial": 1, "expires": "2027-01-31T00:00:00+01:00"})",
       "the manifest's expires must be a UTC time"},
      {with(R"("file": "t")"), "the manifest's file must be an object"},
      {with(R"("file": {"url": "t", "size": -5, "sha256": ")" + kSha256 + R"("})"), "the manifest's file.size must be a whole"},
      {with(R"("file": {"url": "t", "size": 1, "sha256": "abc"})"), "the manifest's file.sha256 must be 64 hex digits"},
      {with(R"("file": {"size": 1, "sha256": ")" + kSha256 + R"("})"), "the manifest's file.url must be a non-empty string"},
      {with(file + R"(, "mirrors": "https://m/t")"), "the manifest's mirrors must be a list of URLs"},
      {with(file + R"(, "mirrors": [""])"), "the manifest's mirrors must be a list of URLs"},
      {with(file + R"(, "rollout": {"percent": 101})"), "the manifest's rollout must be"},
      {with(file + R"(, "rollout": {"percent": 12.5})"), "the manifest's rollout must be"},
      {with(R"("file": {"url": "t", "size": 1, "sha256": ")" + kSha256 + R"(", "chunks": {"url": "i"}})"),
       "the manifest's file.chunks.sha256 must be 64 hex digits"},
      {with(file + ", \"padding\": \"" + std::string(64 * 1024, 'x') + "\""), "the manifest is larger than 64 KiB"},
  };
  for (const auto& [text, reason] : cases) {
    Outcome<Manifest> manifest = ParseManifest(text);
    // Cut to 200 characters because the padded case would otherwise print more than 64 KiB.
    ASSERT_FALSE(manifest) << text.substr(0, 200);
    EXPECT_THAT(manifest.error().reason, StartsWith(reason)) << text.substr(0, 200);
  }
  // Optional parts read, and keys of later formats left alone.
  Outcome<Manifest> full = ParseManifest(with(R"("file": {"url": "t", "size": 1, "sha256": ")" + kSha256 +
                                              R"(", "chunks": {"url": "t.idx", "sha256": ")" + kSha256 +
                                              R"("}}, "rollout": {"percent": 20}, "signed-by": "later")"));
  // The "signed-by" member is unknown to format 1 and must not be an error, or a publisher could
  // not add a key without breaking older readers.
  ASSERT_TRUE(full) << full.error().reason;
  EXPECT_EQ(full.value().rolloutPercent, 20);
  ASSERT_TRUE(full.value().file.chunks);
  EXPECT_EQ(full.value().file.chunks->url, "t.idx");
  // 2027-01-31T00:00:00Z is 20849 days of 86400 seconds after 1970-01-01.
  EXPECT_EQ(full.value().expires, 1801353600);
}

TEST(ResolveUrlTest, AgainstTheManifestUrl) {
  // The base's query and last segment are dropped before joining. Going up more folders than there
  // are stops at the root, a leading // keeps only the scheme, and a base without a path gains a
  // '/'. A base without a scheme gets none added, and an upper-case HTTP is recognised yet
  // returned as written.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://example.org/a/b/tool.json?x=1", "t.bin", "https://example.org/a/b/t.bin"},
      {"https://example.org/a/b/tool.json", "./c/../t.bin", "https://example.org/a/b/t.bin"},
      {"https://example.org/a/tool.json", "../../../t.bin", "https://example.org/t.bin"},
      {"https://example.org/tool.json", "//cdn.example.net/t.bin", "https://cdn.example.net/t.bin"},
      {"https://example.org", "t.bin", "https://example.org/t.bin"},
      {"example.org/dl/tool.json", "t.bin", "example.org/dl/t.bin"},
      {"https://example.org/tool.json", "HTTP://Cache.example.net/t.bin", "HTTP://Cache.example.net/t.bin"},
  };
  for (const auto& [base, reference, expected] : cases) {
    Outcome<std::string> resolved = ResolveUrl(base, reference);
    ASSERT_TRUE(resolved) << reference << ": " << resolved.error().reason;
    EXPECT_EQ(resolved.value(), expected) << base << " + " << reference;
  }
  // Other schemes, an empty reference and one with a line break inside are refused, so a caller
  // gets an error and not an odd URL.
  for (const char* refused : {"ftp://example.org/t.bin", "javascript:alert(1)", "", "t\n.bin"})
    EXPECT_FALSE(ResolveUrl("https://example.org/tool.json", refused)) << refused;
}

// The tool's manifest, signed by minisign, passes the whole check and says what sha256sum says.
TEST_F(ManifestTest, ToolOutputReadBack) {
  const std::string release = dir_.File("tool-2.0.1.bin");
  // 20 bytes with the line end, the size expected below.
  WriteFile(release, "the release's bytes\n");
  const auto printed = RunCapturing({ZORVAN_MANIFEST_PROGRAM, "--name", "tool", "--release", "2.0.1", "--serial",
                                     "1798232680", "--expires", "2027-01-31T00:00:00Z", "--mirror",
                                     "https://mirror.example.net/t.bin", "--rollout", "20", release},
                                    dir_.File("out"));
  ASSERT_EQ(printed.exit_status, 0) << printed.output;
  // A second implementation of the hash, so the tool is not checked against the library's own
  // code. The digest is the first 64 characters of its output.
  const auto sum = RunCapturing({"/usr/bin/sha256sum", release}, dir_.File("sum"));
  Outcome<Manifest> manifest = ParseManifest(printed.output);
  ASSERT_TRUE(manifest) << manifest.error().reason << "\n" << printed.output;
  const Manifest& m = manifest.value();
  EXPECT_EQ(m.name, "tool");
  EXPECT_EQ(m.version, "2.0.1");
  EXPECT_EQ(m.serial, 1798232680u);
  EXPECT_EQ(m.expires, 1801353600);
  // The tool was given a full path but writes only the file's name, which then resolves beside the
  // manifest.
  EXPECT_EQ(m.file.url, "tool-2.0.1.bin");
  EXPECT_EQ(m.file.size, 20u);
  EXPECT_EQ(verify::DigestText(m.file.sha256), sum.output.substr(0, 64));
  EXPECT_EQ(m.mirrors, std::vector<std::string>{"https://mirror.example.net/t.bin"});
  EXPECT_EQ(m.rolloutPercent, 20);

  // Signs exactly what the tool printed, so the remaining checks run on its own bytes and not on a
  // rebuilt text.
  const std::string path = SignedManifest(printed.output, *signer_);
  const std::vector<verify::PublicKey> keys{KeyOf(*signer_)};
  // --rollout 20 holds it back from most machines; taken here regardless, as --now does.
  const ManifestCheck check = CheckManifest({path, signature_, keys, kManifestUrl, "", nullptr, kNow, {}, "", true, ""});
  EXPECT_EQ(check.decision.kind, Kind::Update) << check.decision.detail;
  EXPECT_EQ(check.fileUrl, kFileUrl);

  // Defaults: the serial is now and the manifest holds for 30 days from it.
  const auto defaults = RunCapturing({ZORVAN_MANIFEST_PROGRAM, "--name", "tool", "--release", "2", release},
                                     dir_.File("defaults"));
  ASSERT_EQ(defaults.exit_status, 0) << defaults.output;
  Outcome<Manifest> plain = ParseManifest(defaults.output);
  ASSERT_TRUE(plain) << plain.error().reason;
  // The two values are compared with each other and not with the clock, so a slow run cannot break
  // this: 30 * 86400 is 2592000 seconds. The cast keeps the subtraction signed.
  EXPECT_EQ(plain.value().expires - static_cast<std::int64_t>(plain.value().serial), 30 * 86400);
  EXPECT_FALSE(plain.value().rolloutPercent);
}

// --chunks: the index beside the file (or where told) is what the delta library reads back for
// the same bytes, and the manifest names it by the URL given (or its name) and its sha256.
TEST_F(ManifestTest, ToolChunkIndexReadBack) {
  const std::string release = dir_.File("tool.bin");
  std::string bytes(300 * 1024, '\0');
  // Varied bytes that are the same on each run. A file of zeros would make its chunks hard to tell
  // apart.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(release, bytes);
  struct Case {
    std::vector<std::string> options;
    std::string indexPath;
    std::string url;
  };
  // The first row takes both defaults: the index lies beside the release and the URL is its bare
  // name. The second sets path and URL apart, to show that one is not derived from the other.
  const Case cases[] = {
      {{"--chunks"}, release + ".chunks", "tool.bin.chunks"},
      {{"--chunks", "--chunks-file", dir_.File("i.idx"), "--chunks-url", "https://cdn.example.net/t.chunks"},
       dir_.File("i.idx"), "https://cdn.example.net/t.chunks"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command{ZORVAN_MANIFEST_PROGRAM, "--name", "tool", "--release", "2"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    command.push_back(release);
    const auto printed = RunCapturing(command, dir_.File("out"));
    ASSERT_EQ(printed.exit_status, 0) << printed.output;
    Outcome<Manifest> manifest = ParseManifest(printed.output);
    ASSERT_TRUE(manifest) << manifest.error().reason << "\n" << printed.output;
    ASSERT_TRUE(manifest.value().file.chunks) << printed.output;
    EXPECT_EQ(manifest.value().file.chunks->url, c.url);

    const std::string index = ReadFile(c.indexPath);
    // Hashed from the file on disk, so the manifest must pin the index as it was written. Both
    // sides are turned to text for a readable failure.
    EXPECT_EQ(verify::DigestText(manifest.value().file.chunks->sha256), verify::DigestText(verify::BytesSha256(index)));
    const std::span<const unsigned char> indexBytes(reinterpret_cast<const unsigned char*>(index.data()), index.size());
    auto read = delta::ReadChunkIndex(indexBytes);
    ASSERT_TRUE(read) << read.error().reason;
    const std::span<const unsigned char> fileBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The expected chunks are computed from the original bytes, and the index must hold the same
    // total size and the same chunks.
    EXPECT_EQ(read.value(), (delta::ChunkIndex{bytes.size(), delta::ChunkBytes(fileBytes)}));
    // With a single chunk the comparison above would say little about where the file is cut.
    EXPECT_GT(read.value().chunks.size(), 1u);
  }

  // An index that cannot be written stops the tool before it prints a manifest.
  const auto unwritable = RunCapturing({ZORVAN_MANIFEST_PROGRAM, "--name", "t", "--release", "2", "--chunks",
                                        "--chunks-file", dir_.File("none/i.chunks"), release},
                                       dir_.File("out"));
  // Status 1 marks work that failed, whereas wrong usage gives 2. The folder "none" does not
  // exist, so the index cannot be created there.
  EXPECT_EQ(unwritable.exit_status, 1);
  EXPECT_THAT(unwritable.output, HasSubstr(dir_.File("none/i.chunks")));
  // Searched with its quotes, so it finds the manifest's key and not the word in the path of the
  // error message.
  EXPECT_THAT(unwritable.output, Not(HasSubstr("\"chunks\"")));
}

// --serial auto: one more than the previous manifest's, from --previous or else the --output
// file, which then takes the new manifest whole.
TEST_F(ManifestTest, ToolSerialAuto) {
  const std::string release = dir_.File("t.bin");
  WriteFile(release, "x");
  const std::string output = dir_.File("t.json");
  // Gives 0 for a text that is no manifest. None of the expected serials is 0, so such a text
  // fails the comparison.
  const auto serialOf = [](const std::string& text) {
    const Outcome<Manifest> manifest = ParseManifest(text);
    return manifest ? manifest.value().serial : 0;
  };
  const auto run = [&](std::vector<std::string> options) {
    std::vector<std::string> command{ZORVAN_MANIFEST_PROGRAM, "--name", "t", "--release", "2"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(release);
    return RunCapturing(command, dir_.File("out"));
  };
  // An explicit serial starts the chain, since auto needs a manifest to count from.
  ASSERT_EQ(run({"--serial", "41", "--output", output}).exit_status, 0);
  EXPECT_EQ(serialOf(ReadFile(output)), 41u);
  // The same file is both source and target here, so the tool must read serial 41 before it
  // replaces the file.
  ASSERT_EQ(run({"--serial", "auto", "--output", output}).exit_status, 0);
  EXPECT_EQ(serialOf(ReadFile(output)), 42u);
  // Counts on from the 42 in the file and prints the result, since no --output is given.
  const auto printed = run({"--serial", "auto", "--previous", output});
  ASSERT_EQ(printed.exit_status, 0) << printed.output;
  EXPECT_EQ(serialOf(printed.output), 43u);
  // Valid JSON but no manifest. Starting again from some default serial could fall below one
  // already installed, so the tool has to stop.
  WriteFile(dir_.File("bad.json"), "{}");
  const auto bad = run({"--serial", "auto", "--previous", dir_.File("bad.json")});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_THAT(bad.output, HasSubstr("--serial auto: " + dir_.File("bad.json") + ": not a manifest"));
}

TEST_F(ManifestTest, ToolUsageErrors) {
  const std::string release = dir_.File("t.bin");
  WriteFile(release, "x");
  // Apart from its one mistake each command is complete and its release file exists, so the
  // message can come only from that mistake.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--release", "2", release}, "--name and --release are needed"},
      {{"--name", "t", "--release", "2"}, "expected one FILE"},
      {{"--name", "t", "--release", "2", release, release}, "expected one FILE"},
      {{"--name", "t", "--release", "2", "--rollout", "101", release}, "--rollout"},
      {{"--name", "t", "--release", "2", "--serial", "-3", release}, "--serial"},
      {{"--name", "t", "--release", "2", "--expires", "2020-01-01T00:00:00Z", release}, "already past"},
      {{"--name", "t", "--release", "2", "--expires", "soon", release}, "--expires"},
      {{"--name", "t\tx", "--release", "2", release}, "control character"},
      {{"--name", "t", "--release", "2", "--bogus", release}, "unrecognized option"},
      {{"--name", "t", "--release", "2", "--chunks-url", "x.chunks", release}, "need --chunks"},
      {{"--name", "t", "--version", "2", release}, "the release's version is --release"},
      {{"--name", "t", "--release", "2", "--serial", "auto", release}, "--serial auto needs"},
      {{"--name", "t", "--release", "2", "--previous", release, release}, "needs --serial auto"},
  };
  for (const auto& [arguments, reason] : cases) {
    std::vector<std::string> command{ZORVAN_MANIFEST_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto run = RunCapturing(command, dir_.File("out"));
    // 2 is for a wrong command line. The last check of this test uses a right one with a missing
    // file and expects 1.
    EXPECT_EQ(run.exit_status, 2) << reason;
    EXPECT_THAT(run.output, HasSubstr(reason));
  }
  const auto version = RunCapturing({ZORVAN_MANIFEST_PROGRAM, "--version"}, dir_.File("out"));
  EXPECT_EQ(version.exit_status, 0);
  // The literals join at compile time, so ZORVAN_VERSION must itself be a string literal.
  EXPECT_EQ(version.output, "zorvan-manifest " ZORVAN_VERSION "\n");
  // --help fits a terminal of 80 columns, its last one free.
  const auto help = RunCapturing({ZORVAN_MANIFEST_PROGRAM, "--help"}, dir_.File("out"));
  EXPECT_EQ(help.exit_status, 0);
  std::istringstream lines(help.output);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
  const auto missing = RunCapturing({ZORVAN_MANIFEST_PROGRAM, "--name", "t", "--release", "2", dir_.File("none")},
                                    dir_.File("out"));
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(missing.output, HasSubstr(dir_.File("none")));
}

}  // namespace
}  // namespace zorvan::release
