// The server's errors: an error number and its text. The bus hosting turns an Error into the
// D-Bus error Zorvan.Error.E<number> with the text as its message; clients tell failures apart
// by the number.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zorvan {

// The error numbers the server raises.
enum ErrorNumber : int32_t {
  kInvalidArgument = 5,       // a key that is not in the collection
  kOverflow = 6,              // a path position beyond 32767
  kOutOfMemory = 7,           // no thread or memory for a request
  kSubscriptOutOfRange = 9,   // a position outside 1 to Count
  kTypeMismatch = 13,         // a Last-Modified value that is not a date-time
  kFileNotFound = 53,         // the transfer library cannot be loaded
  kFileAccess = 75,           // a file that cannot be replaced or made
  kEntryPointNotFound = 453,  // the transfer library lacks an entry point
  kKeyExists = 457,           // Add with a key already in the collection
  kLimit = 1024,              // a client past one of its limits (the bus's Zorvan.Error.Limit)
  kInvalidArgs = 1025,        // a setting refused when a check starts (the bus's InvalidArgs)
};

struct Error {
  int32_t number = 0;
  std::string text;
};

// The standard text of an error number ("Subscript out of range" for 9, ...); "" if unknown.
inline std::string ErrorText(int32_t number) {
  switch (number) {
    case kInvalidArgument: return "Invalid procedure call or argument";
    case kOverflow: return "Overflow";
    case kOutOfMemory: return "Out of memory";
    case kSubscriptOutOfRange: return "Subscript out of range";
    case kTypeMismatch: return "Type mismatch";
    case kFileNotFound: return "File not found";
    case kFileAccess: return "Path/File access error";
    case kEntryPointNotFound: return "Specified DLL function not found";
    case kKeyExists: return "This key is already associated with an element of this collection";
    default: return "";
  }
}

// An Error with the standard text, or with the given detail text.
inline Error MakeError(int32_t number) { return Error{number, ErrorText(number)}; }
inline Error MakeError(int32_t number, std::string text) { return Error{number, std::move(text)}; }

}  // namespace zorvan
