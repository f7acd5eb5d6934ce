#include "http10/file.h"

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

bool FileExists(const std::string& name) {
  struct stat info;
  return !Unusable(name) && ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ErrorNumber FileClearAttributes(const std::string& name) {
  if (Unusable(name) || IsPattern(name)) return kBadFileName;
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) return errno == ENOENT ? kFileNotFound : ErrorNumberFromErrno(errno);
  if (::chmod(name.c_str(), info.st_mode | S_IWUSR) != 0) return ErrorNumberFromErrno(errno);
  return kOk;
}

ErrorNumber FileRemove(const std::string& name) {
  if (Unusable(name)) return kFileNotFound;
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) return errno == ENOENT ? kFileNotFound : ErrorNumberFromErrno(errno);
  // A read-only file is refused: a host marks a file read-only to keep it, and a download must
  // not take it away.
  if (S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0) return kPermissionDenied;
  // So is a file that another opener holds (FileOpenOutput's lock): unlinking it would take the
  // name from under that opener. The lock is held across the unlink.
  UniqueFd probe(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (probe.Valid() && ::flock(probe.Get(), LOCK_EX | LOCK_NB) != 0) return kPermissionDenied;
  if (::unlink(name.c_str()) != 0) return errno == ENOENT ? kFileNotFound : ErrorNumberFromErrno(errno);
  return kOk;
}

ErrorNumber FileOpenOutput(const std::string& name, OutputFile& out) {
  FileClose(out);
  if (Unusable(name) || IsPattern(name)) return kBadFileName;
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.Valid()) return ErrorNumberFromErrno(errno);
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

ErrorNumber WriteAll(const UniqueFd& fd, std::string_view bytes) {
  size_t written = 0;
  return WriteAll(fd, bytes, written);
}

ErrorNumber WriteAll(const UniqueFd& fd, std::string_view bytes, size_t& written) {
  written = 0;
  if (!fd.Valid()) return kFileAccess;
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
