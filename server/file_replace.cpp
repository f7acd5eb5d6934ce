#include "server/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/previous_version.h"
#include "base/unique_fd.h"
#include "server/target_checks.h"

namespace zorvan {

using targets::FolderOf;

Status ReplaceFile(const std::string& tempFile, const std::string& target,
                   std::optional<std::time_t> modified, mode_t newFileMode,
                   const verify::FileIdentity* checkedAs) {
  const auto failed = [](std::string what) {
    return MakeError(kFileAccess, what + ": " + std::strerror(errno));
  };
  {
    const base::UniqueFd file = base::OpenFile(tempFile, O_RDONLY | O_NOFOLLOW);
    if (!file) return failed("cannot open '" + tempFile + "'");
    struct stat info;
    if (::fstat(file.Get(), &info) != 0) return failed("cannot read '" + tempFile + "'");
    if (!S_ISREG(info.st_mode)) {
      return MakeError(kFileAccess, "'" + tempFile + "' is not a regular file");
    }
    // Another name of the same inode would change with it: such a file is not ours to commit.
    if (info.st_nlink != 1) {
      return MakeError(kFileAccess, "'" + tempFile + "' has another name (a hard link)");
    }
    // Before the bits and the time below change it: the bytes checked are the bytes committed.
    if (checkedAs && !(verify::IdentityOf(info) == *checkedAs)) {
      return MakeError(kFileAccess,
                       "the downloaded file '" + tempFile + "' changed after it was checked");
    }
    // A replaced executable must stay executable: the target's bits go with the new bytes.
    struct stat targetInfo;
    if (::stat(target.c_str(), &targetInfo) == 0) {
      if (!S_ISREG(targetInfo.st_mode)) {
        return MakeError(kFileAccess, "the target '" + target + "' is not a regular file");
      }
      if (::fchmod(file.Get(), targetInfo.st_mode & 07777) != 0) {
        return failed("cannot set the permissions of '" + tempFile + "'");
      }
    } else if (errno == ENOENT && ::fchmod(file.Get(), newFileMode & 0777) != 0) {
      // A new target: the caller's mode, never the private 0600 of the temporary file.
      return failed("cannot set the permissions of '" + tempFile + "'");
    }
    if (modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
      if (::futimens(file.Get(), times) != 0)
        return failed("cannot set the time of '" + tempFile + "'");
    }
    if (::fsync(file.Get()) != 0) return failed("cannot flush '" + tempFile + "'");
  }
  PreviousVersion previous(target);  // the old target set aside, to be kept once replaced
  if (::rename(tempFile.c_str(), target.c_str()) != 0) {
    return failed("cannot replace '" + target + "'");
  }
  // The update itself is sound: without a kept version it still commits, and the log says so.
  if (const Status kept = previous.Keep(); !kept)
    std::fprintf(stderr, "zorvan: %s; committed without it\n", kept.error().text.c_str());
  // The rename itself is durable only once the folder is flushed.
  if (const base::UniqueFd folder = base::OpenFile(FolderOf(target), O_RDONLY | O_DIRECTORY)) {
    ::fsync(folder.Get());
  }
  return {};
}

}  // namespace zorvan
