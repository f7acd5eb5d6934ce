/*
 * Turns the in-memory results of the patch and compression makers into files beside a release,
 * with the links that describe them. WritePatch maps the old file, makes both kinds of patch at
 * once, keeps the smaller, proves it by applying it and only then writes it. WriteCompressed
 * writes the compressed copy only if it saves bytes. Both write through WriteWhole and return
 * links holding a bare file name, which the caller has to put into the right folder.
 */
#include "tools/release_forms.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/durable_file.h"
#include "base/unique_fd.h"
#include "server/patch/mapped_file.h"
#include "server/patch/patch_apply.h"
#include "tools/patch_make.h"

namespace zorvan::tools {
namespace {

using verify::Failure;

std::span<const unsigned char> AsBytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Whether patch applied to old gives fresh, in a file of memory.
bool RoundTrips(std::span<const unsigned char> old, const std::string& patch,
                std::span<const unsigned char> fresh) {
  const base::UniqueFd out(::memfd_create("patched", MFD_CLOEXEC));
  if (!out || !patch::ApplyPatch(old, patch, out.Get())) return false;
  auto applied = patch::FileMapping::ForReading(out.Get());
  // The sizes must be compared first, since std::equal reads fresh.size() bytes from the applied
  // file.
  return applied && applied.value().Bytes().size() == fresh.size() &&
         std::equal(fresh.begin(), fresh.end(), applied.value().Bytes().begin());
}

std::string Name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

release::Outcome<std::uint64_t> WriteWhole(const std::string& path,
                                           std::span<const unsigned char> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto failed = base::WriteFileDurably(path, text, 0644)) return Failure{path + ": " + *failed};
  return static_cast<std::uint64_t>(bytes.size());
}

release::Outcome<release::PatchLink> WritePatch(const std::string& oldFile, const std::string& file,
                                                std::span<const unsigned char> fresh,
                                                PatchReport& report) {
  const base::UniqueFd input = base::OpenFile(oldFile, O_RDONLY);
  if (!input) return Failure{oldFile + ": " + std::strerror(errno)};
  auto mapped = patch::FileMapping::ForReading(input.Get());
  if (!mapped) return Failure{oldFile + ": " + mapped.error().reason};
  const std::span<const unsigned char> old = mapped.value().Bytes();
  // The two methods side by side: each takes about as long as the other.
  std::string bsdiff;
  // The thread alone writes bsdiff, and nothing reads it before the join; old and fresh are only
  // read by both sides.
  std::thread bsdiffMaker([&] { bsdiff = MakeBsdiffPatch(old, fresh); });
  std::string zstd = MakeZstdPatch(old, fresh);
  bsdiffMaker.join();
  report.bsdiffSize = bsdiff.size();
  report.zstdSize = zstd.size();
  // An empty patch was not made and must not win by its size of 0. With 900 bytes by zstd and 1000
  // by bsdiff zstd is taken, while equal sizes go to bsdiff; chosen is empty only if both are.
  const bool zstdSmaller = !zstd.empty() && (bsdiff.empty() || zstd.size() < bsdiff.size());
  const std::string& chosen = zstdSmaller ? zstd : bsdiff;
  if (chosen.empty()) return Failure{oldFile + ": no patch could be made"};
  if (!RoundTrips(old, chosen, fresh))
    return Failure{oldFile + ": the patch made does not give " + file + " back"};
  const std::string oldSha256 = verify::DigestText(
      verify::BytesSha256({reinterpret_cast<const char*>(old.data()), old.size()}));
  // The name depends on the old file's content, so patches from different releases to the same
  // file lie side by side.
  report.path = file + "." + oldSha256.substr(0, 16) + ".patch";
  if (auto written = WriteWhole(report.path, AsBytes(chosen)); !written)
    return Failure{written.error().reason};
  // Method and window are read back from the patch itself, so the link repeats what its header
  // says.
  auto header = patch::ReadPatchHeader(chosen);
  release::PatchLink link;
  link.fromSha256 = verify::ParseSha256(oldSha256).value();
  link.fromSize = old.size();
  link.url = Name(report.path);
  link.size = chosen.size();
  link.sha256 = verify::BytesSha256(chosen);
  link.method = patch::MethodName(header->method);
  link.windowLog = header->windowLog;
  return link;
}

release::Outcome<std::optional<release::CompressedLink>> WriteCompressed(
    const std::string& file, std::span<const unsigned char> fresh) {
  const std::string compressed = CompressFile(fresh);
  if (compressed.empty()) return Failure{file + ": it cannot be compressed"};
  const std::string path = file + ".zst";
  // An equal size counts as no gain. The empty optional returned here is a success without a file,
  // unlike the Failure above.
  if (compressed.size() >= fresh.size()) {
    std::filesystem::remove(path);  // an older one would no longer be named
    return std::optional<release::CompressedLink>();
  }
  if (auto written = WriteWhole(path, AsBytes(compressed)); !written)
    return Failure{written.error().reason};
  return std::optional<release::CompressedLink>(release::CompressedLink{
      Name(path), compressed.size(), verify::BytesSha256(compressed), "zstd"});
}

}  // namespace zorvan::tools
