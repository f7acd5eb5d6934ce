/*
 * Derives the data folder's path from the environment, with the user database standing in when
 * HOME is unset or empty.
 */
#include "server/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "server/file_paths.h"

namespace zorvan {
namespace {

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  // With no home found, DataDir ends up at /.local/share/Zorvan/.
  return "";
}

}  // namespace

std::string DataDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base = data && data[0] == '/' ? std::string(data) : HomeDirectory() + "/.local/share";
  return paths::WithSeparator(paths::WithSeparator(base) + "Zorvan");
}

}  // namespace zorvan
