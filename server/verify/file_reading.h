// Reading a file to be checked: never through a symbolic link, only a regular file, closed on
// every way out.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zorvan::verify {

// Which file a path names and how it stood: the same inode, size, and times of its last write
// and last change. A write, a truncation, a chmod or a rename of the file all change its change
// time (to the clock's tick), so an equal identity says the file was left as it was.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0, changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& info);
// The identity of the regular file at path (a symbolic link is not followed); nothing when there
// is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Hands the file's bytes to `consume` piece by piece, in order. A reason in words when the file
// cannot be opened or read; nothing when every byte went by.
std::optional<std::string> StreamFile(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume);

// Hands the whole file to `use` at once (mapped, not copied). A reason in words when it cannot.
std::optional<std::string> WithWholeFile(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& use);

}  // namespace zorvan::verify
