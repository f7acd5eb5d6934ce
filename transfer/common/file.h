// The local file operations of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "transfer/common/error_number.h"

namespace quenlo {

inline constexpr size_t kMaxFileName = 255;

class OutputFile {
 public:
  bool IsOpen() const { return static_cast<bool>(fd_); }

 private:
  friend ErrorNumber FileOpenOutput(const std::string&, OutputFile&);
  friend ErrorNumber FileWrite(OutputFile&, std::string_view, size_t&);
  friend ErrorNumber FileTruncate(OutputFile&, uint64_t);
  friend void FileClose(OutputFile&);
  base::UniqueFd fd_;  // holds an exclusive flock while open
};

// The name holds '*' or '?', which FileOpenOutput and FileClearAttributes refuse (64).
bool IsPattern(const std::string& name);
// A regular file or a symbolic link (whatever it points to, or nothing) of exactly that name;
// "", folders, FIFOs and other kinds give false.
bool FileExists(const std::string& name);
// Gives the owner the write bit; a link is left as it is (kOk), what it points to untouched; a
// name holding '*' or '?' is 64.
ErrorNumber FileClearAttributes(const std::string& name);
// Removes the name itself (a link, not what it points to). 53 when absent; 70 when the file is
// read-only (no owner write bit), held open by an opener with its lock, or refused.
ErrorNumber FileRemove(const std::string& name);
// Read-write, created when absent, not shortened, exclusive; "" or '*' / '?' is 64. Never
// through a link, and only a regular file: a link, folder, FIFO or device there is 70.
ErrorNumber FileOpenOutput(const std::string& name, OutputFile& out);
ErrorNumber FileWrite(OutputFile& file, std::string_view bytes);
// The same, telling how many of the bytes went into the file before a failure.
ErrorNumber FileWrite(OutputFile& file, std::string_view bytes, size_t& written);
// Cuts the file back to size bytes.
ErrorNumber FileTruncate(OutputFile& file, uint64_t size);
// Writes all of bytes to an open descriptor, again after an interruption; the engines' one write.
ErrorNumber WriteAll(const base::UniqueFd& fd, std::string_view bytes);
// The same, telling how many of the bytes went in before a failure.
ErrorNumber WriteAll(const base::UniqueFd& fd, std::string_view bytes, size_t& written);
void FileClose(OutputFile& file);

}  // namespace quenlo
