#include "modGeneral.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "open_file.h"

namespace zorvan::modGeneral {
namespace {

// Positions were 16-bit integers: a find beyond this one overflowed.
constexpr std::size_t kLastPosition = 32767;

Status CheckPosition(std::size_t index) {
  if (index + 1 > kLastPosition) return MakeError(kOverflow);
  return {};
}

bool HasWildcard(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

// Every regular file matching path, in name order. A wildcard does not match a leading "." (such
// files count as hidden).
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
  std::sort(found.begin(), found.end());
  return found;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

// The creation time of the reference file, made when missing; 0 (the epoch) when it cannot be had.
std::time_t ReferenceCreationTime(const std::string& path) {
  if (!MakeSureDirectoryPathExists(path)) return 0;
  const OpenFile file(path, O_RDWR | O_CREAT, 0644);
  if (!file) return 0;
  struct statx info {};
  if (::statx(file.get(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &info) != 0) return 0;
  return (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
}

std::int64_t HourOf(std::int64_t seconds) {
  return seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
}

enum class Dot { kFirst, kLast };

// The file name of path before its first "." or after its last one; the whole name without ".".
Result<std::string> NamePart(std::string_view path, Dot which) {
  auto name = GetFileName(path);
  if (!name) return name;
  const std::string& text = name.value();
  const std::size_t dot = which == Dot::kFirst ? text.find('.') : text.rfind('.');
  if (dot == std::string::npos) return name;
  if (auto checked = CheckPosition(dot); !checked) return checked.error();
  return which == Dot::kFirst ? text.substr(0, dot) : text.substr(dot + 1);
}

}  // namespace

std::string AddBackslash(std::string_view text) {
  if (text.empty() || text.back() == '\\' || text.back() == '/') return std::string(text);
  return std::string(text) + "/";
}

std::string GetWindowsDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base = data && data[0] == '/' ? std::string(data) : HomeDirectory() + "/.local/share";
  return AddBackslash(AddBackslash(base) + "Zorvan");
}

bool MakeSureDirectoryPathExists(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) == 0) continue;
    struct stat info;
    if (errno != EEXIST || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string FindFile(const std::string& path) {
  auto found = MatchingFiles(path);
  return found.empty() ? "" : found.front();
}

bool DeleteExistingFile(const std::string& path) {
  if (!MakeSureDirectoryPathExists(path)) return true;
  const auto found = MatchingFiles(path);
  if (found.empty()) return true;
  if (!HasWildcard(path)) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || ::chmod(path.c_str(), info.st_mode | S_IWUSR) != 0) {
      return false;
    }
  }
  for (const auto& file : found) {
    struct stat info;
    // A file without its owner's write bit is read-only and refused, as the first platform did.
    if (::stat(file.c_str(), &info) != 0 || !(info.st_mode & S_IWUSR)) return false;
    if (::unlink(file.c_str()) != 0) return false;
  }
  return true;
}

Result<std::string> GetFileName(std::string_view path) {
  for (char separator : {'\\', '/'}) {
    for (std::size_t at; (at = path.find(separator)) != std::string_view::npos;) {
      if (auto checked = CheckPosition(at); !checked) return checked.error();
      path.remove_prefix(at + 1);
    }
  }
  return std::string(path);
}

Result<std::string> GetBaseName(std::string_view path) { return NamePart(path, Dot::kFirst); }

Result<std::string> GetDirectory(std::string_view path) {
  auto name = GetFileName(path);
  if (!name) return name;
  return std::string(path.substr(0, path.size() - name.value().size()));
}

Result<std::string> GetExtension(std::string_view path) { return NamePart(path, Dot::kLast); }

int32_t GetGMTOffset(std::string& zone, bool& daylight) {
  const std::int64_t created = ReferenceCreationTime(GetWindowsDir() + "Win.ini");

  // The creation time shifted by the offset in force now, whatever its date: the first
  // platform's FileTimeToLocalFileTime.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  const bool known = ::localtime_r(&now, &local) != nullptr;
  const std::int64_t shifted = created + (known ? local.tm_gmtoff : 0);
  const auto offset = static_cast<int32_t>(HourOf(shifted) - HourOf(created));

  // 1 standard, 2 daylight, 0 a zone without daylight saving, -1 unknown.
  const int status = !known ? -1 : local.tm_isdst > 0 ? 2 : ::daylight ? 1 : 0;
  const char* statusText = status == -1  ? "Invalid zone"
                           : status == 0 ? "Unkown zone"
                           : status == 1 ? "No daylight"
                                         : "Daylight";
  zone = std::string(::tzname[0] ? ::tzname[0] : "") + " " + statusText;
  daylight = status == 2;
  return offset;
}

}  // namespace zorvan::modGeneral
