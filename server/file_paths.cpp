/*
 * Splits paths by text alone, with FileName as the base of the other splits. For a/b\c.tar.gz the
 * folder is a/b\, the base name c and the extension gz. A position error from FileName is passed
 * on by its callers.
 */
#include "server/file_paths.h"

namespace zorvan::paths {
namespace {

// The last position a path helper may find something at.
constexpr std::size_t kLastPosition = 32767;

Status CheckPosition(std::size_t index) {
  // index counts from 0 and the limit from 1, so 32766 passes and 32767 overflows.
  if (index + 1 > kLastPosition) return MakeError(kOverflow);
  return {};
}

enum class Dot { kFirst, kLast };

// The file name of path before its first "." or after its last one; the whole name without ".".
Result<std::string> NamePart(std::string_view path, Dot which) {
  auto name = FileName(path);
  if (!name) return name;
  const std::string& text = name.value();
  const std::size_t dot = which == Dot::kFirst ? text.find('.') : text.rfind('.');
  if (dot == std::string::npos) return name;
  if (auto checked = CheckPosition(dot); !checked) return checked.error();
  return which == Dot::kFirst ? text.substr(0, dot) : text.substr(dot + 1);
}

}  // namespace

std::string WithSeparator(std::string_view text) {
  if (text.empty() || text.back() == '\\' || text.back() == '/') return std::string(text);
  return std::string(text) + "/";
}

Result<std::string> FileName(std::string_view path) {
  // Cutting at each backslash and then at each slash leaves the text after the last separator of
  // either kind. Positions are measured from what the earlier cuts left.
  for (char separator : {'\\', '/'}) {
    for (std::size_t at; (at = path.find(separator)) != std::string_view::npos;) {
      if (auto checked = CheckPosition(at); !checked) return checked.error();
      path.remove_prefix(at + 1);
    }
  }
  return std::string(path);
}

Result<std::string> BaseName(std::string_view path) { return NamePart(path, Dot::kFirst); }

Result<std::string> Directory(std::string_view path) {
  auto name = FileName(path);
  if (!name) return name;
  // The name is a suffix of path, so its length marks the cut; a path ending in a separator comes
  // back whole.
  return std::string(path.substr(0, path.size() - name.value().size()));
}

Result<std::string> Extension(std::string_view path) { return NamePart(path, Dot::kLast); }

}  // namespace zorvan::paths
