// quenlo-bench-durable TEMP TARGET COMMAND...: runs COMMAND (which writes TEMP), then makes the
// result durable the way the zorvan server commits a download: fsync of TEMP, rename to TARGET,
// fsync of TARGET's folder. The durable baseline of bench/run: curl followed by the same work.
// Exit status 0 when the command and every step succeeded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TEMP TARGET COMMAND...\n", argv[0]);
    return 2;
  }
  const std::string temp = argv[1], target = argv[2];
  pid_t child = 0;
  if (posix_spawn(&child, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 1;
  if (!SyncPath(temp, O_RDONLY)) return 1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return 1;
  return SyncPath(FolderOf(target), O_RDONLY | O_DIRECTORY) ? 0 : 1;
}
