#include "server/target_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zorvan::targets {
namespace {

constexpr std::string_view kRejectionText = "Webserver rejection. See details in '";
constexpr std::string_view kNumberedError = "Error while processing: ";

std::string CannotWrite(const std::string& target, const std::string& why) {
  return "cannot write " + target + ": " + why;
}

// The errno a library file error number stands for, 0 for one that is no file error. The
// library keeps only the number; the words are the errno's that maps to it first.
int ErrnoOfFileError(int number) {
  switch (number) {
    case 61: return ENOSPC;
    case 67: return EMFILE;
    case 70: return EACCES;
    case 72: return EIO;
    case 76: return ENOENT;
    default: return 0;
  }
}

// The number of "Error while processing: N", 0 for any other text.
int ProcessingErrorNumber(std::string_view message) {
  if (!message.starts_with(kNumberedError)) return 0;
  message.remove_prefix(kNumberedError.size());
  int number = 0;
  const auto [end, error] =
      std::from_chars(message.data(), message.data() + message.size(), number);
  return error == std::errc() && end == message.data() + message.size() ? number : 0;
}

bool NamesFile(std::string_view message, std::string_view prefix, const std::string& file) {
  return message.starts_with(prefix) && message.substr(prefix.size()) == file + "'";
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ResolvedTarget(const std::string& target) {
  std::string path = target;
  bool followed = false;
  // The kernel's own bound on a chain of links (MAXSYMLINKS); a longer one stays as it is and
  // fails its check with ELOOP.
  for (int links = 0; links < 40; ++links) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      if (!followed) return target;
      std::error_code error;
      const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
      return error ? path : resolved.string();
    }
    std::error_code error;
    const std::filesystem::path pointsTo = std::filesystem::read_symlink(path, error);
    if (error) return target;
    path = pointsTo.is_absolute() ? pointsTo.string() : FolderOf(path) + "/" + pointsTo.string();
    followed = true;
  }
  return target;
}

std::string TargetProblem(const std::string& target) {
  const std::string folder = FolderOf(target);
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0)
    return CannotWrite(target, folder + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return CannotWrite(target, folder + ": " + std::strerror(ENOTDIR));
  // A new file in the folder and the rename over the target both need these.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return CannotWrite(target, std::strerror(errno));
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return CannotWrite(target, "not a regular file");
  }
  return "";
}

std::string ReadyTarget(const std::string& target) {
  std::string problem = TargetProblem(target);
  if (!problem.empty()) return problem;
  const std::string kept = KeptRejectionPath(target);
  struct stat info;
  // Only a file (or a link, which goes itself) is ours to remove, never a folder of that name.
  if (::lstat(kept.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(kept.c_str());
  return "";
}

std::string KeptRejectionPath(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  return folder + "." + target.substr(slash + 1) + ".rejected";
}

std::string KeepRejectedFile(const std::string& tempFile, const std::string& target) {
  std::string kept = KeptRejectionPath(target);
  // rename replaces an earlier kept file, or a link of that name itself, never what it names.
  if (::rename(tempFile.c_str(), kept.c_str()) != 0) kept = tempFile;
  return std::string(kRejectionText) + kept + "'";
}

std::string FailedJobText(const std::string& message, const std::string& tempFile,
                          const std::string& target) {
  if (NamesFile(message, kRejectionText, tempFile)) return KeepRejectedFile(tempFile, target);
  if (NamesFile(message, "Unable to open file '", tempFile) ||
      NamesFile(message, "Unable to delete existing file '", tempFile)) {
    // The library keeps no errno here: what stops it now is what the target check finds.
    const std::string problem = TargetProblem(target);
    return problem.empty() ? CannotWrite(target, "the temporary file could not be opened")
                           : problem;
  }
  if (const int number = ProcessingErrorNumber(message); number == 75) {
    return CannotWrite(target, "file access error (75)");
  } else if (const int error = ErrnoOfFileError(number); error != 0) {
    return CannotWrite(target, std::strerror(error));
  }
  return message;
}

}  // namespace zorvan::targets
