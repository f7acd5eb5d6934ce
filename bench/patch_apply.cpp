// quenlo-bench-patch: what bench/patches.py measures of one pair that needs our code.
//   quenlo-bench-patch apply OLD PATCH OUT   applies PATCH to OLD into OUT; prints the seconds
//   quenlo-bench-patch chunks OLD NEW        prints the bytes the chunk delta fetches for NEW
//                                            with OLD installed: NEW's chunks that OLD lacks,
//                                            and the chunk index
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"
#include "server/patch/patch_apply.h"

namespace {

int Apply(const char* old, const char* patchFile, const char* out) {
  std::ifstream in(patchFile, std::ios::binary);
  const std::string patch{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const base::UniqueFd oldFd = base::OpenFile(old, O_RDONLY);
  const base::UniqueFd outFd = base::OpenFile(out, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!oldFd || !outFd) return std::perror("open"), 1;
  const auto start = std::chrono::steady_clock::now();
  auto applied = zorvan::patch::ApplyPatchToFile(oldFd.Get(), patch, outFd.Get());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!applied) return std::fprintf(stderr, "%s\n", applied.error().reason.c_str()), 1;
  std::printf("%.3f\n", took.count());
  return 0;
}

int Chunks(const char* old, const char* fresh) {
  const base::UniqueFd oldFd = base::OpenFile(old, O_RDONLY);
  const base::UniqueFd newFd = base::OpenFile(fresh, O_RDONLY);
  if (!oldFd || !newFd) return std::perror("open"), 1;
  auto had = zorvan::delta::ChunkFile(oldFd.Get());
  auto wanted = zorvan::delta::ChunkFile(newFd.Get());
  if (!had || !wanted) return 1;
  std::set<zorvan::delta::ChunkHash> kept;
  for (const auto& chunk : had.value()) kept.insert(chunk.hash);
  uint64_t fetched = 0, size = 0;
  for (const auto& chunk : wanted.value()) {
    size += chunk.length;
    if (!kept.count(chunk.hash)) fetched += chunk.length;
  }
  fetched += zorvan::delta::WriteChunkIndex(size, wanted.value()).size();
  std::printf("%llu\n", static_cast<unsigned long long>(fetched));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return Apply(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "chunks") == 0) return Chunks(argv[2], argv[3]);
  std::fprintf(stderr, "usage: quenlo-bench-patch apply OLD PATCH OUT | chunks OLD NEW\n");
  return 2;
}
