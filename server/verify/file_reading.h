// Reading a file to be checked: never through a symbolic link, only a regular file, closed on
// every way out.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zorvan::verify {

// Hands the file's bytes to `consume` piece by piece, in order. A reason in words when the file
// cannot be opened or read; nothing when every byte went by.
std::optional<std::string> StreamFile(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume);

// Hands the whole file to `use` at once (mapped, not copied). A reason in words when it cannot.
std::optional<std::string> WithWholeFile(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& use);

}  // namespace zorvan::verify
