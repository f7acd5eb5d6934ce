// A file's bytes in memory by mmap: the old file read-only, the new file written in place. A
// mapping of a file that is empty holds no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/key_text.h"

namespace zorvan::patch {

class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // The whole file behind fd, to read.
  static verify::Outcome<FileMapping> ForReading(int fd);
  // fd (an empty file opened to write and read) grown to size bytes, its blocks reserved so that
  // writing through the mapping cannot run out of room, and mapped to be written.
  static verify::Outcome<FileMapping> ForWriting(int fd, std::uint64_t size);

  std::span<const unsigned char> Bytes() const { return {address_, size_}; }
  std::span<unsigned char> Writable() const { return {address_, size_}; }

 private:
  unsigned char* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zorvan::patch
