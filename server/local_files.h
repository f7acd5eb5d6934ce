// Finding, removing and making room for local files by name. "*" and "?" match within the last
// path element only; they do not match a leading "." (such files count as hidden). Only regular
// files are found, never folders. No state between calls.
#pragma once

#include <string>

namespace zorvan::files {

// A regular file (not a directory) of that very name exists.
bool IsRegularFile(const std::string& path);

// The first regular file (in name order) matching path, "" when none.
std::string FirstMatch(const std::string& path);

// mkdir of each missing folder up to the last "/". False when one cannot be made.
bool MakeFolders(const std::string& path);

// Makes the folders of path, then deletes every regular file that matches it. Without wildcards
// the file's owner write bit is set first so that a read-only file can go; a read-only file
// matched by a wildcard is refused. False when a step failed; true when nothing matched or the
// folders could not be made.
bool DeleteMatching(const std::string& path);

}  // namespace zorvan::files
