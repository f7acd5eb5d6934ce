#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace zorvan {
namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReplaceFile(const std::string& tempFile, const std::string& target,
                 std::optional<std::time_t> modified) {
  {
    const UniqueFd file = OpenFile(tempFile, O_RDONLY | O_NOFOLLOW);
    if (!file) return false;
    struct stat info;
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // A replaced executable must stay executable: the target's bits go with the new bytes.
    struct stat targetInfo;
    if (::stat(target.c_str(), &targetInfo) == 0 &&
        ::fchmod(file.Get(), targetInfo.st_mode & 07777) != 0) {
      return false;
    }
    if (modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
      if (::futimens(file.Get(), times) != 0) return false;
    }
    if (::fsync(file.Get()) != 0) return false;
  }
  if (::rename(tempFile.c_str(), target.c_str()) != 0) return false;
  // The rename itself is durable only once the folder is flushed.
  if (const UniqueFd folder = OpenFile(FolderOf(target), O_RDONLY | O_DIRECTORY)) {
    ::fsync(folder.Get());
  }
  return true;
}

}  // namespace zorvan
