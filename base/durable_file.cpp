/*
 * Replaces a file whole through a temporary file in the same folder. FolderOf and NameOf split the
 * target path to place that file, and WriteAll fills it. Permission bits and a flush come before
 * the rename, so the target's name never points at a half-written file. A failure after the
 * temporary file is made, up to and including the rename, removes it and returns the errno text.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace base {
namespace {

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

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> WriteFileDurably(const std::string& path, std::string_view bytes,
                                            mode_t mode) {
  const std::string folder = FolderOf(path);
  // mkostemp overwrites the X's in place, so this string then holds the real name; /etc/id gives
  // /etc/.id.XXXXXX.
  std::string temporary = folder + "/." + NameOf(path) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::string(std::strerror(errno));
  const auto failed = [&] {
    // Taken before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return why;
  };
  if (!WriteAll(fd.Get(), bytes) || ::fchmod(fd.Get(), mode) != 0 || ::fsync(fd.Get()) != 0) {
    return failed();
  }
  fd.Reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed();
  // The rename itself is durable only once the folder is flushed.
  if (UniqueFd folderFd = OpenFile(folder, O_RDONLY | O_DIRECTORY)) ::fsync(folderFd.Get());
  return std::nullopt;
}

}  // namespace base
