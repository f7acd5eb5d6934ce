#include "common/body_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace quenlo {

ErrorNumber BodyFile::Open(const std::string& name, int64_t offset) {
  Close();
  if (name.empty() || name.find('\0') != std::string::npos) return kBadFileName;
  base::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return ErrorNumberFromErrno(errno);
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0) return ErrorNumberFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return kFileAccess;
  if (offset > info.st_size) return kFileAccess;  // a resume needs the bytes before its offset
  // The same lock as the first engine's output file, so that neither shares the file.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return ErrorNumberFromErrno(errno);
  if (::ftruncate(fd.Get(), offset) != 0 || ::lseek(fd.Get(), offset, SEEK_SET) != offset)
    return ErrorNumberFromErrno(errno);
  fd_ = std::move(fd);
  return kOk;
}

ErrorNumber BodyFile::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

}  // namespace quenlo
