/*
 * Settles a target's URLs and local path from the strings and the file system alone. The URL
 * checks cut the text by hand and return the refusal as a sentence, empty for no objection; the
 * functions with a why parameter fill it before they return false. TakeFileNameInFolder rewrites
 * localFile, and PrepareTargetFolder works on the parent of whatever path the request then holds.
 */
#include "client/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"

namespace zorvan_update {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Taken as unsigned char because tolower is undefined for negative values other than EOF, which
  // a plain char above 0x7f can be.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// The URL's path's last segment, without query or fragment; "" when it names no file.
std::string LastSegment(std::string_view url) {
  const auto scheme = url.find("://");
  const auto pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (pathStart == std::string_view::npos) return "";
  std::string_view path = url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path.substr(path.rfind('/') + 1));
}

// The host and port of what follows "scheme://", without a user.
std::string_view HostAndPort(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without an '@', rfind gives npos, and npos + 1 wraps to 0, which keeps the whole authority.
  return authority.substr(authority.rfind('@') + 1);
}

// The first engine connects to port 80 of the host as written: a port in an http:// URL (an
// IPv6 literal's colons aside) makes a host name that never resolves.
std::string UnfetchableByFirstEngine(std::string_view url) {
  if (Lower(url.substr(0, 7)) != "http://") return "";
  const std::string_view hostAndPort = HostAndPort(url.substr(7));
  if (hostAndPort.starts_with('[') || hostAndPort.find(':') == std::string_view::npos) return "";
  return "cannot fetch " + std::string(url) +
         ": --http10 takes no port (it fetches from port 80); leave --http10 out";
}

}  // namespace

std::string UnfetchableUrl(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos) return "";
  const std::string scheme = Lower(url.substr(0, end));
  if (scheme != "http" && scheme != "https")
    return "cannot fetch " + std::string(url) + ": the scheme " + scheme +
           ":// is not supported (use http:// or https://)";
  const std::string_view hostAndPort = HostAndPort(url.substr(end + 3));
  if (hostAndPort.empty() || hostAndPort.front() == ':')
    return "cannot fetch " + std::string(url) + ": the URL has no host name";
  return "";
}

std::string UnfetchableUrlOf(const Request& request) {
  // URLs that are not set stay in the list as empty strings; having no "://", they pass both
  // checks.
  std::vector<std::string_view> urls{request.url, request.manifestUrl, request.signatureUrl};
  urls.insert(urls.end(), request.mirrors.begin(), request.mirrors.end());
  for (const std::string_view url : urls) {
    std::string problem = UnfetchableUrl(url);
    if (problem.empty() && request.http10) problem = UnfetchableByFirstEngine(url);
    if (!problem.empty()) return problem;
  }
  return "";
}

bool TakeFileNameInFolder(Request& request, std::string& why) {
  std::error_code ec;
  // A path that does not exist, or cannot be looked at, counts as a plain file name and stays as
  // it is.
  if (!std::filesystem::is_directory(request.localFile, ec)) return true;
  const std::string name = LastSegment(request.url);
  // "." and ".." would lead back to a folder instead of naming a file in it.
  if (name.empty() || name == "." || name == "..") {
    why = request.localFile + " is a folder, and " +
          (request.url.empty() ? "a manifest's target needs a file name"
                               : request.url + " names no file to put in it");
    return false;
  }
  request.localFile = (std::filesystem::path(request.localFile) / name).string();
  return true;
}

std::string PrepareTargetFolder(const Request& request) {
  const std::filesystem::path folder = std::filesystem::path(request.localFile).parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return "";
  // Something other than a folder holds the name, so --create-dirs could not help either.
  if (std::filesystem::exists(folder, ec)) return folder.string() + " is not a folder";
  if (!request.createDirs)
    return "the folder " + folder.string() + " does not exist (use --create-dirs)";
  // create_directories makes each with 0777, less the umask.
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot make the folder " + folder.string() + ": " + ec.message();
  return "";
}

bool LooksLikeProgram(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of path, so a link is not taken for a
  // program whatever it points to.
  const base::UniqueFd file = base::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return false;
  std::array<char, 4> head{};
  const ssize_t got = ::read(file.Get(), head.data(), head.size());
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fE" would
  // read the E as part of the number.
  return got == 4 && std::memcmp(head.data(),
                                 "\x7f"
                                 "ELF",
                                 4) == 0;
}

// True also means that there was nothing to do; only a failed chmod gives false.
bool MakeNewProgramExecutable(const std::string& path, std::string& why) {
  if (!LooksLikeProgram(path)) return true;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  // 07777 keeps the set-id and sticky bits along with the permissions, so that chmod does not drop
  // them. ProgramMode copies each r bit to its x: 0640 has 0440 readable, shifted to 0110, which
  // makes 0750.
  const uint32_t mode = status.st_mode & 07777;
  if (ProgramMode(mode) == mode) return true;
  if (::chmod(path.c_str(), ProgramMode(mode)) == 0) return true;
  why = "cannot make " + path + " executable: " + std::strerror(errno);
  return false;
}

}  // namespace zorvan_update
