// Where --regserver puts the activation file, and what the file says.
#include "server/bus/activation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using zorvan::bus::ActivationFilePath;
using zorvan::bus::ActivationFileText;

// Sets the process's own environment and checks which path, text and file the activation code
// makes of it. Variables stay set from one test to the next, so a test that depends on one sets it
// first. The last test registers for real, under a temporary data directory.
void SetOrUnset(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(ActivationFile, FollowsTheBaseDirectoryRules) {
  // An empty or relative XDG_DATA_HOME counts as unset and gives way to HOME's .local/share;
  // without an absolute HOME there is no path at all.
  struct Case {
    const char* dataHome;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/dbus-1/services/Zorvan.Server.service"},
      {nullptr, "/home/u", "/home/u/.local/share/dbus-1/services/Zorvan.Server.service"},
      {"", "/home/u", "/home/u/.local/share/dbus-1/services/Zorvan.Server.service"},
      {"relative/data", "/home/u", "/home/u/.local/share/dbus-1/services/Zorvan.Server.service"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SetOrUnset("XDG_DATA_HOME", c.dataHome);
    SetOrUnset("HOME", c.home);
    const auto path = ActivationFilePath();
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.expected)
        << (c.dataHome ? c.dataHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// A quote inside the path closes the quoted part, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. A dollar sign needs quoting too, and stays literal.
TEST(ActivationFile, QuotesAProgramPathTheBusWouldSplit) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/zorvan", "/usr/bin/zorvan"},
      {"/opt/my apps/zorvan", "'/opt/my apps/zorvan'"},
      {"/opt/it's/zorvan", "'/opt/it'\\''s/zorvan'"},
      {"/opt/$HOME/zorvan", "'/opt/$HOME/zorvan'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ActivationFileText(c.program),
              std::string("[D-BUS Service]\nName=Zorvan.Server\nExec=") + c.exec + "\n");
}

TEST(ActivationFile, RegisterWritesItWholeAndUnregisterRemovesIt) {
  // The process id keeps runs at the same time apart.
  const fs::path data = fs::temp_directory_path() / ("zorvan-activation-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path file = data / "dbus-1/services/Zorvan.Server.service";

  ASSERT_EQ(zorvan::bus::RegisterServer(), "");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Registration runs inside this process, so the program named is the test binary itself.
  EXPECT_EQ(text.str(), ActivationFileText(fs::read_symlink("/proc/self/exe")));
  // One entry is the service file alone; a leftover temporary file would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "a partial file stayed beside it";
  ASSERT_EQ(zorvan::bus::RegisterServer(), "") << "registering again replaces the file";

  EXPECT_EQ(zorvan::bus::UnregisterServer(), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(zorvan::bus::UnregisterServer(), "") << "an absent file is no error";
  fs::remove_all(data);
}

}  // namespace
