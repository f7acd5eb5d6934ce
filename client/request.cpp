#include "client/request.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/key_text.h"

namespace zorvan_update {

namespace {

// A .pub file is two short lines; anything much longer is not one.
constexpr std::uintmax_t kMaxKeyFileSize = 4096;

// The first line of a stream, without its line end.
std::optional<std::string> FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Refuses what is not a regular file: a FIFO or a device could block or never end.
bool IsRegularFile(const std::string& path, std::string& why) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) {
    why = path + ": " + ec.message();
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    why = path + ": not a regular file";
    return false;
  }
  return true;
}

// Says on standard error that a password file can be read by others, and goes on: the password
// is the user's to protect, and a run from a timer must not stop for it.
void WarnIfReadableByOthers(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !(info.st_mode & (S_IRGRP | S_IROTH))) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  std::cerr << "warning: " << path << " is readable by others (mode " << mode << "); chmod 600 "
            << path << "\n";
}

}  // namespace

std::string ControlByteProblem(std::string_view what, std::string_view text) {
  const auto found =
      std::find_if(text.begin(), text.end(), [](unsigned char c) { return c < 32 || c == 127; });
  if (found == text.end()) return "";
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(*found));
  return std::string(what) + " holds a control byte (" + byte + " at position " +
         std::to_string(found - text.begin() + 1) + ")";
}

std::optional<uint32_t> ParseMode(std::string_view text, std::string& why) {
  uint32_t mode = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || mode > 0777) {
    why = "'" + std::string(text) + "' is no octal mode from 000 to 777";
    return std::nullopt;
  }
  return mode;
}

uint32_t ModeFromUmask() {
  const mode_t mask = ::umask(0);  // umask can only be read by setting it: put back at once
  ::umask(mask);
  return 0666 & ~mask;
}

bool ValidateSha256(std::string_view hex, std::string& why) {
  const auto parsed = zorvan::verify::ParseSha256(hex);
  if (!parsed) why = parsed.error().reason;
  return parsed.has_value();
}

bool ValidatePublicKey(std::string_view key, std::string& why) {
  const auto parsed = zorvan::verify::ParsePublicKeys(key);
  if (!parsed) why = parsed.error().reason;
  return parsed.has_value();
}

void AddPublicKey(std::string& keys, std::string_view key) {
  if (!keys.empty() && !keys.ends_with('\n')) keys += '\n';
  keys += key;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& why) {
  std::optional<std::string> password;
  if (path == "-") {
    password = FirstLine(std::cin);
    if (!password) why = "cannot read the password from stdin";
    return password;
  }
  if (!IsRegularFile(path, why)) {
    why = "cannot read the password file " + why;
    return std::nullopt;
  }
  WarnIfReadableByOthers(path);
  std::ifstream in(path);
  if (in) password = FirstLine(in);
  if (!password) why = "cannot read the password file " + path + ": " + std::strerror(errno);
  return password;
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::uintmax_t maxBytes,
                                           std::string& why) {
  if (!IsRegularFile(path, why)) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) > maxBytes && !ec) {
    why = path + ": longer than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  try {  // a read error comes out of the stream buffer as an exception
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& error) {
    why = path + ": " + error.what();
    return std::nullopt;
  }
}

std::optional<std::string> ReadTufRootFile(const std::string& path, std::string& why) {
  auto text = ReadRegularFile(path, 512'000, why);
  if (!text) why = "cannot read the TUF root file " + why;
  return text;
}

std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string& why) {
  auto text = ReadRegularFile(path, kMaxKeyFileSize, why);
  if (!text) {
    why = "cannot read the public key file " + why;
    return std::nullopt;
  }
  if (!ValidatePublicKey(*text, why)) {
    why = path + ": " + why;
    return std::nullopt;
  }
  return text;
}

}  // namespace zorvan_update

namespace zorvan_update {

bool TakeProxyEnvironment(Request& request, const std::function<const char*(const char*)>& getenv,
                          std::string& why) {
  const auto first = [&](std::initializer_list<const char*> names, std::string& into) {
    for (const char* name : names) {
      const char* value = getenv(name);
      if (!value || !*value) continue;
      if (auto problem = ControlByteProblem(name, value); !problem.empty()) {
        why = problem;
        return false;
      }
      into = value;
      return true;
    }
    return true;
  };
  return first({"https_proxy", "HTTPS_PROXY", "all_proxy"}, request.proxy) &&
         first({"no_proxy", "NO_PROXY"}, request.noProxy);
}

std::string CaFileProblem(const std::string& path) {
  // Checked here so that a wrong path is the caller's usage error, not a TLS failure later.
  std::ifstream file(path, std::ios::binary);
  std::error_code ec;
  if (!file || !std::filesystem::is_regular_file(path, ec)) {
    return "cannot read " + path + ": " +
           (ec ? ec.message() : std::string(std::strerror(errno ? errno : ENOENT)));
  }
  return "";
}

}  // namespace zorvan_update
