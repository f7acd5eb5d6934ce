// Errors of the server's members: an error number and its text. The bus hosting turns an Error
// into the D-Bus error Zorvan.Error.E<number> with the text as its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zorvan {

// The error numbers the server raises; clients tell failures apart by them.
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
  kLimit = 1024,
  kInvalidArgs = 1025,        // a setting refused when a check starts (the bus's InvalidArgs)              // a client past one of its limits (the bus's Zorvan.Error.Limit)
};

struct Error {
  int32_t number = 0;
  std::string text;
};

// The standard text of an error number ("Subscript out of range" for 9, ...); "" if unknown.
std::string ErrorText(int32_t number);
// An Error with the standard text, or with the given detail text.
inline Error MakeError(int32_t number) { return Error{number, ErrorText(number)}; }
inline Error MakeError(int32_t number, std::string text) { return Error{number, std::move(text)}; }

// A value or an Error. No exceptions leave the server's logic; results carry the failure.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(zorvan::Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  const zorvan::Error& Error() const { return std::get<1>(state_); }

 private:
  std::variant<T, zorvan::Error> state_;
};

// Success or an Error, for members without a result.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(zorvan::Error error) : error_(std::move(error)) {}

  bool Ok() const { return !error_; }
  explicit operator bool() const { return Ok(); }
  const zorvan::Error& Error() const { return *error_; }

 private:
  std::optional<zorvan::Error> error_;
};

using Status = Result<void>;

}  // namespace zorvan
