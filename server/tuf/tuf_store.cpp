#include "server/tuf/tuf_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/unique_fd.h"

namespace zorvan::tuf {
namespace {

// The largest stored document read back: past the largest cap a role may have.
constexpr std::size_t kMaxStoredBytes = 5'000'000;

TufFailure WriteFailure(const std::string& path) {
  return TufFailure{"cannot write " + path + ": " + std::strerror(errno)};
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string EscapedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

TufStatus WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  base::UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd) return WriteFailure(path);
  if (!WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0 || ::fchmod(fd.Get(), mode) != 0) {
    const TufFailure failure = WriteFailure(path);
    ::unlink(temporary.c_str());
    return failure;
  }
  fd.Reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const TufFailure failure = WriteFailure(path);
    ::unlink(temporary.c_str());
    return failure;
  }
  base::UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.Get());
  return {};
}

std::optional<std::string> MetadataStore::Read(const std::string& role) const {
  std::ifstream file(PathOf(role), std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char block[65536];
  while (file.read(block, sizeof block) || file.gcount() > 0) {
    bytes.append(block, static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > kMaxStoredBytes) return std::nullopt;
  }
  return bytes;
}

TufStatus MetadataStore::Write(const std::string& role, std::string_view bytes) const {
  return WriteFileAtomically(PathOf(role), bytes);
}

void MetadataStore::Remove(const std::string& role) const { ::unlink(PathOf(role).c_str()); }

std::string MetadataStore::PathOf(const std::string& role) const {
  return folder_ + "/" + EscapedName(role) + ".json";
}

}  // namespace zorvan::tuf
