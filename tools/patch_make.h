// Making what zorvan-manifest writes beside a release for smaller downloads: a patch from an
// old release file to the new one (server/patch/patch_format.h), by each method, and the new
// file compressed. zstd's are libzstd's; bsdiff's suffix array is libdivsufsort's.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "server/patch/patch_format.h"

namespace zorvan::tools {

using Bytes = std::span<const unsigned char>;

// The patch by bsdiff's method: matches found through the old file's suffix array, extended
// while more bytes agree than not, their differences, the bytes between them and the control
// records each compressed by zstd at level 19. An old file of 2 GiB or more has none (the suffix
// array is of 32-bit positions).
std::string MakeBsdiffPatch(Bytes old, Bytes fresh);

// The patch by zstd's own method: the new file compressed at level 19 with long-distance
// matching and the old file as its prefix, in a window of PatchWindowLog.
std::string MakeZstdPatch(Bytes old, Bytes fresh);

// The new file as one zstd frame (level 19, long-distance matching, a window of up to 128 MiB)
// that names its content size; empty when it cannot be made.
std::string CompressFile(Bytes fresh);

}  // namespace zorvan::tools
