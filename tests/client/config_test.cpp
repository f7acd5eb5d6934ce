// The configuration file of zorvan-update --all: its targets, and the first fault named by file,
// line and reason before anything runs.
#include "client/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

using quenlo::testing::TempDir;
using quenlo::testing::WriteFile;
using zorvan_update::DefaultConfigPath;
using zorvan_update::LoadConfig;

// LoadConfig checks that a key is well formed, so this one has to be: the cases with "RWabc" are
// refused.
constexpr const char* kKey = "RWR23K7NBz18hYrnOqo7NRkNjbrp+1cwF1J4orNaYkG8HoiDzelOKaTs";
constexpr const char* kHome = "/home/someone";

// Gives each test a directory of its own with a password file and a key file that configurations
// can name. The configuration itself is written anew by each Load, so one test can run many texts
// in turn.
class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() {
    // The second line is there to show that it does not become part of the password.
    WriteFile(dir.File("password"), "pa55word\nnext\n");
    WriteFile(dir.File("key.pub"), std::string("untrusted comment: k\n") + kKey + "\n");
  }

  // The home directory is passed in rather than taken from the environment, so the results do not
  // depend on who runs the tests.
  std::optional<std::vector<zorvan_update::Request>> Load(const std::string& text, std::string& why,
                                                          const std::string& home = kHome) {
    WriteFile(path(), text);
    return LoadConfig(path(), home, why);
  }
  std::string path() const { return dir.File("updates.toml"); }

  TempDir dir;
};

// The three targets differ in what they give: the first has only the required keys, the second
// nearly all with an inline key, the third has file before url and its key in a file. They must
// come back in the order of the text.
TEST_F(ConfigFile, MakesOneRequestPerTarget) {
  std::string why;
  const auto targets = Load(
      "# two tools\n"
      "[[target]]\n"
      "url = \"http://h/a\"\n"
      "file = \"~/bin/a\"\n"
      "\n"
      "[[target]]\n"
      "url = \"https://h/b\"\n"
      "file = \"/opt/tools/../b\"\n"
      "public-key = \"" +
          std::string(kKey) +
          "\"\n"
          "signature-url = \"https://h/b.sig\"\n"
          "sha256 = \"" +
          std::string(64, 'e') +
          "\"\n"
          "user = \"me\"\n"
          "password-file = \"" +
          dir.File("password") +
          "\"\n"
          "\n"
          "[[target]]\n"
          "file = \"/c\"\n"
          "url = \"http://h/c\"\n"
          "public-key-file = \"" +
          dir.File("key.pub") + "\"\n",
      why);
  // ASSERT rather than EXPECT, here and for the size, because the lines below dereference the
  // result and index into it.
  ASSERT_TRUE(targets) << why;
  ASSERT_EQ(targets->size(), 3u);
  const auto& a = (*targets)[0];
  EXPECT_EQ(a.url, "http://h/a");
  // "~/bin/a" with kHome in place of the tilde.
  EXPECT_EQ(a.localFile, "/home/someone/bin/a");
  // Keys that a target leaves out come back as empty strings.
  EXPECT_EQ(a.publicKey, "");
  EXPECT_EQ(a.password, "");
  const auto& b = (*targets)[1];
  EXPECT_EQ(b.url, "https://h/b");
  // The ".." is resolved while loading: "/opt/tools/../b" becomes "/opt/b".
  EXPECT_EQ(b.localFile, "/opt/b");
  EXPECT_EQ(b.publicKey, kKey);
  EXPECT_EQ(b.signatureUrl, "https://h/b.sig");
  EXPECT_EQ(b.sha256, std::string(64, 'e'));
  EXPECT_EQ(b.user, "me");
  EXPECT_EQ(b.password, "pa55word");
  const auto& c = (*targets)[2];
  EXPECT_EQ(c.url, "http://h/c");
  EXPECT_EQ(c.localFile, "/c");
  // A key file is handed on with its whole text, comment line included, whereas an inline key is
  // the bare string.
  EXPECT_EQ(c.publicKey, std::string("untrusted comment: k\n") + kKey + "\n");
}

// Lists of keys for rotation, a release name, and a manifest in place of url.
TEST_F(ConfigFile, KeyListsNamesAndManifests) {
  constexpr const char* kNewKey = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";
  WriteFile(dir.File("new.pub"), std::string("untrusted comment: new\n") + kNewKey + "\n");
  std::string why;
  const auto targets = Load("[[target]]\nmanifest = \"https://h/tool.json\"\nfile = \"/a\"\nname = \"tool\"\n"
                            "public-key = [\"" + std::string(kKey) + "\", \"" + kNewKey + "\"]\n"
                            "[[target]]\nurl = \"https://h/b\"\nfile = \"/b\"\n"
                            "public-key-file = [\"" + dir.File("key.pub") + "\", \"" + dir.File("new.pub") + "\"]\n",
                            why);
  ASSERT_TRUE(targets) << why;
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].manifestUrl, "https://h/tool.json");
  // With a manifest the url stays empty, so a caller can tell the two kinds of target apart.
  EXPECT_EQ((*targets)[0].url, "");
  EXPECT_EQ((*targets)[0].releaseName, "tool");
  // Inline keys are joined by a newline, with none after the last. Key files already end in one,
  // so the texts expected below simply follow each other without a blank line between them.
  EXPECT_EQ((*targets)[0].publicKey, std::string(kKey) + "\n" + kNewKey);
  EXPECT_EQ((*targets)[1].publicKey,
            std::string("untrusted comment: k\n") + kKey + "\nuntrusted comment: new\n" + kNewKey + "\n");
}

TEST_F(ConfigFile, StopsAtTheFirstFaultWithItsLine) {
  const std::string target = "[[target]]\nurl = \"http://h/a\"\nfile = \"/a\"\n";  // lines 1-3
  struct Case {
    std::string text;
    int line;  // 0: none applies
    // Empty for syntax faults, where only the place is checked and the wording is left to the TOML
    // parser.
    std::string reason;
  } cases[] = {
      {target + "url2 = \"unterminated\n", 4, ""},
      {"[[target]]\nurl = \"http://h/a\"\nfile = /a\n", 3, ""},
      {target + "url = \"again\"\n", 4, ""},
      {"[[target]]\nfile = \"/a\"\n", 1, "[[target]] without url or manifest"},
      {target + "manifest = \"https://h/a.json\"\npublic-key = \"" + kKey + "\"\n", 1,
       "url and manifest exclude each other"},
      {"[[target]]\nmanifest = \"https://h/a.json\"\nfile = \"/a\"\n", 1,
       "manifest needs public-key or public-key-file"},
      {target + "manifest = \"\"\n", 4, "manifest is empty"},
      {target + "name = 3\n", 4, "name must be a string"},
      {target + "public-key = [\"" + kKey + "\", 5]\n", 4, "public-key must be a string"},
      {target + "public-key = [\"" + kKey + "\",\n  \"RWabc\"]\n", 5, "public-key: the public key is not base64"},
      {target + "public-key-file = [\"" + dir.File("none.pub") + "\"]\n", 4, "cannot read the public key file"},
      {target + "\n[[target]]\nurl = \"http://h/b\"\n", 5, "[[target]] without file"},
      {"[[target]]\nurl = 5\nfile = \"/a\"\n", 2, "url must be a string"},
      {"[[target]]\nurl = \"http://h/a\"\nfile = [\"/a\"]\n", 3, "file must be a string"},
      {target + "user = true\n", 4, "user must be a string"},
      {target + "sha256 = 12\n", 4, "sha256 must be a string"},
      {target + "mirror = \"http://m/a\"\n", 4, "unknown key 'mirror' in [[target]]"},
      {"verbose = true\n" + target, 1, "unknown key 'verbose': only [[target]] tables"},
      {"[target]\nurl = \"http://h/a\"\nfile = \"/a\"\n", 1, "target must be an array of tables"},
      {"target = \"http://h/a\"\n", 1, "target must be an array of tables"},
      {"[[target]]\nurl = \"\"\nfile = \"/a\"\n", 2, "url is empty"},
      {"[[target]]\nurl = \"http://h/a\"\nfile = \"bin/a\"\n", 3,
       "file must be absolute or begin with ~/"},
      {target + "password-file = \"-\"\n", 4, "password-file must be absolute or begin with ~/"},
      {target + "sha256 = \"abc\"\n", 4, "sha256: the SHA-256 sum has 3 characters"},
      {target + "public-key = \"RWabc\"\n", 4, "public-key: the public key is not base64"},
      {target + "public-key = \"" + kKey + "\"\npublic-key-file = \"" + dir.File("key.pub") +
           "\"\n",
       1, "public-key and public-key-file exclude each other"},
      {target + "public-key-file = \"" + dir.File("none.pub") + "\"\n", 4,
       "cannot read the public key file " + dir.File("none.pub")},
      {target + "password-file = \"" + dir.File("none") + "\"\n", 4,
       "cannot read the password file " + dir.File("none")},
      {target + "password-file = \"" + dir.path() + "\"\n", 4, "not a regular file"},
      // A control byte would cut or change the text where it is used; toml++ keeps an escaped
      // NUL inside the string.
      {"[[target]]\nurl = \"http://h/tool\\u0000.evil\"\nfile = \"/a\"\n", 2,
       "url holds a control byte (0x00 at position 14)"},
      {"[[target]]\nurl = \"http://h/a\"\nfile = \"/a\\u001b\"\n", 3,
       "file holds a control byte (0x1b"},
      {target + "user = \"me\\r\\nX: y\"\n", 4, "user holds a control byte (0x0d"},
      {target + "signature-url = \"http://h/a\\u007f\"\n", 4,
       "signature-url holds a control byte (0x7f"},
      {target + "password-file = \"/pw\\t\"\n", 4, "password-file holds a control byte"},
      {target + "mode = 755\n", 4, "mode must be octal"},
      {target + "mirrors = \"http://m/a\"\n", 4, "mirrors must be a list of URLs"},
      {target + "mirrors = [\"http://m/a\"]\n", 1,
       "mirrors need a public key, a sha256 or a manifest (a mirror is trusted for bytes only)"},
      {target + "cacert = \"ca.pem\"\n", 4, "cacert must be absolute or begin with ~/"},
      {target + "cacert = \"" + dir.File("none.pem") + "\"\n", 4,
       "cacert: cannot read " + dir.File("none.pem")},
      {target + "mode = \"8\"\n", 4, "mode: '8' is no octal mode"},
      {target + "mode = 0o4755\n", 4, "mode: '4755' is no octal mode from 000 to 777"},
      {"", 0, "no [[target]]"},
      {"# nothing yet\n", 0, "no [[target]]"},
  };
  for (const auto& c : cases) {
    // Adds the configuration text to a failure message, as the cases have no names.
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(Load(c.text, why));
    // The expected beginning, such as "<path>:4: ", or "<path>: " when the line is 0.
    const std::string where = path() + (c.line ? ":" + std::to_string(c.line) : "") + ": ";
    EXPECT_EQ(why.substr(0, where.size()), where) << why;
    // The search begins behind the prefix so that a reason cannot be found in the path by
    // accident. An empty reason matches there at once.
    EXPECT_NE(why.find(c.reason, where.size()), std::string::npos) << why;
  }
}

// A new target's bits: the caller's umask unless the target says its mode.
TEST_F(ConfigFile, ModeOfANewTarget) {
  // Three complete lines, so that a case can append its mode as a fourth or append nothing.
  const std::string target = "[[target]]\nurl = \"http://h/a\"\nfile = \"/a\"\n";
  struct Case {
    mode_t umask;
    std::string line;
    // Without a mode the result is 0666 less the umask: 022 gives 0644 and 077 gives 0600. A
    // stated mode is taken as it is, so "755" under umask 077 stays 0755. It may be a string of
    // octal digits or a TOML octal integer.
    uint32_t mode;
  } cases[] = {{022, "", 0644}, {077, "", 0600}, {077, "mode = \"755\"\n", 0755},
               {022, "mode = 0o700\n", 0700}, {0, "mode = \"0640\"\n", 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The umask belongs to the whole process, so it is changed only around Load and put back
    // before the ASSERT, which could otherwise leave the test with it still changed.
    const mode_t saved = ::umask(c.umask);
    std::string why;
    const auto targets = Load(target + c.line, why);
    ::umask(saved);
    ASSERT_TRUE(targets) << why;
    EXPECT_EQ(targets->front().newFileMode, c.mode);
  }
}

// An empty home counts as none: the tilde is refused rather than turned into "/a".
TEST_F(ConfigFile, NeedsAHomeForTilde) {
  std::string why;
  EXPECT_FALSE(Load("[[target]]\nurl = \"http://h/a\"\nfile = \"~/a\"\n", why, ""));
  EXPECT_EQ(why, path() + ":3: file: ~/ needs HOME");
}

// Neither message has a line number, because no text was read. A missing file gives the system's
// error text, a directory a reason of its own.
TEST_F(ConfigFile, SaysWhenTheFileCannotBeRead) {
  std::string why;
  EXPECT_FALSE(LoadConfig(dir.File("missing.toml"), kHome, why));
  EXPECT_EQ(why, dir.File("missing.toml") + ": No such file or directory");
  EXPECT_FALSE(LoadConfig(dir.path(), kHome, why));
  EXPECT_EQ(why, dir.path() + ": not a regular file");
}

// An absolute XDG_CONFIG_HOME wins and needs no home. Unset, empty or relative, it is passed over
// for .config under the home directory, and if that is unset or empty too there is no path at all.
TEST(ConfigPath, FollowsTheXdgBaseDirectories) {
  struct Case {
    // A null pointer stands for an unset variable, as getenv returns it.
    const char* xdgConfigHome;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/xdg", "/home/u", "/xdg/zorvan/updates.toml"},
      {nullptr, "/home/u", "/home/u/.config/zorvan/updates.toml"},
      {"", "/home/u", "/home/u/.config/zorvan/updates.toml"},
      {"relative", "/home/u", "/home/u/.config/zorvan/updates.toml"},
      {"/xdg", nullptr, "/xdg/zorvan/updates.toml"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = DefaultConfigPath(c.xdgConfigHome, c.home);
    // The path is turned into a string to match the type of the expected value. The message
    // replaces null pointers with a word because a null char pointer must not be streamed.
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.expected)
        << (c.xdgConfigHome ? c.xdgConfigHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
