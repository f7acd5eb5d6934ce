/*
 * Lookups and deletions share one matching step that turns a path into a list of regular files, by
 * a direct check or by a scan of one folder. The list is complete and sorted before anything is
 * unlinked, so a deletion does not change the folder while it is being read. A folder that cannot
 * be opened looks to callers like one without matches.
 */
#include "server/local_files.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace zorvan::files {
namespace {

bool HasWildcard(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

// Every regular file matching path, in name order.
std::vector<std::string> MatchingFiles(const std::string& path) {
  if (!HasWildcard(path)) {
    if (IsRegularFile(path)) return {path};
    return {};
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                ::closedir);
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (::fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) != 0) continue;
    std::string candidate = folder + entry->d_name;
    if (IsRegularFile(candidate)) found.push_back(std::move(candidate));
  }
  // readdir promises no order, and FirstMatch takes the front as the lowest name.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string FirstMatch(const std::string& path) {
  auto found = MatchingFiles(path);
  return found.empty() ? "" : found.front();
}

bool MakeFolders(const std::string& path) {
  // Starting at 1 skips the root's own slash: "/a/b/f" makes "/a", then "/a/b", and leaves "f"
  // alone.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) == 0) continue;
    struct stat info;
    // stat follows links, so an existing link to a folder passes too.
    if (errno != EEXIST || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

bool DeleteMatching(const std::string& path) {
  if (!MakeFolders(path)) return true;
  const auto found = MatchingFiles(path);
  if (found.empty()) return true;
  // This must come before the loop, whose own write-bit test would refuse the file.
  if (!HasWildcard(path)) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || ::chmod(path.c_str(), info.st_mode | S_IWUSR) != 0) {
      return false;
    }
  }
  for (const auto& file : found) {
    struct stat info;
    // Without its owner's write bit a file is read-only: a wildcard must not take what its owner
    // protected.
    if (::stat(file.c_str(), &info) != 0 || !(info.st_mode & S_IWUSR)) return false;
    if (::unlink(file.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace zorvan::files
