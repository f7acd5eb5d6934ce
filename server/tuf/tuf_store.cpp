/*
 * Keeps each metadata role as one JSON file in a folder and reads it back as raw bytes. Read,
 * Write and Remove find the file through PathOf, which escapes the role name, so a name leads to
 * the same file each time. Write errors come back as a TufFailure naming the path.
 */
#include "server/tuf/tuf_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/durable_file.h"

namespace zorvan::tuf {
namespace {

// The largest stored document read back: past the largest cap a role may have.
constexpr std::size_t kMaxStoredBytes = 5'000'000;

}  // namespace

std::string EscapedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : name) {
    // A plain char may be signed; as unsigned, byte >> 4 stays within 0 to 15, so '/' (0x2F) gives
    // %2F.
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
  if (auto failed = base::WriteFileDurably(path, bytes, mode)) {
    return TufFailure{"cannot write " + path + ": " + *failed};
  }
  return {};
}

std::optional<std::string> MetadataStore::Read(const std::string& role) const {
  std::ifstream file(PathOf(role), std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char block[65536];
  // The last, short block makes read fail, yet gcount still counts its bytes, so they are appended
  // before the loop ends.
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
