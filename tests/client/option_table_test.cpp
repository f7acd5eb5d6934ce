// Every option of the table is in --help, the manual page and the bash completion, and nothing
// else is offered there; the manual's CONFIGURATION names every key of the configuration file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "client/options.h"

namespace {

std::string SourceFile(const std::string& path) {
  std::ifstream in(std::string(ZORVAN_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every "--word" of text.
std::set<std::string> LongOptionsIn(const std::string& text, const std::string& before = "") {
  std::set<std::string> found;
  const std::regex word(before + "--([a-z][a-z0-9-]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator();
       ++it)
    found.insert((*it)[1]);
  return found;
}

std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const auto& entry : zorvan_update::OptionTable()) names.insert(entry.name);
  return names;
}

TEST(OptionTable, HelpManualAndCompletionOfferEachOption) {
  const std::set<std::string> names = TableNames();
  // --help: each option opens a line of its own, with its letter and its value.
  const std::string help = zorvan_update::HelpText();
  for (const auto& entry : zorvan_update::OptionTable()) {
    std::string head = "\n  ";
    if (entry.letter) head += std::string("-") + entry.letter + ", ";
    head += "--" + std::string(entry.name);
    if (!entry.value.empty()) head += " " + std::string(entry.value);
    EXPECT_NE(help.find(head + " "), std::string::npos) << head;
  }
  // The manual: each option is the head of an entry in OPTIONS ("*--name*" at a line start).
  const std::string manual = SourceFile("dist/man/zorvan-update.1.scd");
  const auto options =
      manual.substr(manual.find("# OPTIONS"), manual.find("# OUTPUT") - manual.find("# OPTIONS"));
  EXPECT_EQ(LongOptionsIn(options, "\n(?:\\*-[a-zA-Z]\\*, )?\\*"), names);
  // The completion's list of options, and the letters.
  const std::string completion = SourceFile("dist/bash-completion/zorvan-update");
  const auto listed = completion.substr(completion.find("local options="));
  const auto list = listed.substr(0, listed.find("'", listed.find("'") + 1));
  EXPECT_EQ(LongOptionsIn(list), names);
  for (const auto& entry : zorvan_update::OptionTable()) {
    if (entry.letter) {
      EXPECT_NE(list.find(std::string(" -") + entry.letter), std::string::npos) << entry.letter;
    }
  }
}

// --help is read in an 80-column terminal: no line may reach its last column, where the
// terminal wraps it.
TEST(OptionTable, HelpFitsEightyColumns) {
  std::istringstream help(zorvan_update::HelpText());
  for (std::string line; std::getline(help, line);) EXPECT_LT(line.size(), 80u) << line;
}

TEST(OptionTable, ManualNamesEveryConfigurationKey) {
  const std::string manual = SourceFile("dist/man/zorvan-update.1.scd");
  const auto configuration = manual.substr(
      manual.find("# CONFIGURATION"), manual.find("# PERIODIC") - manual.find("# CONFIGURATION"));
  // The keys config.cpp takes: each `name == "key"` there.
  const std::string config = SourceFile("client/config.cpp");
  const std::regex key("name == \"([a-z-]+)\"");
  int keys = 0;
  for (auto it = std::sregex_iterator(config.begin(), config.end(), key);
       it != std::sregex_iterator(); ++it, ++keys)
    EXPECT_NE(configuration.find("*" + (*it)[1].str() + "*"), std::string::npos) << (*it)[1];
  EXPECT_GT(keys, 0);
}

}  // namespace
