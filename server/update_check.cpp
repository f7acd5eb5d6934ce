#include "server/update_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "base/unique_fd.h"
#include "server/file_paths.h"

namespace zorvan::update {
namespace {

// lstat looks at the entry itself, so a dangling link counts as in use. A failing lstat counts as
// free, whatever its reason: with a missing folder the first candidate is accepted.
bool NameInUse(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The words are views into text's storage, which must outlive them unchanged. A run of blanks
// yields no empty word.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // The last word has no blank after it: find gives npos, which min cuts to the remaining
    // length.
    const std::size_t end = std::min(text.find(' '), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

// A whole unsigned number of 1 to maxDigits digits.
std::optional<int> Number(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  int value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A parse that stops early is refused too: "12x" leaves end before the x.
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> Month(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// month must be 1 to 12, since it indexes the table unchecked. 2000 is a leap year by the 400
// rule, 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

const char* CheckResult::Name() const {
  switch (verdict) {
    case Verdict::kUpdate: return "update";
    case Verdict::kCurrent: return "current";
    case Verdict::kFailed: break;
  }
  return "failed";
}

Result<std::string> ChooseTempFile(const std::string& localFile,
                                   const std::function<bool(const std::string&)>& taken) {
  auto folder = paths::Directory(localFile);
  if (!folder) return folder;
  auto base = paths::BaseName(localFile);
  if (!base) return base;
  auto extension = paths::Extension(localFile);
  if (!extension) return extension;
  const std::string prefix = paths::WithSeparator(folder.value()) + base.value();
  // For /a/tool.bin the candidates are /a/tool1.bin, /a/tool2.bin and so on. The disk and taken
  // are both asked, because a reserved name need not exist as a file.
  for (unsigned n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n) + "." + extension.value();
    if (!NameInUse(candidate) && !taken(candidate)) return candidate;
  }
}

Result<std::string> ReserveTempFile(const std::string& localFile,
                                    const std::function<bool(const std::string&)>& taken) {
  std::set<std::string> skipped;  // names found in use while trying
  const auto inUse = [&](const std::string& path) { return skipped.count(path) || taken(path); };
  for (;;) {
    auto candidate = ChooseTempFile(localFile, inUse);
    if (!candidate) return candidate;
    const base::UniqueFd file = base::OpenFile(
        candidate.value(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
    // Another failure (no such folder, no write permission) is the download's to report.
    if (file || errno != EEXIST) return candidate;
    skipped.insert(candidate.value());
  }
}

bool HasControlByte(std::string_view text) {
  // unsigned char matters: where char is signed, the bytes of UTF-8 text from 128 on would be
  // negative and count as below 32.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 32 || c == 127; });
}

std::string RequestProblem(std::string_view url, std::string_view localFile) {
  // Control bytes are ruled out before the path is quoted below, so the message cannot carry one.
  if (HasControlByte(url)) return "Invalid URL";
  if (HasControlByte(localFile)) return "LocalPath holds a control byte";
  if (localFile.empty() || localFile.front() != '/') {
    return "LocalPath must be an absolute path: '" + std::string(localFile) + "'";
  }
  return "";
}

std::string UtcTimeText(std::time_t instant) {
  std::tm utc{};
  char text[64];
  // The null test comes first, as utc holds no usable year when gmtime_r fails.
  if (!::gmtime_r(&instant, &utc) || utc.tm_year + 1900 > 9999 || utc.tm_year + 1900 < 0 ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return "";
  return text;
}

std::optional<std::time_t> ModificationTime(const std::string& path) {
  struct stat info;
  // stat follows links, so a link to a regular file gives that file's time.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mtim.tv_sec;
}

long long FileSize(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

bool RemoteIsNewer(std::optional<std::time_t> localTime, long long localSize,
                   std::time_t remoteTime, int64_t remoteSize) {
  // Any difference counts, not only a later time: local 1000 against remote 900 is true, so a
  // release rolled back on the web server is fetched as well.
  if (!localTime || *localTime != remoteTime) return true;
  // A remoteSize of 0 or less means no known size, and the equal times alone decide.
  return remoteSize > 0 && localSize != remoteSize;
}

Result<std::time_t> RemoteInstant(std::string_view lastModified) {
  // "Sun, 06 Nov 1994 08:49:37 GMT" leaves "06 Nov 1994 08:49:37 GMT". A value of five characters
  // or fewer becomes empty and fails the word count.
  std::string text(lastModified.size() > 5 ? lastModified.substr(5) : std::string_view{});
  for (std::size_t at; (at = text.find("GMT")) != std::string::npos;) text.erase(at, 3);

  const auto words = Words(text);
  const Error mismatch = MakeError(kTypeMismatch);
  if (words.size() != 4) return mismatch;
  const auto day = Number(words[0], 2);
  const auto month = Month(words[1]);
  const auto year = Number(words[2], 4);
  const std::string_view clock = words[3];
  if (!day || !month || !year || clock.size() < 7 || clock.size() > 8) return mismatch;
  const std::size_t firstColon = clock.find(':');
  // Six characters from the first colon on fit both "8:49:37" (7 - 1) and "08:49:37" (8 - 2), and
  // keep the index of the second colon in range.
  if (firstColon == std::string_view::npos || clock.size() - firstColon != 6 ||
      clock[firstColon + 3] != ':') {
    return mismatch;
  }
  const auto hour = Number(clock.substr(0, firstColon), 2);
  const auto minute = Number(clock.substr(firstColon + 1, 2), 2);
  const auto second = Number(clock.substr(firstColon + 4, 2), 2);
  // The optionals are tested before they are read. The day is checked against its month because
  // timegm would quietly turn 30 Feb into a day in March.
  if (!hour || !minute || !second || *year < 1601 || *day < 1 ||
      *day > DaysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
    return mismatch;
  }
  std::tm utc{};
  utc.tm_year = *year - 1900;
  utc.tm_mon = *month - 1;
  utc.tm_mday = *day;
  utc.tm_hour = *hour;
  utc.tm_min = *minute;
  utc.tm_sec = *second;
  // timegm reads the fields as UTC; mktime would shift them by the machine's zone. The example
  // above gives 784111777.
  return ::timegm(&utc);
}

}  // namespace zorvan::update
