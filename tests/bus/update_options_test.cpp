// The command line of zorvan-update: what it accepts, and that a password never comes from it.
#include "options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using zorvan_update::ParseOptions;

std::optional<zorvan_update::Options> Parse(std::vector<std::string> words, std::string& why) {
  // ParseOptions gets what main would get: the program name first, then the words of the case. The
  // insertion comes before the pointers are taken because it can move the strings.
  words.insert(words.begin(), "zorvan-update");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // The closing null follows the convention for argv and is not counted, since the count passed on
  // is that of words.
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(words.size()), argv.data(), why);
}

TEST(UpdateOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> words;
    const char* why;
  } cases[] = {
      {{}, "expected URL and LOCALFILE"},
      {{"http://h/f"}, "expected URL and LOCALFILE"},
      {{"http://h/f", "a", "b"}, "expected URL and LOCALFILE"},
      {{"--password", "secret", "http://h/f", "f"}, "never taken on the command line"},
      {{"--password=secret", "http://h/f", "f"}, "never taken on the command line"},
      {{"--user"}, "--user needs a value"},
      {{"--frobnicate", "http://h/f", "f"}, "unknown option --frobnicate"},
      {{"--password-file", "/nonexistent/pw", "http://h/f", "f"}, "cannot read the password file"},
      {{"--password-file", "/dev/null", "--password-stdin", "http://h/f", "f"}, "exclude each other"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(Parse(c.words, why));
    // A case names only a part of the message, so the rest of the wording may change freely.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(UpdateOptions, TakesTheRequestAndMakesThePathAbsolute) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("zorvan-update-password-" + std::to_string(::getpid()));
  // Only the first line is the password, without its CR LF; the space inside it stays.
  std::ofstream(file) << "pa55 word\r\nsecond line\n";
  std::string why;
  // After "--" a word that begins with a dash is an operand, so "-tool" is taken as the local
  // file.
  const auto options = Parse({"--user", "me", "--password-file", file.string(), "--quiet", "--",
                              "http://127.0.0.1/tool", "-tool"},
                             why);
  // The password was read during Parse, so the file can go now, before an ASSERT that might leave
  // the test early.
  std::filesystem::remove(file);
  ASSERT_TRUE(options) << why;
  EXPECT_EQ(options->url, "http://127.0.0.1/tool");
  EXPECT_EQ(options->localFile, (std::filesystem::current_path() / "-tool").string());
  EXPECT_EQ(options->user, "me");
  EXPECT_EQ(options->password, "pa55 word");
  EXPECT_TRUE(options->quiet);
}

}  // namespace
