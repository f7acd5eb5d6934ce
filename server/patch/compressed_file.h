// A release file's compressed form (`zorvan-manifest --compress`): one zstd frame that names its
// content size, decoded at once into the target's temporary file, which is mapped: the decoder
// needs no window of its own, and writes no more than the signed size of the file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/key_text.h"

namespace zorvan::patch {

// Decodes compressed into outFd (an empty file opened to read and write), which then holds
// exactly size bytes, or a reason.
verify::Outcome<std::uint64_t> DecodeCompressed(std::string_view compressed, std::uint64_t size,
                                                int outFd);

// One zstd frame naming its content size, decoded into out (exactly its size) with prefix, if
// any, as the frame's prefix (the zstd patch method). For the format's own readers.
verify::Outcome<std::uint64_t> DecodeFrame(std::string_view frame,
                                           std::span<const unsigned char> prefix,
                                           std::span<unsigned char> out);

}  // namespace zorvan::patch
