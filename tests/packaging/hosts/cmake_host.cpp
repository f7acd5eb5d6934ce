// A host built with find_package(Quenlo) against an installed tree: a download to an address
// where nothing listens gives 102, through the library's own transfer code.
#include <Quenlo.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: cmake_host URL LOCALFILE\n", stderr);
    return 2;
  }
  const std::string url = argv[1];
  const int32_t status = HTTPDownload(url.c_str(), argv[2], "", "");
  std::printf("HTTPDownload %d\n", static_cast<int>(status));
  return 0;
}
