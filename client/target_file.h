// What zorvan-update settles about a target's URL and local file before the server sees them,
// and the one thing it does to a new file after: a URL it cannot fetch is a usage error, a
// folder as LOCALFILE takes the URL's file name, a missing folder is made or named, and a new
// program becomes executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/request.h"

namespace zorvan_update {

// Why the program cannot fetch url (a scheme other than http and https, or no host name), ""
// when it can. A URL without a scheme is the server's to read, as always.
std::string UnfetchableUrl(std::string_view url);
// The first URL of request (the file's, the manifest's, a signature's or a mirror's) that
// UnfetchableUrl refuses, or with --http10 one with a port, with why; "" when all can be fetched.
std::string UnfetchableUrlOf(const Request& request);

// A LOCALFILE that is an existing folder becomes the URL's last segment inside it (as wget -P);
// why says when the URL names no file.
bool TakeFileNameInFolder(Request& request, std::string& why);

// Makes the target's missing folder with --create-dirs (0777 & ~umask); without it, or when it
// cannot be made, says "the folder DIR does not exist (use --create-dirs)" or why not. "" when
// the folder is there.
std::string PrepareTargetFolder(const Request& request);

// Whether the first bytes of path are those of a program: an ELF header or "#!".
bool LooksLikeProgram(const std::string& path);
// The mode of a program that zorvan-update made: x added wherever r is (0644 -> 0755).
constexpr uint32_t ProgramMode(uint32_t mode) { return mode | ((mode & 0444) >> 2); }
// A new target (none existed before the update, no --mode) that is a program gets
// ProgramMode(its mode); why says when it could not.
bool MakeNewProgramExecutable(const std::string& path, std::string& why);

}  // namespace zorvan_update
