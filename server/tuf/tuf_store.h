// The folder of trusted metadata, kept byte for byte as it arrived: root.json, timestamp.json,
// snapshot.json, targets.json and each delegated role as <escaped name>.json (the name
// URL-encoded, every byte but letters, digits and "-._~" as %XX, so that "../x" or "a/b" stays
// one file inside the folder). Each file is written as a temporary file, synced and renamed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/tuf/tuf_json.h"

namespace zorvan::tuf {

// name with every byte outside [A-Za-z0-9-._~] as %XX (upper-case hex).
std::string EscapedName(std::string_view name);

// Writes bytes to path: a temporary file beside it (of the given mode), fsync, rename, then the
// folder synced.
TufStatus WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

class MetadataStore {
 public:
  explicit MetadataStore(std::string folder) : folder_(std::move(folder)) {}

  // The stored bytes of role, nullopt when there are none (or they cannot be read).
  std::optional<std::string> Read(const std::string& role) const;
  TufStatus Write(const std::string& role, std::string_view bytes) const;
  void Remove(const std::string& role) const;
  std::string PathOf(const std::string& role) const;

 private:
  std::string folder_;
};

}  // namespace zorvan::tuf
