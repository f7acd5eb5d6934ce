#include "base/previous_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace zorvan {
namespace {

Error Failed(const std::string& what) {
  return MakeError(kFileAccess, what + ": " + std::strerror(errno));
}

// A copy of source as a new file at copy, with source's mode and modification time: the next
// update check compares that time, so a copy must not look newer than the file it keeps. The
// mode is set on the copy's own new inode, never on source's.
Status CopyAside(const std::string& source, const std::string& copy) {
  const base::UniqueFd in = base::OpenFile(source, O_RDONLY);
  if (!in) return Failed("cannot read '" + source + "'");
  struct stat info;
  if (::fstat(in.Get(), &info) != 0) return Failed("cannot read '" + source + "'");
  const base::UniqueFd out = base::OpenFile(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return Failed("cannot make '" + copy + "'");
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.Get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failed("cannot read '" + source + "'");
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out.Get(), buffer + written, static_cast<size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return Failed("cannot write '" + copy + "'");
      written += put;
    }
  }
  if (::fchmod(out.Get(), info.st_mode & 07777) != 0)
    return Failed("cannot set the permissions of '" + copy + "'");
  const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  if (::futimens(out.Get(), times) != 0) return Failed("cannot set the time of '" + copy + "'");
  if (::fsync(out.Get()) != 0) return Failed("cannot flush '" + copy + "'");
  return {};
}

}  // namespace

std::string PreviousVersionPath(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, name) + "." + target.substr(name) + ".previous";
}

PreviousVersion::PreviousVersion(const std::string& target) : kept_(PreviousVersionPath(target)) {
  struct stat info;
  if (::stat(target.c_str(), &info) != 0) {
    if (errno != ENOENT) aside_ = Failed("cannot keep the previous version of '" + target + "'");
    return;
  }
  const std::string pending = kept_ + ".new";
  ::unlink(pending.c_str());  // what a commit that was cut short left
  // A link is free, and once the commit's rename has taken the target's name the kept file is
  // that inode's only name. A file with other names is copied: the kept file must share an inode
  // with nothing.
  const bool linked = info.st_nlink == 1 && ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD,
                                                     pending.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (linked) {
    pending_ = pending;
    return;
  }
  aside_ = CopyAside(target, pending);
  if (aside_) {
    pending_ = pending;
  } else {
    ::unlink(pending.c_str());
  }
}

PreviousVersion::~PreviousVersion() {
  if (!pending_.empty()) ::unlink(pending_.c_str());
}

Status PreviousVersion::Keep() {
  if (!aside_) return aside_;
  if (pending_.empty()) return {};
  // The kept file keeps the old file's own mode: it is the program the user had.
  if (::rename(pending_.c_str(), kept_.c_str()) != 0) return Failed("cannot keep '" + kept_ + "'");
  pending_.clear();
  return {};
}

Result<Restored> RestorePreviousVersion(const std::string& target) {
  const std::string kept = PreviousVersionPath(target);
  struct stat info;
  if (::lstat(kept.c_str(), &info) != 0) {
    if (errno == ENOENT) return Restored::kNoneKept;
    return Failed("cannot read '" + kept + "'");
  }
  if (!S_ISREG(info.st_mode)) return MakeError(kFileAccess, "'" + kept + "' is not a regular file");
  // A program must stay runnable: a kept file that is 0600 takes the bits of what it replaces,
  // unless its inode has other names, whose mode is not ours to change.
  struct stat targetInfo;
  if (::stat(target.c_str(), &targetInfo) == 0) {
    if (!S_ISREG(targetInfo.st_mode)) {
      return MakeError(kFileAccess, "the target '" + target + "' is not a regular file");
    }
    if (info.st_nlink == 1 && ::chmod(kept.c_str(), targetInfo.st_mode & 07777) != 0) {
      return Failed("cannot set the permissions of '" + kept + "'");
    }
  }
  if (::rename(kept.c_str(), target.c_str()) != 0) return Failed("cannot replace '" + target + "'");
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  if (const base::UniqueFd opened = base::OpenFile(folder, O_RDONLY | O_DIRECTORY))
    ::fsync(opened.Get());
  return Restored::kRestored;
}

}  // namespace zorvan
