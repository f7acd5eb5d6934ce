/*
 * Pairs an unfinished download with the URL and validator it came from, using two hidden files
 * beside the target. Keep and KeepLinked store the pair, differing only in how the bytes get their
 * name; Take checks the pair and hands the bytes to a new job, clearing the pair even when it
 * refuses. The file system is the only state shared between calls. The side file is written before
 * the bytes get their name, so an interruption between the two steps leaves no bytes without their
 * origin.
 */
#include "server/partial_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/unique_fd.h"

namespace zorvan::partial {
namespace {

// Same directory as the target: /srv/a.iso gives /srv/.a.iso.partial, with its side file at
// /srv/.a.iso.partial.from.
std::filesystem::path PartialPath(const std::string& localFile) {
  const std::filesystem::path target(localFile);
  return target.parent_path() / ("." + target.filename().string() + ".partial");
}

std::filesystem::path SidePath(const std::string& localFile) {
  return PartialPath(localFile).string() + ".from";
}

// The side file: written whole through a private temporary name, then renamed.
bool WriteSide(const std::string& localFile, const std::string& text) {
  const std::string side = SidePath(localFile);
  const std::string temp = side + ".new";
  ::unlink(temp.c_str());
  // O_EXCL refuses an existing name, hence the unlink before it. A short write counts as a
  // failure.
  const base::UniqueFd fd = base::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return false;
  const bool written =
      ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written || ::rename(temp.c_str(), side.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The side file, then tempFile under the partial download's name by place (rename or link).
bool KeepBy(int (*place)(const char*, const char*), const std::string& tempFile,
            const std::string& localFile, const std::string& url, const std::string& validator) {
  // Clears the old pair first: link fails on an existing name, and old bytes must not meet the new
  // validator.
  Forget(localFile);
  if (!WriteSide(localFile, url + "\n" + validator + "\n")) return false;
  if (place(tempFile.c_str(), PartialPath(localFile).c_str()) != 0) {
    Forget(localFile);
    return false;
  }
  return true;
}

}  // namespace

bool Keep(const std::string& tempFile, const std::string& localFile, const std::string& url,
          const std::string& validator) {
  return KeepBy(&::rename, tempFile, localFile, url, validator);
}

// Until tempFile is removed the inode has two names, and Take refuses it.
bool KeepLinked(const std::string& tempFile, const std::string& localFile, const std::string& url,
                const std::string& validator) {
  return KeepBy(&::link, tempFile, localFile, url, validator);
}

// Looks at neither the side file nor the link count, so a size above 0 does not promise that Take
// will succeed.
int64_t KeptSize(const std::string& localFile) {
  struct stat info {};
  if (::lstat(PartialPath(localFile).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<int64_t>(info.st_size);
}

std::optional<Kept> Take(const std::string& localFile, const std::string& url,
                         const std::string& tempFile) {
  const std::string partialPath = PartialPath(localFile);
  std::ifstream side(SidePath(localFile));
  std::string keptUrl, validator;
  struct stat info {};
  // The order matters: info is filled only once the side file has matched. An empty validator is
  // refused, since nothing could then tie the old bytes to the server's present ones.
  const bool usable = side && std::getline(side, keptUrl) && std::getline(side, validator) &&
                      keptUrl == url && !validator.empty() &&
                      ::lstat(partialPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_size > 0 && info.st_nlink == 1;
  if (!usable || ::rename(partialPath.c_str(), tempFile.c_str()) != 0) {
    Forget(localFile);
    return std::nullopt;
  }
  // A name made for the inode meanwhile would be written through: the job then starts afresh.
  struct stat taken {};
  // A rename keeps the inode, so another number means the file was swapped after the first lstat.
  if (::lstat(tempFile.c_str(), &taken) != 0 || taken.st_ino != info.st_ino ||
      taken.st_nlink != 1) {
    ::unlink(tempFile.c_str());
    Forget(localFile);
    return std::nullopt;
  }
  // The bytes are the job's now; a new side file comes only with a new partial download.
  ::unlink(SidePath(localFile).c_str());
  return Kept{static_cast<int64_t>(info.st_size), validator};
}

void Forget(const std::string& localFile) {
  ::unlink(PartialPath(localFile).c_str());
  ::unlink(SidePath(localFile).c_str());
}

}  // namespace zorvan::partial
