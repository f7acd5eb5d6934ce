#include "server/patch/patch_format.h"

#include <algorithm>
#include <bit>

namespace zorvan::patch {

const char* MethodName(PatchMethod method) {
  return method == PatchMethod::kBsdiff ? "bsdiff" : "zstd";
}

std::optional<PatchMethod> MethodNamed(std::string_view name) {
  if (name == "bsdiff") return PatchMethod::kBsdiff;
  if (name == "zstd") return PatchMethod::kZstd;
  return std::nullopt;
}

void AppendLittle64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t ReadLittle64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void AppendVarint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}

std::optional<std::uint64_t> ReadVarint(std::string_view& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      bytes.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

std::uint64_t Zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t Unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

std::string PatchHeaderBytes(const PatchHeader& header) {
  std::string bytes(kPatchMagic);
  bytes.push_back(static_cast<char>(header.method));
  bytes.push_back(static_cast<char>(header.windowLog));
  bytes.append(6, '\0');
  AppendLittle64(bytes, header.oldSize);
  AppendLittle64(bytes, header.newSize);
  return bytes;
}

Outcome<PatchHeader> ReadPatchHeader(std::string_view patch) {
  if (patch.size() < kPatchHeaderSize || !patch.starts_with(kPatchMagic))
    return Failure{"not a patch (no ZVPATCH1 header)"};
  const auto* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  PatchHeader header;
  if (bytes[8] != static_cast<unsigned char>(PatchMethod::kBsdiff) &&
      bytes[8] != static_cast<unsigned char>(PatchMethod::kZstd))
    return Failure{"the patch has an unknown method " + std::to_string(bytes[8])};
  header.method = static_cast<PatchMethod>(bytes[8]);
  header.windowLog = bytes[9];
  if (header.windowLog > kMaxWindowLog)
    return Failure{"the patch's window log " + std::to_string(header.windowLog) + " is too wide"};
  if (std::any_of(bytes + 10, bytes + 16, [](unsigned char b) { return b != 0; }))
    return Failure{"the patch's reserved header bytes are not zero"};
  header.oldSize = ReadLittle64(bytes + 16);
  header.newSize = ReadLittle64(bytes + 24);
  return header;
}

int PatchWindowLog(std::uint64_t oldSize, std::uint64_t newSize) {
  const std::uint64_t larger = std::max<std::uint64_t>({oldSize, newSize, 1024});
  // The widest window not past twice the larger size, and no wider than old and new together.
  const int bound = static_cast<int>(std::bit_width(2 * larger)) - 1;
  const int reach =
      static_cast<int>(std::bit_width(std::max<std::uint64_t>(oldSize + newSize, 2) - 1));
  return std::clamp(std::min(bound, reach), 10, kMaxWindowLog);
}

bool WithinMemoryBound(int windowLog, std::uint64_t oldSize, std::uint64_t newSize) {
  if (windowLog < 0 || windowLog > kMaxWindowLog) return false;
  const std::uint64_t larger = std::max<std::uint64_t>({oldSize, newSize, 1024});
  return (std::uint64_t{1} << windowLog) <= 2 * larger;
}

}  // namespace zorvan::patch
