#include "transfer/common/body_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/common/file.h"

namespace quenlo {

ErrorNumber BodyFile::Open(const std::string& name, int64_t offset, int64_t bodyLength,
                           uint32_t digests) {
  Close();
  finished_.reset();
  if (name.empty() || name.find('\0') != std::string::npos) return kBadFileName;
  // A kept part that the digests must cover is read back through the same descriptor.
  const int access = digests != 0 && offset > 0 ? O_RDWR : O_WRONLY;
  base::UniqueFd fd(
      ::open(name.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return ErrorNumberFromErrno(errno);
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0) return ErrorNumberFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return kFileAccess;
  if (offset > info.st_size) return kFileAccess;  // a resume needs the bytes before its offset
  // The same lock as the first engine's output file, so that neither shares the file.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return ErrorNumberFromErrno(errno);
  // Cut only a file longer than offset: on ext4 a truncation to 0 marks the file for a flush of
  // all its pages at close (its guard for a file rewritten in place), which a new or empty file,
  // such as the server's temporary one, need not pay: 100 ms of a 128 MiB download's close.
  if (info.st_size != offset && ::ftruncate(fd.Get(), offset) != 0)
    return ErrorNumberFromErrno(errno);
  if (::lseek(fd.Get(), offset, SEEK_SET) != offset) return ErrorNumberFromErrno(errno);
  if (digests != 0) {
    digests_.emplace(digests);
    digests_->AddKept(fd.Get(), offset);
  }
  fd_ = std::move(fd);
  capacity_ = bodyLength >= 0 && bodyLength < static_cast<int64_t>(kGatherBytes)
                  ? static_cast<size_t>(bodyLength)
                  : kGatherBytes;
  gathered_.reserve(capacity_);
  return kOk;
}

ErrorNumber BodyFile::Write(std::string_view bytes) {
  if (gathered_.size() + bytes.size() > capacity_) {
    if (ErrorNumber e = Flush()) return e;
  }
  if (bytes.size() >= capacity_) return WriteOut(bytes);  // no copy for what fills it alone
  gathered_.append(bytes);
  return kOk;
}

// The digests take the bytes in the order they go to the file, from the buffer just written.
ErrorNumber BodyFile::WriteOut(std::string_view bytes) {
  ErrorNumber written = WriteAll(fd_, bytes);
  if (written != kOk) digests_.reset();  // the file is not what was hashed
  if (digests_) digests_->Add(bytes);
  return written;
}

ErrorNumber BodyFile::Flush() {
  ErrorNumber written = WriteOut(gathered_);
  gathered_.clear();
  return written;
}

ErrorNumber BodyFile::Close() {
  ErrorNumber flushed = gathered_.empty() ? kOk : Flush();
  if (digests_ && fd_ && flushed == kOk) finished_ = digests_->Finish(fd_.Get());
  digests_.reset();
  fd_.Reset();
  std::string().swap(gathered_);  // a finished job holds no buffer
  capacity_ = 0;
  return flushed;
}

}  // namespace quenlo
