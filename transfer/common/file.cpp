#include "transfer/common/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenlo {
namespace {

// A name the file operations refuse or cannot find: too long, or with a zero byte that the
// system would cut it at.
bool Unusable(const std::string& name) {
  return name.empty() || name.size() > kMaxFileName || name.find('\0') != std::string::npos;
}

}  // namespace

bool IsPattern(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// Every test and removal looks at the name itself (lstat, unlink): a link planted at the name is
// taken for what it is, never for what it points to.
bool FileExists(const std::string& name) {
  struct stat info;
  return !Unusable(name) && ::lstat(name.c_str(), &info) == 0 &&
         (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
}

ErrorNumber FileClearAttributes(const std::string& name) {
  if (Unusable(name) || IsPattern(name)) return kBadFileName;
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0)
    return errno == ENOENT ? kFileNotFound : ErrorNumberFromErrno(errno);
  if (S_ISLNK(info.st_mode)) return kOk;  // a link has no attributes of its own to clear
  // A link put there since the lstat is refused (EOPNOTSUPP), not followed.
  if (::fchmodat(AT_FDCWD, name.c_str(), info.st_mode | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
    return ErrorNumberFromErrno(errno);
  return kOk;
}

ErrorNumber FileRemove(const std::string& name) {
  if (Unusable(name)) return kFileNotFound;
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0)
    return errno == ENOENT ? kFileNotFound : ErrorNumberFromErrno(errno);
  // A read-only file is refused: a host marks a file read-only to keep it, and a download must
  // not take it away.
  if (S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0) return kPermissionDenied;
  // So is a file that another opener holds (FileOpenOutput's lock): unlinking it would take the
  // name from under that opener. The lock is held across the unlink. A link is not opened.
  base::UniqueFd probe(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (probe && ::flock(probe.Get(), LOCK_EX | LOCK_NB) != 0) return kPermissionDenied;
  if (::unlink(name.c_str()) != 0)
    return errno == ENOENT ? kFileNotFound : ErrorNumberFromErrno(errno);
  return kOk;
}

ErrorNumber FileOpenOutput(const std::string& name, OutputFile& out) {
  FileClose(out);
  if (Unusable(name) || IsPattern(name)) return kBadFileName;
  // Not through a link (ELOOP), and without waiting for a reader when the name is a FIFO.
  base::UniqueFd fd(
      ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return kPermissionDenied;
    return ErrorNumberFromErrno(errno);
  }
  // Only a regular file takes a download: a FIFO would stall the transfer, a device swallow it.
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0) return ErrorNumberFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return kPermissionDenied;
  // No other opener shares the file while it is open (a lock held elsewhere is 70).
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return ErrorNumberFromErrno(errno);
  out.fd_ = std::move(fd);
  return kOk;
}

ErrorNumber FileWrite(OutputFile& file, std::string_view bytes) {
  size_t written = 0;
  return FileWrite(file, bytes, written);
}

ErrorNumber FileWrite(OutputFile& file, std::string_view bytes, size_t& written) {
  return WriteAll(file.fd_, bytes, written);
}

ErrorNumber WriteAll(const base::UniqueFd& fd, std::string_view bytes) {
  size_t written = 0;
  return WriteAll(fd, bytes, written);
}

ErrorNumber WriteAll(const base::UniqueFd& fd, std::string_view bytes, size_t& written) {
  written = 0;
  if (!fd) return kFileAccess;
  while (written < bytes.size()) {
    ssize_t count = ::write(fd.Get(), bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return ErrorNumberFromErrno(errno);
    }
    written += static_cast<size_t>(count);
  }
  return kOk;
}

ErrorNumber FileTruncate(OutputFile& file, uint64_t size) {
  if (!file.IsOpen()) return kFileAccess;
  while (::ftruncate(file.fd_.Get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return ErrorNumberFromErrno(errno);
  }
  return kOk;
}

void FileClose(OutputFile& file) { file.fd_.Reset(); }

}  // namespace quenlo
