#include "request.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace zorvan_update {

namespace {

// A minisign public key is base64 of "Ed", an 8-byte key id and a 32-byte key: 42 bytes, 56
// characters without padding, and "Ed" always encodes as "RW".
constexpr std::size_t kKeyLineLength = 56;
constexpr std::string_view kKeyLinePrefix = "RW";
constexpr std::string_view kCommentPrefix = "untrusted comment:";
// A .pub file is two short lines; anything much longer is not one.
constexpr std::uintmax_t kMaxKeyFileSize = 4096;

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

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

}  // namespace

bool ValidateSha256(std::string_view hex, std::string& why) {
  const bool ok =
      hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (!ok) why = "expected 64 hex digits";
  return ok;
}

bool ValidatePublicKey(std::string_view key, std::string& why) {
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.remove_suffix(1);
  std::string_view keyLine = key;
  if (const auto end = key.find('\n'); end != std::string_view::npos) {
    if (!key.starts_with(kCommentPrefix)) {
      why = "not a minisign public key: the first of two lines must begin \"untrusted comment:\"";
      return false;
    }
    keyLine = key.substr(end + 1);
    if (keyLine.find('\n') != std::string_view::npos) {
      why = "not a minisign public key: more than two lines";
      return false;
    }
  }
  keyLine = TrimLineEnd(keyLine);
  if (keyLine.size() != kKeyLineLength || !keyLine.starts_with(kKeyLinePrefix) ||
      !std::all_of(keyLine.begin(), keyLine.end(), IsBase64)) {
    why = "not a minisign public key: expected 56 base64 characters beginning with RW";
    return false;
  }
  return true;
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
