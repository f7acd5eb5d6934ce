// Applying a patch (patch_format.h) to the old file, into an empty file of the caller's. The
// patch is read from memory and the old file is mapped; bsdiff's method writes the new file in
// order as it goes, zstd's maps it (its frame reaches back into what it wrote). Any fault of the
// patch (a header that does not fit the old file, a stream that ends early or runs past the new
// size) is a reason in words, and the new file is then not to be used. The caller checks the new
// file's size and digest against what it expects, as with any download.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "server/patch/patch_format.h"

namespace zorvan::patch {

struct Applied {
  PatchHeader header;
};

// Writes the new file into outFd (an empty file opened to read and write) from the old file's
// bytes and the patch.
Outcome<Applied> ApplyPatch(std::span<const unsigned char> old, std::string_view patch, int outFd);

// The same from the old file behind oldFd.
Outcome<Applied> ApplyPatchToFile(int oldFd, std::string_view patch, int outFd);

}  // namespace zorvan::patch
