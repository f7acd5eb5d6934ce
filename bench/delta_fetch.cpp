// quenlo-bench-delta INSTALLED INDEX_URL INDEX_SHA256 FILE_URL SIZE SHA256 OUTPUT: one delta
// update through the ranged fetch over the library, as the server's job would run it; prints
// "fetched N reused M requests K" or the fallback line (exit 1).
#include <fcntl.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/include/Quenlo.h"
#include "base/unique_fd.h"
#include "server/quenlo/range_fetch.h"

namespace {

bool ParseSha256(const char* text, zorvan::delta::Sha256& digest) {
  size_t length = 0;
  return sodium_hex2bin(digest.data(), digest.size(), text, std::strlen(text), nullptr, &length, nullptr) == 0 &&
         length == digest.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorvan::delta;
  DeltaSource source;
  if (argc != 8 || !ParseSha256(argv[3], source.indexSha256) || !ParseSha256(argv[6], source.fileSha256)) {
    std::fprintf(stderr, "usage: quenlo-bench-delta INSTALLED INDEX_URL INDEX_SHA256 FILE_URL SIZE SHA256 OUTPUT\n");
    return 2;
  }
  const base::UniqueFd installed = base::OpenFile(argv[1], O_RDONLY);
  const base::UniqueFd output = base::OpenFile(argv[7], O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!installed || !output) return 2;
  source.installedFd = installed.Get();
  source.outputFd = output.Get();
  source.indexUrl = argv[2];
  source.fileUrl = argv[4];
  source.fileSize = std::strtoull(argv[5], nullptr, 10);
  QuenloFetchSettings settings;
  settings.downloadAsync = &QuenloDownloadAsync;
  const DeltaOutcome outcome = DeltaUpdate(source, QuenloUrlFetch(settings));
  if (!outcome.totals) {
    std::fprintf(stderr, "%s\n", outcome.fallback.c_str());
    return 1;
  }
  std::printf("fetched %llu reused %llu requests %zu\n", static_cast<unsigned long long>(outcome.totals->fetchedBytes),
              static_cast<unsigned long long>(outcome.totals->reusedBytes), outcome.totals->requests);
  return 0;
}
