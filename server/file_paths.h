// File, path and time-zone helpers of the update check. No state between calls.
//
// The path helpers take both "\" and "/" as separators and count positions as the original
// 16-bit integers did: a separator or "." found beyond position 32767 is error 6 (Overflow).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace zorvan::modGeneral {

// text + "/" unless it is empty or already ends in "\" or "/".
std::string AddBackslash(std::string_view text);

// The server's data directory, standing in for the Windows directory: $XDG_DATA_HOME/Zorvan/
// (an absolute XDG_DATA_HOME only), else ~/.local/share/Zorvan/; always ends in "/".
std::string GetWindowsDir();

// Makes the folders of path, then deletes every regular file that matches it ("*" and "?" match
// within the last element). Without wildcards the file's owner write bit is set first so that a
// read-only file can go; a read-only file matched by a wildcard is refused. False when a step
// failed; true when nothing matched or the folders could not be made.
bool DeleteExistingFile(const std::string& path);

// "find a file" of one literal name: a regular file (not a directory) of that name exists.
bool IsRegularFile(const std::string& path);

// The first regular file (in name order) matching path, "" when none ("*" and "?" in the last
// element only).
std::string FindFile(const std::string& path);

// mkdir of each missing folder up to the last "/". False when one cannot be made.
bool MakeSureDirectoryPathExists(const std::string& path);

Result<std::string> GetFileName(std::string_view path);   // after the last separator
Result<std::string> GetBaseName(std::string_view path);   // file name up to its first "."
Result<std::string> GetDirectory(std::string_view path);  // up to and with the last separator
Result<std::string> GetExtension(std::string_view path);  // after the last "." (whole name if none)

// Whole hours local time is ahead of GMT, counted as hour boundaries between the creation time of
// GetWindowsDir() + "Win.ini" (made when missing; birth time, else modification time) in UTC and
// the same instant shifted by the offset in force now. zone: the standard zone name, a space and
// "No daylight", "Daylight", "Unkown zone" (a zone without daylight saving) or "Invalid zone";
// daylight: true exactly in daylight saving time.
int32_t GetGMTOffset(std::string& zone, bool& daylight);

}  // namespace zorvan::modGeneral
