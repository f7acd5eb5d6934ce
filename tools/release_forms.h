// What zorvan-manifest writes beside a release file for smaller downloads: patches from older
// release files and the compressed file, each written whole or not at all, and named in the
// manifest by URL (relative to the manifest), size and sha256.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "server/release/manifest.h"

namespace zorvan::tools {

// Writes bytes to path through a temporary file beside it, renamed into place once whole, so that
// a failure leaves nothing there; a reason on failure.
release::Outcome<std::uint64_t> WriteWhole(const std::string& path,
                                           std::span<const unsigned char> bytes);

// How one patch came about: the size by each method (0: none made), for the publisher's log.
struct PatchReport {
  std::uint64_t bsdiffSize = 0;
  std::uint64_t zstdSize = 0;
  std::string path;
};

// The smaller of the two methods' patches from oldFile to file (whose bytes are fresh), checked
// to give fresh back when applied, written to file + ".<16 hex of oldFile's sha256>.patch".
release::Outcome<release::PatchLink> WritePatch(const std::string& oldFile, const std::string& file,
                                                std::span<const unsigned char> fresh,
                                                PatchReport& report);

// file compressed, written to file + ".zst"; nothing (and no file) when it would not be smaller.
release::Outcome<std::optional<release::CompressedLink>> WriteCompressed(
    const std::string& file, std::span<const unsigned char> fresh);

}  // namespace zorvan::tools
