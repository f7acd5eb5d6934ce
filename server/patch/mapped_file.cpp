/*
 * Owns mmap regions and turns failed system calls into readable reasons. Both factories fill in
 * the address and size only after mmap succeeds, so the destructor unmaps exactly what was mapped.
 * The descriptor stays the caller's and may be closed while the mapping lives on.
 */
#include "server/patch/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zorvan::patch {
namespace {

verify::Failure Because(const char* what, int error) {
  return verify::Failure{std::string(what) + ": " + std::strerror(error)};
}

}  // namespace

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Swaps, so the region held before is unmapped when other is destroyed, not here.
FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  std::swap(address_, other.address_);
  std::swap(size_, other.size_);
  return *this;
}

FileMapping::~FileMapping() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

verify::Outcome<FileMapping> FileMapping::ForReading(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Because("the old file cannot be read", errno);
  FileMapping mapping;
  // mmap refuses a length of 0, so an empty file gives a mapping without an address.
  if (status.st_size == 0) return mapping;
  void* address =
      ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return Because("the old file cannot be mapped", errno);
  mapping.address_ = static_cast<unsigned char*>(address);
  mapping.size_ = static_cast<std::size_t>(status.st_size);
  ::madvise(address, mapping.size_, MADV_WILLNEED);
  return mapping;
}

verify::Outcome<FileMapping> FileMapping::ForWriting(int fd, std::uint64_t size) {
  FileMapping mapping;
  if (size == 0) return mapping;
  // posix_fallocate returns its error and does not set errno.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0)
    return Because("the new file cannot be made", error);
  // MAP_SHARED carries the writes to the file; a private mapping would keep them in memory.
  void* address =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Because("the new file cannot be mapped", errno);
  mapping.address_ = static_cast<unsigned char*>(address);
  mapping.size_ = static_cast<std::size_t>(size);
  return mapping;
}

}  // namespace zorvan::patch
