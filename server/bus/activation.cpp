#include "server/bus/activation.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace zorvan::bus {

namespace fs = std::filesystem;

std::optional<fs::path> ActivationFilePath() {
  fs::path data;
  // The base directory rules: a relative XDG_DATA_HOME is to be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    data = fs::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data / "dbus-1" / "services" / (std::string(kBusName) + ".service");
}

namespace {

// The bus splits Exec= like a shell: quote the path unless it is plainly safe.
std::string QuotedForExec(const std::string& path) {
  if (path.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
      std::string::npos)
    return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string ActivationFileText(const fs::path& program) {
  return "[D-BUS Service]\nName=" + std::string(kBusName) +
         "\nExec=" + QuotedForExec(program.string()) + "\n";
}

std::string RegisterServer() {
  const auto file = ActivationFilePath();
  if (!file) return "neither XDG_DATA_HOME nor HOME names a folder";
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot find this program's own path: " + ec.message();
  fs::create_directories(file->parent_path(), ec);
  if (ec) return "cannot create " + file->parent_path().string() + ": " + ec.message();
  // Written beside the file and renamed over it, so that the bus never reads half a file.
  const fs::path temporary = file->string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << ActivationFileText(program);
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      return "cannot write " + temporary.string();
    }
  }
  fs::rename(temporary, *file, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return "cannot write " + file->string() + ": " + ec.message();
  }
  return {};
}

std::string UnregisterServer() {
  const auto file = ActivationFilePath();
  if (!file) return "neither XDG_DATA_HOME nor HOME names a folder";
  std::error_code ec;
  fs::remove(*file, ec);  // an absent file is no error: the server is not registered
  if (ec) return "cannot remove " + file->string() + ": " + ec.message();
  return {};
}

}  // namespace zorvan::bus
