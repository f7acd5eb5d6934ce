// The command line of zorvan-update: what it accepts, getopt's messages for what it does not,
// and that a password never comes from it.
#include "client/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace {

using zorvan_update::Options;
using zorvan_update::ParseOptions;
using Action = Options::Action;

// Feeds command lines to ParseOptions and checks the Options it returns or the reason it gives for
// refusing. The tests call it through Parse, which builds the argv a process would get; Joined and
// InHere serve the failure messages and the expected paths. Two large tables cover accepted and
// refused lines, and the later tests cover settings that need files, several values or state of
// the process. Those that change the umask, standard error or std::cin put it back before an
// assertion can leave the function.
constexpr const char* kKey = "RWR23K7NBz18hYrnOqo7NRkNjbrp+1cwF1J4orNaYkG8HoiDzelOKaTs";
// The same key as it stands in a .pub file: a comment line, then the key, with a newline at the
// end. The tests on several keys rely on that newline.
constexpr const char* kKeyFile =
    "untrusted comment: minisign public key 857C3D07CDAEDC76\n"
    "RWR23K7NBz18hYrnOqo7NRkNjbrp+1cwF1J4orNaYkG8HoiDzelOKaTs\n";
// A sum of valid form, 64 hex digits, for rows where its value does not matter.
const std::string kSum(64, 'a');

// Runs ParseOptions as main would. The words come by value because argv needs writable strings,
// and the program name goes in before any pointer is taken, since the insertion may move the
// strings. The closing null is argv[argc] and is not counted in argc. The words die on return, so
// the Options must own whatever text they keep.
std::optional<Options> Parse(std::vector<std::string> words, std::string& why) {
  words.insert(words.begin(), "zorvan-update");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(words.size()), argv.data(), why);
}

// The brackets make empty words visible in a trace: "u" and "" give "[u] [] ".
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += "[" + w + "] ";
  return text;
}

// The absolute path expected for a relative LOCALFILE. It is computed at run time, so the tests
// work from any directory.
std::string InHere(const std::string& name) {
  return (std::filesystem::current_path() / name).string();
}

TEST(UpdateOptions, TakesWhatItCanUse) {
  // Fields a row leaves out keep their defaults and are compared as well, so a row also shows that
  // its words set none of the other compared options.
  struct Case {
    std::vector<std::string> words;
    Options expected;
  } cases[] = {
      {{"http://h/f", "f"}, {.request = {.url = "http://h/f", .localFile = InHere("f")}}},
      {{"--user=me", "--quiet", "http://h/f", "f"},
       {.quiet = true, .request = {.url = "http://h/f", .localFile = InHere("f"), .user = "me"}}},
      // Operands anywhere, options abbreviated as long as they stay unique.
      {{"http://h/f", "--us", "me", "f", "-q"},
       {.quiet = true, .request = {.url = "http://h/f", .localFile = InHere("f"), .user = "me"}}},
      {{"--check", "--json", "http://h/f", "/opt/../tools/f"},
       {.check = true, .json = true, .request = {.url = "http://h/f", .localFile = "/tools/f"}}},
      {{"-P", kKey, "--sha256=" + std::string(64, 'F'), "--signature-url=http://h/f.sig", "u", "f"},
       {.request = {.url = "u",
                    .localFile = InHere("f"),
                    .publicKey = kKey,
                    .signatureUrl = "http://h/f.sig",
                    .sha256 = std::string(64, 'F')}}},
      {{std::string("-P") + kKey, "--public-key-file=/dev/null", "--help"},
       {.action = Action::ShowHelp}},
      {{"--public-key", kKeyFile, "u", "f"},
       {.request = {.url = "u", .localFile = InHere("f"), .publicKey = kKeyFile}}},
      {{"--", "http://h/f", "-tool"},
       {.request = {.url = "http://h/f", .localFile = InHere("-tool")}}},
      {{"--all"}, {.all = true}},
      {{"--all", "--config=/etc/u.toml", "--check", "--json", "-q"},
       {.check = true, .json = true, .quiet = true, .all = true, .configFile = "/etc/u.toml"}},
      // --help anywhere, even after a mistake; then --version.
      {{"u", "f", "--help"}, {.action = Action::ShowHelp}},
      {{"--bogus", "-h"}, {.action = Action::ShowHelp}},
      {{"--all", "u", "f", "--help"}, {.action = Action::ShowHelp}},
      {{"--version", "--help"}, {.action = Action::ShowHelp}},
      {{"--password=x", "--version"}, {.action = Action::ShowVersion}},
      {{"--version"}, {.action = Action::ShowVersion}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    std::string why;
    const auto options = Parse(c.words, why);
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->action, c.expected.action);
    // For help and version only the action counts. Some of these rows hold mistakes or lack
    // operands, so there is no request to compare.
    if (c.expected.action != Action::Update) continue;
    EXPECT_EQ(options->check, c.expected.check);
    EXPECT_EQ(options->json, c.expected.json);
    EXPECT_EQ(options->quiet, c.expected.quiet);
    EXPECT_EQ(options->all, c.expected.all);
    EXPECT_EQ(options->configFile, c.expected.configFile);
    EXPECT_EQ(options->request.url, c.expected.request.url);
    // The path is made absolute and its dots are resolved: /opt/../tools/f becomes /tools/f.
    EXPECT_EQ(options->request.localFile, c.expected.request.localFile);
    EXPECT_EQ(options->request.user, c.expected.request.user);
    EXPECT_EQ(options->request.password, c.expected.request.password);
    // The key text is kept as given, including the comment line when a whole .pub text is passed
    // to --public-key.
    EXPECT_EQ(options->request.publicKey, c.expected.request.publicKey);
    EXPECT_EQ(options->request.signatureUrl, c.expected.request.signatureUrl);
    // The sum keeps its case too: the row with 64 capital F expects capital F back.
    EXPECT_EQ(options->request.sha256, c.expected.request.sha256);
  }
}

// Covers refusals by cause: operands, getopt's own errors, files, sums, keys, options that do not
// go together, control bytes and numbers out of range. Near misses stand beside plain errors: a
// sum of 63 digits and a g has the right length but a wrong character, and a key with one
// character replaced by ! keeps its length but is no longer base64.
TEST(UpdateOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> words;
    const char* why;
  } cases[] = {
      {{}, "expected URL and LOCALFILE"},
      {{"http://h/f"}, "expected URL and LOCALFILE"},
      {{"http://h/f", "a", "b"}, "expected URL and LOCALFILE"},
      {{"--", "--help"}, "expected URL and LOCALFILE"},
      {{"u", ""}, "cannot resolve"},
      {{"--password", "secret", "http://h/f", "f"},
       "a password is never taken on the command line"},
      {{"--password=secret", "http://h/f", "f"}, "a password is never taken on the command line"},
      {{"--user"}, "option '--user' requires an argument"},
      {{"u", "f", "--sig"}, "option '--signature-url' requires an argument"},
      {{"u", "f", "-p"}, "option requires an argument -- 'p'"},
      {{"--frobnicate", "http://h/f", "f"}, "unrecognized option '--frobnicate'"},
      {{"--frob=1", "http://h/f", "f"}, "unrecognized option '--frob'"},
      {{"-x", "u", "f"}, "invalid option -- 'x'"},
      {{"-qx", "u", "f"}, "invalid option -- 'x'"},
      {{"--quiet=yes", "u", "f"}, "option '--quiet' doesn't allow an argument"},
      {{"--check=1", "u", "f"}, "option '--check' doesn't allow an argument"},
      {{"--pub", "k", "u", "f"}, "option '--pub' is ambiguous"},
      {{"--bogus", "--worse", "u", "f"}, "unrecognized option '--bogus'"},  // the first one
      {{"--password-file", "/nonexistent/pw", "http://h/f", "f"}, "cannot read the password file"},
      {{"--password-file", "/", "u", "f"}, "/: not a regular file"},
      {{"--password-file", "/dev/null", "--password-stdin", "http://h/f", "f"},
       "exclude each other"},
      {{"--password-stdin", "--password-file=/dev/null", "http://h/f", "f"}, "exclude each other"},
      {{"--sha256", "abc", "u", "f"}, "--sha256: the SHA-256 sum has 3 characters, not 64 hex"},
      {{"--sha256", std::string(63, 'a') + "g", "u", "f"}, "--sha256: the SHA-256 sum holds a char"},
      {{"--sha256", std::string(65, 'a'), "u", "f"}, "--sha256: the SHA-256 sum has 65 char"},
      {{"--sha256=", "u", "f"}, "--sha256: the SHA-256 sum has 0 characters"},
      {{"-P", "", "u", "f"}, "--public-key: the public key is empty"},
      {{"-p", "", "u", "f"}, "cannot read the public key file"},
      {{"--password-file=", "u", "f"}, "cannot read the password file"},
      {{"-P", "RWnotakey", "u", "f"}, "--public-key: the public key is not base64"},
      {{"-P", std::string(56, 'A'), "u", "f"}, "--public-key: the public key is not a minisign"},
      {{"-P", std::string(kKey).replace(10, 1, "!"), "u", "f"}, "the public key is not base64"},
      {{"-P", std::string("comment\n") + kKey, "u", "f"}, "key 1: the public key is not base64"},
      {{"-P", kKey, "-P", "RWnotakey", "u", "f"}, "--public-key: the public key is not base64"},
      {{"--manifest", "https://h/tool.json", "-P", kKey, "u", "f"}, "with --manifest, expected LOCALFILE only"},
      {{"--manifest", "https://h/tool.json", "f"}, "--manifest needs a public key (-P or -p)"},
      {{"--all", "--manifest", "https://h/tool.json"}, "with --all, --manifest goes in each [[target]]"},
      {{"--all", "--name", "tool"}, "with --all, --name goes in each [[target]]"},
      {{"-P", kKey, "-p", "/dev/null", "u", "f"}, "--public-key and --public-key-file exclude"},
      {{"-p", "/nonexistent.pub", "u", "f"}, "cannot read the public key file /nonexistent.pub"},
      {{"--all", "u", "f"}, "--all takes no URL or LOCALFILE"},
      {{"--all", "u"}, "--all takes no URL or LOCALFILE"},
      {{"--all", "--user", "me"}, "with --all, --user goes in each [[target]]"},
      {{"--all", "--sha256", kSum}, "with --all, --sha256 goes in each [[target]]"},
      {{"--all", "-P", kKey}, "with --all, --public-key goes in each [[target]]"},
      {{"--config", "x.toml", "u", "f"}, "--config needs --all"},
      // Control bytes never pass into a URL, a path or a name.
      {{"http://h/\x01" "f", "f"}, "URL holds a control byte (0x01 at position 10)"},
      {{"u", "tool\x1b.bin"}, "LOCALFILE holds a control byte (0x1b at position 5)"},
      {{"--user", "me\r\nX: y", "u", "f"}, "--user holds a control byte (0x0d"},
      {{"--signature-url=http://h/\x7f", "u", "f"}, "--signature-url holds a control byte (0x7f"},
      {{"--password-file", "/pw\t", "u", "f"}, "--password-file holds a control byte"},
      {{"--mode", "8", "u", "f"}, "--mode: '8' is no octal mode from 000 to 777"},
      {{"--mode=1755", "u", "f"}, "--mode: '1755' is no octal mode"},
      {{"--mode=", "u", "f"}, "--mode: '' is no octal mode"},
      {{"--mode", "rwx", "u", "f"}, "--mode: 'rwx' is no octal mode"},
      {{"--all", "--mode", "755"}, "with --all, --mode goes in each [[target]]"},
      {{"--retry", "11", "u", "f"}, "--retry: expected a number from 0 to 10, not '11'"},
      {{"--retry=-1", "u", "f"}, "--retry: expected a number from 0 to 10"},
      {{"--mirror", "https://m/f", "u", "f"},
       "--mirror needs a public key, a sha256 or a manifest (a mirror is trusted for bytes only)"},
      {{"--all", "--mirror", "https://m/f"}, "with --all, --mirror goes in each [[target]]"},
      {{"--cacert", "/nonexistent/ca.pem", "u", "f"},
       "--cacert: cannot read /nonexistent/ca.pem: No such file or directory"},
      {{"--cacert", "/", "u", "f"}, "--cacert: cannot read /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    // A fresh string for each row, so a message left by the row before cannot satisfy the search.
    std::string why;
    EXPECT_FALSE(Parse(c.words, why));
    // The expected text is a fragment to be found anywhere in the message, which leaves room for a
    // path, a system error or a longer explanation around it.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// A run's retries, a target's mirrors (with what checks their bytes) and its private authority
// as an absolute path.
TEST(UpdateOptions, RetriesMirrorsAndAnAuthority) {
  quenlo::testing::TempDir dir;
  // An empty file is enough here: parsing asks that the authority's file can be read, not that it
  // holds a certificate.
  quenlo::testing::WriteFile(dir.File("ca.pem"), "");
  std::string why;
  // The sum is there for the mirrors' sake. Without a key, a sum or a manifest, --mirror is
  // refused, as a row of the table above shows.
  const auto options = Parse({"--retry", "3", "--sha256", kSum, "--mirror", "https://a/f",
                              "--mirror", "https://b/f", "--cacert", dir.File("ca.pem"), "u", "f"},
                             why);
  ASSERT_TRUE(options) << why;
  EXPECT_EQ(options->retries, 3);
  // A repeated --mirror adds to the list, and the order of the command line is kept.
  EXPECT_EQ(options->request.mirrors, (std::vector<std::string>{"https://a/f", "https://b/f"}));
  EXPECT_EQ(options->request.caFile, dir.File("ca.pem"));
  EXPECT_EQ(Parse({"u", "f"}, why)->retries, 0);
}

// The options of safe rollouts: the health check split into words, the rollout's settings (also
// with --all, for every target), and --rollback on its own.
TEST(UpdateOptions, RolloutOptions) {
  std::string why;
  auto options = Parse({"--health-check", "check-tool --quick '{}'", "--now", "--machine-id=m1",
                        "--skip-metered", "u", "f"},
                       why);
  ASSERT_TRUE(options) << why;
  // The quotes are gone after splitting, but the braces remain as they are: the target's path is
  // not filled in at this stage.
  EXPECT_EQ(options->request.healthCheck,
            (std::vector<std::string>{"check-tool", "--quick", "{}"}));
  EXPECT_TRUE(options->request.ignoreRollout);
  EXPECT_EQ(options->request.machineId, "m1");
  EXPECT_TRUE(options->skipMetered);

  // With --all there is no URL or LOCALFILE, yet these settings still land in options.request,
  // from where they can apply to all targets. The health check is different: it belongs to a
  // single target and is refused with --all further down.
  options = Parse({"--all", "--now", "--refresh", "--machine-id", "m2", "--skip-metered"}, why);
  ASSERT_TRUE(options) << why;
  EXPECT_TRUE(options->request.ignoreRollout);
  EXPECT_TRUE(options->request.refresh);
  EXPECT_EQ(options->request.machineId, "m2");

  options = Parse({"--rollback", "bin/../f"}, why);
  ASSERT_TRUE(options) << why;
  EXPECT_EQ(options->action, Action::Rollback);
  // The operand of --rollback is resolved like a LOCALFILE, so bin/../f is f in the working
  // directory, but it has a field of its own. An empty one cannot be resolved and is refused
  // below.
  EXPECT_EQ(options->rollbackFile, InHere("f"));

  // The long command has 8 * 1024 + 1 = 8193 characters, one more than the limit allows. Both
  // --rollback rows with an extra word get the same answer, whether that word is an operand or an
  // option.
  struct Refused {
    std::vector<std::string> words;
    const char* why;
  } refused[] = {
      {{"--health-check", "check 'unclosed", "u", "f"}, "--health-check: an unclosed single quote"},
      {{"--health-check", "  ", "u", "f"}, "--health-check: no command"},
      {{"--health-check", std::string(8 * 1024 + 1, 'x'), "u", "f"},
       "--health-check: the command is longer than 8 KiB"},
      {{"--all", "--health-check", "true"}, "with --all, --health-check goes in each [[target]]"},
      {{"--rollback", "f", "u"}, "--rollback takes only its LOCALFILE"},
      {{"--rollback", "f", "--all"}, "--rollback takes only its LOCALFILE"},
      {{"--rollback="}, "cannot resolve"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(Joined(c.words));
    EXPECT_FALSE(Parse(c.words, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(UpdateOptions, ReadsThePasswordAndTheKeyFromFiles) {
  quenlo::testing::TempDir dir;
  // The password is the first line without its line ending, be it \n or \r\n. The space inside
  // belongs to it, and the second line is ignored.
  quenlo::testing::WriteFile(dir.File("password"), "pa55 word\r\nsecond line\n");
  quenlo::testing::WriteFile(dir.File("key.pub"), kKeyFile);
  quenlo::testing::WriteFile(dir.File("other.pub"), "untrusted comment: x\nRWQ\n");
  std::string why;
  // The -- ends the options, so that -tool is taken as LOCALFILE and not as a group of letters.
  auto options = Parse({"--user", "me", "--password-file", dir.File("password"), "-p",
                        dir.File("key.pub"), "--", "http://127.0.0.1/tool", "-tool"},
                       why);
  ASSERT_TRUE(options) << why;
  EXPECT_EQ(options->request.password, "pa55 word");
  // The key file's text is passed on whole, comment line and final newline included.
  EXPECT_EQ(options->request.publicKey, kKeyFile);

  EXPECT_FALSE(Parse({"-p", dir.File("other.pub"), "u", "f"}, why));
  // For a bad key from a file the message opens with the file's path in place of the option's
  // name, so the user knows which file to look at.
  EXPECT_EQ(why, dir.File("other.pub") + ": the public key is not base64");
}

// A new target's bits: 0666 less the caller's umask, unless --mode says them.
TEST(UpdateOptions, ModeOfANewTarget) {
  // Without --mode the bits are 0666 & ~umask: 022 gives 0644, 077 gives 0600 and 002 gives 0664.
  // With --mode the umask takes no part, so 755 stays 0755 even under 077.
  struct Case {
    mode_t umask;
    std::vector<std::string> words;
    uint32_t mode;
  } cases[] = {{022, {"u", "f"}, 0644},
               {077, {"u", "f"}, 0600},
               {002, {"u", "f"}, 0664},
               {077, {"--mode", "755", "u", "f"}, 0755},
               {022, {"--mode=0600", "u", "f"}, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    const mode_t saved = ::umask(c.umask);
    std::string why;
    const auto options = Parse(c.words, why);
    // A umask can be read only by setting another, so this call does two things: it returns the
    // mask ParseOptions left behind and restores the process's own. It stands before ASSERT_TRUE,
    // which would leave the function and let the row's mask reach later tests.
    EXPECT_EQ(::umask(saved), c.umask);  // reading it put it back
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->request.newFileMode, c.mode);
  }
}

// A password file others can read is taken, with a warning that says how to mend it.
TEST(UpdateOptions, WarnsOfAPasswordFileOthersCanRead) {
  quenlo::testing::TempDir dir;
  const std::string file = dir.File("password");
  quenlo::testing::WriteFile(file, "pa55\n");
  // Read permission for the group (0640) or for others (0604) is enough for a warning. 0600 and
  // 0400 give none, as the owner alone can read the file.
  struct Case {
    mode_t mode;
    std::string warning;
  } cases[] = {{0600, ""},
               {0400, ""},
               {0640, "warning: " + file + " is readable by others (mode 0640); chmod 600 " + file + "\n"},
               {0604, "warning: " + file + " is readable by others (mode 0604); chmod 600 " + file + "\n"},
               {0644, "warning: " + file + " is readable by others (mode 0644); chmod 600 " + file + "\n"}};
  for (const auto& c : cases) {
    ::chmod(file.c_str(), c.mode);
    std::string why;
    ::testing::internal::CaptureStderr();
    const auto options = Parse({"--password-file", file, "u", "f"}, why);
    // Fetching the text also ends the capture, so it has to come before ASSERT_TRUE: an early
    // return would leave standard error redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->request.password, "pa55");
  }
}

// Keys for rotation: every -P, or every -p file, each on a line of its own; a manifest in place of
// the file's URL.
TEST(UpdateOptions, SeveralKeysANameAndAManifest) {
  constexpr const char* kNewKey = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";
  quenlo::testing::TempDir dir;
  quenlo::testing::WriteFile(dir.File("old.pub"), kKeyFile);
  // Written without a newline at its end, unlike old.pub, to test how the texts are joined.
  quenlo::testing::WriteFile(dir.File("new.pub"), std::string("untrusted comment: new\n") + kNewKey);
  std::string why;
  auto options = Parse({"-P", kKey, "--name", "tool", "-P", kNewKey, "http://h/latest", "f"}, why);
  ASSERT_TRUE(options) << why;
  // The keys are joined by a newline in the order given, and the --name between them makes no
  // difference.
  EXPECT_EQ(options->request.publicKey, std::string(kKey) + "\n" + kNewKey);
  EXPECT_EQ(options->request.releaseName, "tool");
  EXPECT_EQ(options->request.manifestUrl, "");

  options = Parse({"-p", dir.File("new.pub"), "-p", dir.File("old.pub"), "--manifest", "https://h/tool.json", "f"},
                  why);
  ASSERT_TRUE(options) << why;
  // The newline between the files has to be added: new.pub ends in its key, which would otherwise
  // run into the comment line of old.pub.
  EXPECT_EQ(options->request.publicKey, std::string("untrusted comment: new\n") + kNewKey + "\n" + kKeyFile);
  EXPECT_EQ(options->request.manifestUrl, "https://h/tool.json");
  // A manifest takes the place of the URL, so the one operand left is LOCALFILE and url stays
  // empty.
  EXPECT_EQ(options->request.url, "");
  EXPECT_EQ(options->request.localFile, InHere("f"));

  // A .pub text followed by another key line is two keys.
  options = Parse({"-P", kKeyFile + std::string(kNewKey), "u", "f"}, why);
  // kKeyFile ends in a newline, so the second key starts a line of its own and is accepted.
  ASSERT_TRUE(options) << why;
}

TEST(UpdateOptions, ReadsThePasswordFromStandardInput) {
  for (const char* option : {"--password-stdin", "--password-file=-"}) {
    SCOPED_TRACE(option);
    std::istringstream input("from stdin\nnot this\n");
    // ParseOptions reads the password through std::cin, so swapping its buffer is enough to supply
    // the input without touching the process's real standard input.
    auto* const saved = std::cin.rdbuf(input.rdbuf());
    std::string why;
    const auto options = Parse({option, "u", "f"}, why);
    // The old buffer goes back before anything can leave the loop body. input is destroyed at the
    // end of each round, and std::cin would be left pointing at its dead buffer.
    std::cin.rdbuf(saved);
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->request.password, "from stdin");
  }
}

}  // namespace
