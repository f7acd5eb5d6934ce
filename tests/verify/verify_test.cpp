// The checks against the owner of the format: every signature here is made by the minisign
// program, and every expected digest by sha256sum.
#include "server/verify/verify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/minisign.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; RunProgram hands it to the child as its
// environment.
extern char** environ;

namespace zorvan::verify {
namespace {

using quenlo::testing::ReadFile;
using quenlo::testing::TempDir;
using quenlo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path comes from the build; SetUp stops each test with an install hint when it is empty.
constexpr const char* kMinisign = MINISIGN_PROGRAM;
// Holds no timestamp or file field, so BindingRules can also use it as a comment that binds the
// signature to nothing.
constexpr const char* kComment = "zorvan 2.4.1 for x86-64";

// Runs a program with no input; its exit status, or -1. Its output goes to `output` if named.
int RunProgram(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
  // The pointers lead into the strings of `arguments`, which must stay unchanged until the spawn.
  // The cast is there because the spawn call takes non-const pointers, and the list must end with
  // a null.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH for a name without a slash, such as sha256sum. The error number is the return
  // value, not errno.
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: waiting makes sense only for a child that was started, and the status can
  // be read only after the wait. A child ended by a signal also gives -1.
  if (failed != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A key pair made by the minisign program, with its public half read back from the file through
// ParsePublicKey. Tests using Key() therefore depend on the parser too.
struct KeyPair : quenlo::testing::MinisignKeys {
  KeyPair() : MinisignKeys(kMinisign) {}
  PublicKey Key() const { return ParsePublicKey(ReadFile(publicFile)).value(); }
};

// Text after the last newline is dropped: "a\nb" gives just "a". That suits minisign's files,
// whose lines all end in a newline; a carriage return would stay on its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The ending also follows the last line, so joining the split lines of a text that ends in a
// newline gives the same text back.
std::string JoinLines(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// The signature text with its 2-byte algorithm (line 2) replaced.
std::string WithAlgorithm(const std::string& signature, const char (&algorithm)[3]) {
  std::vector<std::string> lines = SplitLines(signature);
  // Four base64 characters decode to at most three bytes, so a buffer as long as the text is large
  // enough.
  std::vector<unsigned char> bytes(lines[1].size());
  std::size_t length = 0;
  sodium_base642bin(bytes.data(), bytes.size(), lines[1].data(), lines[1].size(), nullptr, &length, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  // Only the label changes; the key id and the signature bytes behind it stay as minisign wrote
  // them.
  std::copy_n(algorithm, 2, bytes.begin());
  std::string encoded(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), length, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing null. Assigning through c_str() leaves it out, as
  // otherwise a null byte would end up inside the line.
  lines[1] = encoded.c_str();
  return JoinLines(lines);
}

// Shares two key pairs among the tests of a suite, so that minisign need not make new ones for
// each test, while the folder and the file are fresh every time. The members are public because
// the functions in the case table, which are not part of the class, use them.
class VerifyTest : public ::testing::Test {
 public:
  // Runs once for each suite built on this fixture, so the parameterised suite gets key pairs of
  // its own.
  static void SetUpTestSuite() {
    signer_ = std::make_unique<KeyPair>();
    other_ = std::make_unique<KeyPair>();
  }
  static void TearDownTestSuite() {
    signer_.reset();
    other_.reset();
  }

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can use both key pairs
    // without checking them again.
    ASSERT_NE(std::string(kMinisign), "") << "the minisign program is missing: apt-get install minisign";
    ASSERT_TRUE(signer_->made && other_->made) << "minisign -G -W could not make a key pair";
    WriteFile(file_, "#!/bin/sh\necho the new program\n");
  }

  // minisign's signature of `file` by `keys`: ED, or Ed when legacy; the trusted comment given
  // or minisign's own when empty.
  std::string Sign(const std::string& file, bool legacy, const KeyPair& keys,
                   const std::string& comment = kComment) {
    // An empty result marks a failed signing. The check is a non-fatal one because a fatal one
    // cannot be used in a function that returns a value.
    std::string signature = keys.Sign(file, comment, legacy);
    EXPECT_NE(signature, "") << "minisign -S failed";
    return signature;
  }
  std::string Sign(bool legacy) { return Sign(file_, legacy, *signer_); }
  // The same key's signature of another file with the same trusted comment.
  std::string SignOther(bool legacy) {
    // Goes beside the program under another name, so the file being checked keeps its bytes.
    std::string otherFile = dir_.File("other");
    WriteFile(otherFile, "another program");
    return Sign(otherFile, legacy, *signer_);
  }

  // The file's digest as sha256sum prints it.
  std::string Sha256sum() {
    EXPECT_EQ(RunProgram({"sha256sum", file_}, dir_.File("sum")), 0) << "sha256sum failed";
    // The tool prints 64 hex digits followed by the file's name; the cut keeps the digits.
    return ReadFile(dir_.File("sum")).substr(0, 64);
  }

  static std::unique_ptr<KeyPair> signer_, other_;
  TempDir dir_;
  // Must stay below dir_, since members are initialised in the order they are declared. The name
  // matters as well: minisign writes it into its own trusted comment, and a test looks for
  // "file:program".
  std::string file_ = dir_.File("program");
};
std::unique_ptr<KeyPair> VerifyTest::signer_, VerifyTest::other_;

// One way to alter a good signature or its file, with the exact reason the check must then give.
struct SignatureCase {
  const char* name;
  // Turns the good signature of the file into the signature checked; may change the file.
  std::function<std::string(VerifyTest& test, const std::string& good, bool legacy)> make;
  const char* reason;  // nullptr: the signature verifies
};

std::string Keep(VerifyTest&, const std::string& good, bool) { return good; }

std::string ReplaceLine(const std::string& signature, std::size_t index, const std::string& line) {
  std::vector<std::string> lines = SplitLines(signature);
  lines[index] = line;
  return JoinLines(lines);
}

// Each row starts from a signature that verifies and changes one thing. The reasons are compared
// whole, so rewording a message in the checker means changing it here too.
const SignatureCase kSignatureCases[] = {
    {"Good", Keep, nullptr},
    {"CrlfLineEnds", [](VerifyTest&, const std::string& good, bool) { return JoinLines(SplitLines(good), "\r\n"); },
     nullptr},
    {"NoFinalLineEnd", [](VerifyTest&, const std::string& good, bool) { return good.substr(0, good.size() - 1); },
     nullptr},
    {"UntrustedCommentChanged",
     [](VerifyTest&, const std::string& good, bool) { return ReplaceLine(good, 0, "untrusted comment: anything"); },
     nullptr},
    {"FileChangedAfterSigning",
     [](VerifyTest& test, const std::string& good, bool) {
       // As long as the text SetUp wrote, "old" for "new", so the size cannot give the change
       // away.
       WriteFile(test.file_, "#!/bin/sh\necho the old program\n");
       return good;
     },
     "the file does not match its signature"},
    {"FileSignatureOfAnotherFile",
     [](VerifyTest& test, const std::string& good, bool legacy) {
       return ReplaceLine(good, 1, SplitLines(test.SignOther(legacy))[1]);
     },
     "the file does not match its signature"},
    {"AlgorithmRelabelled",
     [](VerifyTest&, const std::string& good, bool legacy) { return WithAlgorithm(good, legacy ? "ED" : "Ed"); },
     "the file does not match its signature"},
    {"UnknownAlgorithm", [](VerifyTest&, const std::string& good, bool) { return WithAlgorithm(good, "Xy"); },
     "unknown signature algorithm"},
    {"TrustedCommentChanged",
     [](VerifyTest&, const std::string& good, bool) { return ReplaceLine(good, 2, "trusted comment: zorvan 9.9.9"); },
     "the trusted comment does not match its signature"},
    {"GlobalSignatureOfAnotherFile",
     [](VerifyTest& test, const std::string& good, bool legacy) {
       return ReplaceLine(good, 3, SplitLines(test.SignOther(legacy))[3]);
     },
     "the trusted comment does not match its signature"},
    {"Empty", [](VerifyTest&, const std::string&, bool) { return std::string(); }, "no signature"},
    {"OnlyBlankLines", [](VerifyTest&, const std::string&, bool) { return std::string("\n \r\n\n"); },
     "no signature"},
    {"Garbage", [](VerifyTest&, const std::string&, bool) { return std::string("<html>404 Not Found</html>\n"); },
     "unreadable signature (not 4 lines)"},
    {"FifthLine", [](VerifyTest&, const std::string& good, bool) { return good + "extra\n"; },
     "unreadable signature (not 4 lines)"},
    {"NoUntrustedComment",
     [](VerifyTest&, const std::string& good, bool) { return ReplaceLine(good, 0, "comment: x"); },
     "unreadable signature (line 1 is not an untrusted comment)"},
    {"SignatureLineNotBase64",
     [](VerifyTest&, const std::string& good, bool) { return ReplaceLine(good, 1, "RUQ!not*base64"); },
     "unreadable signature (line 2 is not a signature)"},
    {"SignatureLineCut",
     [](VerifyTest&, const std::string& good, bool) {
       // 96 characters are still proper base64 but decode to 72 bytes. A signature needs 74: 2 for
       // the algorithm, 8 for the key id and 64 for the signature itself.
       return ReplaceLine(good, 1, SplitLines(good)[1].substr(0, 96));
     },
     "unreadable signature (line 2 is not a signature)"},
    {"NoTrustedCommentPrefix",
     [](VerifyTest&, const std::string& good, bool) { return ReplaceLine(good, 2, kComment); },
     "unreadable signature (line 3 is not a trusted comment)"},
    {"GlobalSignatureCut",
     [](VerifyTest&, const std::string& good, bool) { return ReplaceLine(good, 3, "AAAA"); },
     "unreadable signature (line 4 is not a signature)"},
    {"LargerThan64KiB",
     [](VerifyTest&, const std::string& good, bool) {
       // The line keeps its proper prefix and untrusted comments may hold anything, so the size
       // alone is the reason for the refusal.
       return ReplaceLine(good, 0, "untrusted comment: " + std::string(64 * 1024, 'x'));
     },
     "unreadable signature (larger than 64 KiB)"},
};

// The parameter pairs a row of the table with a flag for the legacy algorithm.
class SignatureCaseTest : public VerifyTest,
                          public ::testing::WithParamInterface<std::tuple<SignatureCase, bool>> {};

TEST_P(SignatureCaseTest, VerifiesOrSaysWhy) {
  const auto& [signatureCase, legacy] = GetParam();
  // The file is signed before `make` is called, because arguments are evaluated first. A case that
  // rewrites the file therefore leaves a signature of the old bytes.
  std::string signature = signatureCase.make(*this, Sign(legacy), legacy);
  Outcome<SignedBy> outcome = VerifySignature(file_, signature, signer_->Key());
  if (signatureCase.reason == nullptr) {
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(outcome.value().keyId, signer_->PrintedKeyId());
    EXPECT_EQ(outcome.value().trustedComment, kComment);
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().reason, signatureCase.reason);
  }
}

// Runs each row with both algorithms and names the result after the two, for example Good_Hashed
// and Good_Legacy. GoogleTest needs these names to be unique, so two rows must not share one.
INSTANTIATE_TEST_SUITE_P(BothAlgorithms, SignatureCaseTest,
                         ::testing::Combine(::testing::ValuesIn(kSignatureCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Legacy" : "_Hashed");
                         });

TEST_F(VerifyTest, AnotherKeysSignatureNamesBothKeyIds) {
  // The signature is a valid one for this file; just the key differs. The reason must name the
  // signer's id first and the expected id second.
  Outcome<SignedBy> outcome = VerifySignature(file_, Sign(file_, false, *other_), signer_->Key());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, "signed by another key (key id " + other_->PrintedKeyId() + ", expected " +
                                  signer_->PrintedKeyId() + ")");
}

TEST_F(VerifyTest, MinisignsOwnTrustedCommentComesBackWhole) {
  // The empty comment makes minisign write its own, whose fields are parted by tabs; the tab must
  // survive the check.
  Outcome<SignedBy> outcome = VerifySignature(file_, Sign(file_, false, *signer_, ""), signer_->Key());
  ASSERT_TRUE(outcome) << outcome.error().reason;
  EXPECT_THAT(outcome.value().trustedComment, StartsWith("timestamp:"));
  EXPECT_THAT(outcome.value().trustedComment, HasSubstr("\tfile:program"));
}

// Pieces of several MiB cross every read boundary: a byte changed deep inside must be seen.
TEST_F(VerifyTest, LargeFileStreamsThroughEveryCheck) {
  // The odd size, 5242897 bytes, is no multiple of any even buffer size, so the last read is a
  // short one.
  std::string content(5 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on each run.
  std::mt19937 random(13);
  std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
  WriteFile(file_, content);
  std::string digest = Sha256sum();
  // Both signatures must be made before the content changes below, or they would fit the new
  // bytes.
  std::string hashed = Sign(false), legacy = Sign(true);

  EXPECT_TRUE(VerifySignature(file_, hashed, signer_->Key()));
  EXPECT_TRUE(VerifySignature(file_, legacy, signer_->Key()));
  Outcome<std::string> sum = CheckSha256(file_, ParseSha256(digest).value());
  ASSERT_TRUE(sum) << sum.error().reason;
  EXPECT_EQ(sum.value(), digest);

  // Flips the lowest bit of the byte at offset 3145733. The size stays the same, so the change can
  // be found only by reading that far.
  content[3 * 1024 * 1024 + 5] ^= 1;
  WriteFile(file_, content);
  EXPECT_EQ(VerifySignature(file_, hashed, signer_->Key()).error().reason, "the file does not match its signature");
  EXPECT_EQ(VerifySignature(file_, legacy, signer_->Key()).error().reason, "the file does not match its signature");
  EXPECT_FALSE(CheckSha256(file_, ParseSha256(digest).value()));
}

TEST_F(VerifyTest, AnEmptyFileCanBeSignedAndChecked) {
  WriteFile(file_, "");
  // With no bytes to read, both algorithms must still reach a result instead of taking the empty
  // read for an error.
  EXPECT_TRUE(VerifySignature(file_, Sign(false), signer_->Key()));
  EXPECT_TRUE(VerifySignature(file_, Sign(true), signer_->Key()));
  // The pin is wrong on purpose: the reason then shows the digest that was computed, which must be
  // SHA-256's well-known value for no input.
  EXPECT_EQ(CheckSha256(file_, ParseSha256(std::string(64, '0')).value()).error().reason,
            "expected " + std::string(64, '0') +
                ", got e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Only a regular file is read, never through a symbolic link, and a missing one is a reason.
TEST_F(VerifyTest, FilesThatCannotBeCheckedGiveAReason) {
  std::string signature = Sign(false);
  // Leads to the very file that was signed, so following the link would let the signature pass.
  std::filesystem::create_symlink(file_, dir_.File("link"));
  ::mkfifo(dir_.File("fifo").c_str(), 0600);
  // Its value does not matter, as none of the paths gets as far as a comparison.
  Sha256Digest anyDigest;
  // Nothing ever writes to the fifo, so an open that waits for a writer would hang the test here.
  // The "." stands for the folder itself.
  for (const char* name : {"link", "fifo", "missing", "."}) {
    std::string path = dir_.File(name);
    EXPECT_THAT(VerifySignature(path, signature, signer_->Key()).error().reason, StartsWith("cannot ")) << name;
    EXPECT_THAT(CheckSha256(path, anyDigest).error().reason, HasSubstr(path)) << name;
  }
  // The two kinds fail at different steps: the fifo is refused for its type, the link already at
  // the open.
  EXPECT_THAT(CheckSha256(dir_.File("fifo"), anyDigest).error().reason, HasSubstr("not a regular file"));
  EXPECT_THAT(CheckSha256(dir_.File("link"), anyDigest).error().reason, StartsWith("cannot open"));
}

TEST_F(VerifyTest, PublicKeyAsLineOrWholeFile) {
  std::string pub = ReadFile(signer_->publicFile);
  // A .pub file has a comment on its first line and the key in base64 on its second.
  std::string line = SplitLines(pub)[1];
  // The bare line, the whole file, stray blanks around the line and CRLF endings must all give the
  // same key.
  for (const std::string& text : {pub, line, line + "\n", "  " + line + " \r\n", JoinLines(SplitLines(pub), "\r\n")}) {
    Outcome<PublicKey> key = ParsePublicKey(text);
    ASSERT_TRUE(key) << text << ": " << key.error().reason;
    EXPECT_EQ(KeyIdText(key.value().keyId), signer_->PrintedKeyId());
    EXPECT_TRUE(VerifySignature(file_, Sign(false), key.value())) << text;
  }
}

TEST_F(VerifyTest, MalformedPublicKeysAreRefusedWithAReason) {
  std::string line = SplitLines(ReadFile(signer_->publicFile))[1];
  // A key is 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key, or 56 base64
  // characters. Cutting 4 characters takes away 3 bytes, hence the 39. The secret key file has the
  // same two-line layout, so its length is what gives it away.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the public key is empty"},
      {" \n\t", "the public key is empty"},
      {"RWQ!!not base64", "the public key is not base64"},
      {"untrusted comment: minisign public key", "the public key is not base64"},
      {"untrusted comment: a\n" + line + "\n" + line, "neither a base64 line nor a .pub file's text"},
      {line + "\n" + line, "neither a base64 line nor a .pub file's text"},
      {line.substr(0, line.size() - 4), "the public key has 39 bytes, not 42"},
      {ReadFile(signer_->secretFile), "the public key has 158 bytes, not 42"},
      {"WHgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "not a minisign Ed25519 key"},
  };
  for (const auto& [text, reason] : cases) {
    Outcome<PublicKey> key = ParsePublicKey(text);
    ASSERT_FALSE(key) << text;
    EXPECT_THAT(key.error().reason, HasSubstr(reason)) << text;
  }
}

TEST_F(VerifyTest, Sha256PinsInEitherCase) {
  std::string digest = Sha256sum();
  std::string upper = digest;
  // The parameter is unsigned because toupper is undefined for negative values other than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A digest without letters would be the same in both cases and the loop would prove nothing
  // about upper case.
  ASSERT_NE(upper, digest);
  for (const std::string& pin : {digest, upper}) {
    Outcome<Sha256Digest> parsed = ParseSha256(pin);
    ASSERT_TRUE(parsed) << parsed.error().reason;
    // Whatever case the pin was written in, the text made from it is lower case.
    EXPECT_EQ(DigestText(parsed.value()), digest);
    Outcome<std::string> sum = CheckSha256(file_, parsed.value());
    ASSERT_TRUE(sum) << sum.error().reason;
    EXPECT_EQ(sum.value(), digest);
  }
  // The pin goes in with capitals and must come back in lower case in the reason.
  std::string wrong = std::string(63, 'A') + "b";
  Outcome<std::string> sum = CheckSha256(file_, ParseSha256(wrong).value());
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().reason, "expected " + std::string(63, 'a') + "b, got " + digest);
}

TEST(Sha256PinTest, MalformedPinsAreRefusedWithAReason) {
  std::string good(64, 'a');
  // Each row has one fault. The rows with a wrong character keep the length at 64, for example
  // "0x" plus 62 digits, so they get past the length check. Unlike a public key, a pin is not
  // trimmed: one newline makes it 65 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "has 0 characters, not 64 hex digits"},
      {good.substr(1), "has 63 characters, not 64 hex digits"},
      {good + "a", "has 65 characters, not 64 hex digits"},
      {good + "\n", "has 65 characters, not 64 hex digits"},
      {"0x" + good.substr(2), "a character that is not a hex digit"},
      {good.substr(1) + "g", "a character that is not a hex digit"},
      {good.substr(0, 32) + " " + good.substr(33), "a character that is not a hex digit"},
  };
  for (const auto& [text, reason] : cases) {
    Outcome<Sha256Digest> pin = ParseSha256(text);
    ASSERT_FALSE(pin) << text;
    EXPECT_THAT(pin.error().reason, HasSubstr(reason)) << text;
  }
}

// The texts the server raises and shows for each mix of expectations.
TEST_F(VerifyTest, DownloadCheckTexts) {
  std::string digest = Sha256sum();
  std::string signedText = "signed by key " + signer_->PrintedKeyId() + ": " + kComment;
  Sha256Digest pin = ParseSha256(digest).value();
  // Left at its default, which the expected texts below show as 64 zeros.
  Sha256Digest wrongPin;
  std::string signature = Sign(false);
  // The expectations' members side by side in each case: GCC 12 at -O3 takes a nested
  // Expectations in a table of aggregates for maybe uninitialized.
  struct Case {
    std::optional<PublicKey> key;
    std::string signatureText;
    std::optional<Sha256Digest> sha256;
    bool ok;
    std::string text;
  };
  // A row with a key and a pin must pass both checks: a right pin does not make up for a missing
  // or foreign signature. When both pass, the pin's text comes first and a semicolon parts the
  // two.
  const Case cases[] = {
      {std::nullopt, "", std::nullopt, true, ""},
      {signer_->Key(), signature, std::nullopt, true, signedText},
      {std::nullopt, "", pin, true, "sha256 " + digest},
      {signer_->Key(), signature, pin, true, "sha256 " + digest + "; " + signedText},
      {signer_->Key(), "", pin, false, "Signature check failed: no signature"},
      {other_->Key(), signature, pin, false, "Signature check failed: signed by another key (key id "},
      {signer_->Key(), signature, wrongPin, false,
       "Checksum mismatch: expected " + std::string(64, '0') + ", got " + digest},
      {std::nullopt, "", wrongPin, false, "Checksum mismatch: expected "},
  };
  for (const Case& c : cases) {
    Outcome<std::string> outcome = CheckDownload(file_, {c.key, c.signatureText, c.sha256});
    // Fatal on a mismatch, because the next line reads the value or the error depending on what
    // the row expects.
    ASSERT_EQ(outcome.has_value(), c.ok) << c.text;
    EXPECT_THAT(c.ok ? outcome.value() : outcome.error().reason, StartsWith(c.text));
    if (c.ok) {
      // Passing texts must match in full. The failing rows may give just the start, which spares
      // them the key ids and digests that follow.
      EXPECT_EQ(outcome.value(), c.text);
    }
  }
}

// Signatures bound to a name and a time: the file's name comes from minisign's default comment,
// so each case signs a file under the name it claims.
TEST_F(VerifyTest, BindingRules) {
  constexpr std::int64_t kJanuary = 1767225600, kJune = 1780272000;  // 2026-01-01, 2026-06-01
  const std::string noTimestamp = " (no timestamp: rollback not checked)";
  struct Case {
    const char* name;
    const char* signedName;  // the file signed
    std::string comment;     // "": minisign's own
    std::optional<std::int64_t> installed;
    std::string failure;  // "": passes
    std::string suffix;
  };
  // Only a strictly older timestamp is refused, so installing the same release again passes. A
  // comment without a usable timestamp binds nothing: the last two rows sign tool-b, are checked
  // as tool-a and still pass, with a suffix saying that rollback was not checked.
  const Case cases[] = {
      {"DefaultComment", "tool-a", "", std::nullopt, "", ""},
      {"DefaultCommentNewerThanInstalled", "tool-a", "", kJune, "", ""},
      {"OtherName", "tool-b", "", std::nullopt, "Signature check failed: signed for 'tool-b', not 'tool-a'", ""},
      {"OlderTimestamp", "tool-a", "timestamp:" + std::to_string(kJanuary) + "\tfile:tool-a", kJune,
       "Signature check failed: an older release (signed 2026-01-01T00:00:00Z) than the installed one (signed "
       "2026-06-01T00:00:00Z)",
       ""},
      {"SameTimestamp", "tool-a", "timestamp:" + std::to_string(kJune) + "\tfile:tool-a\thashed", kJune, "", ""},
      {"CustomComment", "tool-b", kComment, kJune, "", noTimestamp},
      {"FieldsWithoutNumber", "tool-b", "timestamp:soon\tfile:tool-b", kJune, "", noTimestamp},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.File(c.signedName);
    WriteFile(file, "a release");
    // The signature itself must verify in every row, so a failure further down can come only from
    // the binding rules.
    Outcome<SignedBy> signedBy = VerifySignature(file, Sign(file, false, *signer_, c.comment), signer_->Key());
    ASSERT_TRUE(signedBy) << c.name << ": " << signedBy.error().reason;
    Outcome<Binding> binding = CheckBinding(signedBy.value(), "tool-a", c.installed);
    ASSERT_EQ(binding.has_value(), c.failure.empty()) << c.name;
    if (!binding) {
      EXPECT_EQ(binding.error().reason, c.failure) << c.name;
      continue;
    }
    EXPECT_EQ(binding.value().verifiedSuffix, c.suffix) << c.name;
    // An empty suffix and a timestamp go together: a caller gets either the signed time or the
    // note that there is none.
    EXPECT_EQ(binding.value().timestamp.has_value(), c.suffix.empty()) << c.name;
  }
}

// Digests made while the file was written stand for it only while it keeps its identity. The file
// below holds other bytes than the ones hashed, so a pass shows the digests were used and the
// file was not read; once the file changed (grown, or another file put in its place) it is read,
// and those bytes fail. The identity the check saw is what the commit holds the file to.
TEST_F(VerifyTest, WrittenDigestsStandForTheFileOnlyWhileItIsUnchanged) {
  const std::string hashed = ReadFile(file_);
  // Uses the hashed algorithm, which signs the file's BLAKE2b hash, so a digest made earlier can
  // stand in for the bytes. The legacy algorithm signs the bytes themselves.
  const std::string signature = Sign(false);
  WrittenDigests written;
  // The optional must hold a value before its bytes can be written through the pointer.
  written.sha256.emplace();
  crypto_hash_sha256(written.sha256->bytes.data(),
                     reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size());
  // No key is passed, as minisign hashes without one; the output length is that of the array.
  written.blake2b.emplace();
  crypto_generichash(written.blake2b->data(), written.blake2b->size(),
                     reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), nullptr,
                     0);
  struct Case {
    const char* name;
    std::function<void()> change;  // after the digests, before the check
    bool signedCheck;
    std::string failure;  // "": passes without reading the file
  };
  const std::string swapped = dir_.File("swapped");
  const Case cases[] = {
      {"signature, unchanged", [] {}, true, ""},
      {"pin, unchanged", [] {}, false, ""},
      {"signature, grown", [&] { WriteFile(file_, ReadFile(file_) + "x"); }, true,
       "Signature check failed: the file does not match its signature"},
      {"pin, another file in its place",
       [&] {
         // The copy has the same bytes and size as the file it replaces, so just the file's
         // identity tells them apart.
         WriteFile(swapped, ReadFile(file_));
         std::filesystem::rename(swapped, file_);
       },
       false, "Checksum mismatch: expected "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, std::string(hashed.size(), 'z'));  // the same size, other bytes
    // Taken after the overwrite and before the change. Any earlier and the unchanged rows would
    // fail; any later and the changed rows would pass.
    written.file = IdentityOf(file_).value();
    c.change();
    // Built anew for each row, so a key or pin from one row cannot carry over into the next.
    BoundExpectations expected;
    if (c.signedCheck) {
      expected.keys = {signer_->Key()};
      expected.signatureText = signature;
      expected.expectedName = "program";
    } else {
      expected.sha256 = written.sha256;
    }
    expected.written = written;
    Outcome<CheckedDownload> checked = CheckBoundDownload(file_, expected);
    if (!c.failure.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().reason, StartsWith(c.failure));
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().reason;
    // This is the digest handed in, not that of the 'z' bytes now on disk, which shows where the
    // result came from.
    EXPECT_EQ(checked.value().sha256, DigestText(*written.sha256));
    EXPECT_EQ(checked.value().file, IdentityOf(file_));
  }
}

TEST(ExpectedSignedNameTest, LastSegmentDecodedOrTheReleaseName) {
  // The query and fragment are cut off and escapes are decoded, so "tool%2Da%20x" becomes "tool-a
  // x". Broken escapes such as "%zz" stay as they are. A release name wins over the segment
  // "latest", and an address ending in a slash gives no name.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://example.org/d/tool-a?v=2#top", "", "tool-a"},
      {"http://example.org/tool%2Da%20x", "", "tool-a x"},
      {"example.org/tool%zz%4", "", "tool%zz%4"},
      {"https://example.org/latest", "tool-a", "tool-a"},
      {"https://example.org/", "", ""},
  };
  for (const auto& [url, releaseName, expected] : cases) EXPECT_EQ(ExpectedSignedName(url, releaseName), expected) << url;
}

// A publisher rotates by shipping the new key beside the old one before signing with it.
TEST_F(VerifyTest, KeyRotation) {
  KeyPair stranger;
  // SetUp checks the two shared pairs but not this one.
  ASSERT_TRUE(stranger.made);
  const std::string byOld = Sign(file_, false, *signer_), byNew = Sign(file_, false, *other_);
  const std::vector<PublicKey> oldOnly{signer_->Key()}, newOnly{other_->Key()},
      both{signer_->Key(), other_->Key()};
  struct Case {
    const std::string* signature;
    const std::vector<PublicKey>* trusted;
    const KeyPair* signedBy;  // nullptr: refused
  };
  // The old key's signature passes while that key is trusted, alone or beside the new one, and
  // fails once just the new key is left. The signer reported must be the key that matched, not
  // simply the first in the list.
  const Case cases[] = {
      {&byOld, &oldOnly, signer_.get()}, {&byOld, &both, signer_.get()}, {&byOld, &newOnly, nullptr},
      {&byNew, &both, other_.get()},     {&byNew, &oldOnly, nullptr},
  };
  for (const Case& c : cases) {
    Outcome<SignedBy> outcome = VerifySignatureByAny(file_, *c.signature, *c.trusted);
    ASSERT_EQ(outcome.has_value(), c.signedBy != nullptr) << outcome.error().reason;
    if (c.signedBy) {
      EXPECT_EQ(outcome.value().keyId, c.signedBy->PrintedKeyId());
    }
  }
  Outcome<SignedBy> refused = VerifySignatureByAny(file_, Sign(file_, false, stranger), both);
  ASSERT_FALSE(refused);
  // The expected ids stand in the order of the trusted list, joined by "or".
  EXPECT_EQ(refused.error().reason, "signed by another key (key id " + stranger.PrintedKeyId() + ", expected " +
                                  signer_->PrintedKeyId() + " or " + other_->PrintedKeyId() + ")");
}

TEST_F(VerifyTest, KeyListsOfLinesAndPubTexts) {
  const std::string oldPub = ReadFile(signer_->publicFile), newPub = ReadFile(other_->publicFile);
  const std::string newLine = SplitLines(newPub)[1];
  // Whole .pub texts and bare key lines may be mixed, with blank lines and CRLF endings between
  // them. The keys must come back in the order they were written.
  for (const std::string& text : {oldPub + newPub, oldPub + "\n\n" + newLine + "\r\n", SplitLines(oldPub)[1] + "\n" + newPub}) {
    Outcome<std::vector<PublicKey>> keys = ParsePublicKeys(text);
    ASSERT_TRUE(keys) << text << ": " << keys.error().reason;
    ASSERT_EQ(keys.value().size(), 2u) << text;
    EXPECT_EQ(KeyIdText(keys.value()[0].keyId), signer_->PrintedKeyId());
    EXPECT_EQ(KeyIdText(keys.value()[1].keyId), other_->PrintedKeyId());
  }
  // Comment lines do not count as keys, so a text with nothing else is empty. In a longer list the
  // reason gives the position among the keys, not the line: the bad key is on the third line but
  // is called key 2.
  const std::pair<std::string, std::string> refused[] = {
      {"", "the public key is empty"},
      {"untrusted comment: only a comment\n", "the public key is empty"},
      {"RWQ!!not base64", "the public key is not base64"},
      {oldPub + "RWQ!!not base64\n", "key 2: the public key is not base64"},
  };
  for (const auto& [text, reason] : refused) EXPECT_EQ(ParsePublicKeys(text).error().reason, reason) << text;
}

}  // namespace
}  // namespace zorvan::verify

namespace zorvan::verify {
namespace {

// The manifest path checks bytes in memory and, before a download, the trusted comment alone:
// both must agree with the file check for either algorithm, and neither may pass other bytes or
// another key.
TEST_F(VerifyTest, BytesAndTrustedCommentAgreeWithTheFileCheck) {
  const std::string bytes = ReadFile(file_);
  const std::vector<PublicKey> keys{signer_->Key()};
  const std::vector<PublicKey> strangers{other_->Key()};
  // The false round makes the hashed form, ED, and the true round the legacy form, Ed.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    const std::string signature = Sign(legacy);
    Outcome<SignedBy> good = VerifyBytesSignatureByAny(bytes, signature, keys);
    ASSERT_TRUE(good) << good.error().reason;
    EXPECT_EQ(good.value().trustedComment, kComment);
    Outcome<SignedBy> changed = VerifyBytesSignatureByAny(bytes + "!", signature, keys);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().reason, "the file does not match its signature");
    // The bytes and the signature are both right here; the refusal rests on the signer not being
    // in the list.
    EXPECT_FALSE(VerifyBytesSignatureByAny(bytes, signature, strangers));

    // Takes neither the file nor its bytes, so a pass vouches for the comment and the signer but
    // says nothing about the content.
    Outcome<SignedBy> comment = VerifyTrustedComment(signature, keys);
    ASSERT_TRUE(comment) << comment.error().reason;
    EXPECT_EQ(comment.value().keyId, signer_->PrintedKeyId());
    std::vector<std::string> lines = SplitLines(signature);
    lines[2] += " (edited)";
    Outcome<SignedBy> edited = VerifyTrustedComment(JoinLines(lines), keys);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().reason, "the trusted comment does not match its signature");
    EXPECT_FALSE(VerifyTrustedComment(signature, strangers));
  }
}

}  // namespace
}  // namespace zorvan::verify
