/*
 * Opens a path, checks on the open descriptor that it is a regular file, and hands its bytes to a
 * callback, either in pieces through a read loop or all at once through a memory mapping. Both
 * ways share one opening step and report trouble as a reason in words. A local object owns the
 * descriptor and closes it on return. IdentityOf turns a stat result into a value that can be
 * compared with a later one.
 */
#include "server/verify/file_reading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"

namespace zorvan::verify {
namespace {

// Owns one read-only mapping. mmap refuses a length of zero, so an empty file is not mapped:
// address_ stays null, which is not a failure, and Bytes gives an empty span.
class Mapping {
 public:
  Mapping(int fd, std::size_t size)
      : size_(size),
        address_(size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0)) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (address_ != nullptr && address_ != MAP_FAILED) ::munmap(address_, size_);
  }
  bool Failed() const { return address_ == MAP_FAILED; }
  std::span<const unsigned char> Bytes() const {
    if (address_ == nullptr) return {};
    return {static_cast<const unsigned char*>(address_), size_};
  }

 private:
  std::size_t size_;
  void* address_;
};

std::string Because(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Opens a regular file for reading, refusing a symbolic link; a reason when it cannot.
std::optional<std::string> OpenRegular(const std::string& path, std::optional<base::UniqueFd>& file,
                                       off_t& size) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open up; it is refused below.
  file.emplace(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NOFOLLOW makes the open itself fail when the path ends in a symbolic link.
  if (file->Get() < 0) return Because("cannot open", path, errno);
  struct stat status {};
  // Examining the descriptor rather than the path ties the type and size to the file that was
  // opened, even if the path is renamed meanwhile.
  if (::fstat(file->Get(), &status) != 0) return Because("cannot examine", path, errno);
  if (!S_ISREG(status.st_mode)) return "cannot read " + path + ": not a regular file";
  size = status.st_size;
  return std::nullopt;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      info.st_size,
                      info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec,
                      info.st_ctim.tv_sec,
                      info.st_ctim.tv_nsec};
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return IdentityOf(info);
}

// The pieces share one buffer, so a span holds only during its call. A read can fail after some
// pieces went by; what consume gathered is then incomplete.
std::optional<std::string> StreamFile(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume) {
  std::optional<base::UniqueFd> file;
  off_t size = 0;
  if (auto reason = OpenRegular(path, file, size)) return reason;
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    ssize_t got = ::read(file->Get(), buffer.data(), buffer.size());
    // A signal came before any byte did; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Because("cannot read", path, errno);
    if (got == 0) return std::nullopt;
    consume({buffer.data(), static_cast<std::size_t>(got)});
  }
}

// The mapping ends with this call, so `use` must not keep the span. It is called once on success,
// also for an empty file, and not at all on failure.
std::optional<std::string> WithWholeFile(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& use) {
  std::optional<base::UniqueFd> file;
  off_t size = 0;
  if (auto reason = OpenRegular(path, file, size)) return reason;
  Mapping mapping(file->Get(), static_cast<std::size_t>(size));
  // mmap is the last call the constructor makes, so errno still tells why it failed.
  if (mapping.Failed()) return Because("cannot map", path, errno);
  use(mapping.Bytes());
  return std::nullopt;
}

}  // namespace zorvan::verify
