// Hostile local files against the real server and zorvan-update over the TLS nginx site: a
// target that is a symbolic link or has another hard link, a kept partial download that is a
// hard link of the target or of a file elsewhere, one larger than the release, a FIFO, and an
// unverified partial whose server kept its ETag while the content changed. Each row says what
// every file holds afterwards (bytes and mode): the target ends as the release or as it was, and
// no other file changes a byte or a mode bit. Also: a bus client's 10 MB URL, refusal marks past
// their bounds, and a local path that is not UTF-8.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/https_site.h"
#include "support/private_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"

namespace quenlo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kOld = "the old program\n";
const std::string kNotes = "my precious notes\n";

// What a path holds afterwards: bytes (or "->where" for a link, "fifo" for a FIFO) and mode.
struct Held {
  std::string path;  // under the app folder
  std::string bytes;
  unsigned mode;
};

struct HostileCase {
  const char* what;
  std::function<void(const std::string& app, const std::string& url)> make;
  std::string target;  // what zorvan-update is given, under the app folder
  bool withSha256;
  int status;
  std::vector<Held> after;  // "" bytes: the release
  std::vector<std::string> gone;
};

class HostileFiles : public PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    fs::create_directories(site_.ServedPath("rel"));
    release_.resize(1 << 20);
    std::mt19937 random(5);
    for (char& c : release_) c = static_cast<char>(random());
    WriteFile(site_.ServedPath("rel/tool.bin"), release_);
    const ProgramRun summed =
        RunCapturing({"/usr/bin/sha256sum", site_.ServedPath("rel/tool.bin")}, folder_.File("sum"));
    ASSERT_EQ(summed.exit_status, 0) << summed.output;
    sha256_ = summed.output.substr(0, 64);
  }

  ProgramRun Update(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), ZORVAN_UPDATE);
    return RunCapturing(std::move(arguments), folder_.File("out"));
  }

  // nginx's ETag: the file's modification time and size in hex.
  std::string ETag() const {
    struct stat info;
    ::stat(site_.ServedPath("rel/tool.bin").c_str(), &info);
    char text[64];
    std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<long>(info.st_mtime),
                  static_cast<long>(info.st_size));
    return text;
  }

  HttpsSite site_;
  std::string release_, sha256_;
};

void Write(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, bytes);
  ::chmod(path.c_str(), mode);
}

// The kept partial download of app/NAME from url: the bytes (made by make) and the side file.
void SidePartial(const std::string& app, const std::string& name, const std::string& url,
                 const std::string& validator) {
  WriteFile(app + "/." + name + ".partial.from", url + "\n" + validator + "\n");
}

std::string Describe(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return "(missing)";
  if (S_ISLNK(info.st_mode)) return "->" + fs::read_symlink(path).string();
  if (S_ISFIFO(info.st_mode)) return "fifo";
  return ReadFile(path);
}

unsigned ModeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(HostileFiles, EveryFileButTheTargetStaysAsItWas) {
  const HostileCase cases[] = {
      {"a target that is a symbolic link is written where it points; the link stays",
       [](const std::string& app, const std::string&) {
         Write(app + "/opt/tool", kOld, 0755);
         fs::create_directories(app + "/bin");
         fs::create_symlink("../opt/tool", app + "/bin/tool");
       },
       "bin/tool",
       false,
       0,
       {{"opt/tool", "", 0755},
        {"opt/.tool.previous", kOld, 0755},
        {"bin/tool", "->../opt/tool", 0777}},
       {"bin/.tool.previous"}},
      {"a target with another hard link: that name keeps its bytes and mode",
       [](const std::string& app, const std::string&) {
         Write(app + "/tool", kOld, 0755);
         fs::create_hard_link(app + "/tool", app + "/other-name");
       },
       "tool",
       true,
       0,
       {{"tool", "", 0755}, {"other-name", kOld, 0755}, {".tool.previous", kOld, 0755}},
       {}},
      {"a kept partial that is a hard link of the target is dropped, never appended to",
       [](const std::string& app, const std::string& url) {
         Write(app + "/tool", kOld, 0755);
         fs::create_hard_link(app + "/tool", app + "/.tool.partial");
         SidePartial(app, "tool", url, "\"any\"");
       },
       "tool",
       true,
       0,
       {{"tool", "", 0755}, {".tool.previous", kOld, 0755}},
       {".tool.partial", ".tool.partial.from"}},
      {"a kept partial that is a hard link of a file elsewhere leaves that file alone",
       [](const std::string& app, const std::string& url) {
         Write(app + "/tool", kOld, 0755);
         Write(app + "/notes/mine.txt", kNotes, 0640);
         fs::create_hard_link(app + "/notes/mine.txt", app + "/.tool.partial");
         SidePartial(app, "tool", url, "\"any\"");
       },
       "tool",
       true,
       0,
       {{"tool", "", 0755}, {"notes/mine.txt", kNotes, 0640}},
       {".tool.partial", ".tool.partial.from"}},
      {"a kept partial larger than the release starts again in the same job",
       [this](const std::string& app, const std::string& url) {
         Write(app + "/tool", kOld, 0755);
         Write(app + "/.tool.partial", std::string(2 << 20, 'x'), 0600);
         SidePartial(app, "tool", url, ETag());
       },
       "tool",
       true,
       0,
       {{"tool", "", 0755}, {".tool.previous", kOld, 0755}},
       {".tool.partial", ".tool.partial.from"}},
      {"a FIFO is no target: it stays a FIFO and nothing is made beside it",
       [](const std::string& app, const std::string&) {
         fs::create_directories(app);
         ::mkfifo((app + "/tool").c_str(), 0644);
       },
       "tool",
       true,
       1,
       {{"tool", "fifo", 0644}},
       {".tool.previous", ".tool.partial"}},
  };
  int n = 0;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = folder_.File("app" + std::to_string(n++));
    const std::string url = HttpsSite::Url("/rel/tool.bin");
    c.make(app, url);
    std::vector<std::string> arguments;
    if (c.withSha256) arguments = {"--sha256", sha256_};
    arguments.insert(arguments.end(), {url, app + "/" + c.target});
    const ProgramRun run = Update(arguments);
    EXPECT_EQ(run.exit_status, c.status) << run.output;
    for (const Held& held : c.after) {
      const std::string path = app + "/" + held.path;
      const std::string bytes = held.bytes.empty() ? release_ : held.bytes;
      EXPECT_TRUE(Describe(path) == bytes)
          << held.path << " holds " << Describe(path).size() << " other bytes";
      EXPECT_EQ(ModeOf(path), held.mode) << held.path;
    }
    for (const std::string& gone : c.gone) EXPECT_FALSE(fs::exists(app + "/" + gone)) << gone;
  }
}

// The server kept its validator (nginx: time and size) while the content changed: the kept
// bytes of the earlier file must not become the start of a file that never existed. Without a
// key or a pin nothing would tell, so such an item starts again.
TEST_F(HostileFiles, AnUnverifiedPartialIsNeverContinued) {
  const std::string app = folder_.File("app");
  const std::string url = HttpsSite::Url("/rel/tool.bin");
  Write(app + "/tool", kOld, 0755);
  Write(app + "/.tool.partial", std::string(release_.size() / 2, 'e'), 0600);  // the earlier file
  SidePartial(app, "tool", url, ETag());
  const ProgramRun run = Update({url, app + "/tool"});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(ReadFile(app + "/tool") == release_) << "the target is no copy of the release";
  EXPECT_FALSE(fs::exists(app + "/.tool.partial"));
}

// A python3-dbus client's start: a collection and an item of it, for /tmp/a.
constexpr const char* kCollectionAndItem = R"(
import dbus, sys
bus = dbus.SessionBus()
server = dbus.Interface(bus.get_object("Zorvan.Server", "/Zorvan"), "Zorvan.Server")
collection = bus.get_object("Zorvan.Server", server.CreateObject("Zorvan.clsDownloads"))
item = bus.get_object("Zorvan.Server", collection.Add("https://127.0.0.1/a", "/tmp/a", "", "", "k",
                                                     dbus_interface="Zorvan.clsDownloads"))
)";

// The server bounds what a client sets: a 10 MB URL is refused with Zorvan.Error.Limit and the
// item keeps its URL.
TEST_F(HostileFiles, ATenMegabyteUrlIsPastTheLimit) {
  const std::string script = std::string(kCollectionAndItem) + R"(
try:
    item.Set("Zorvan.clsDownload", "DomainAddress", "https://127.0.0.1/" + "x" * 10000000,
             dbus_interface="org.freedesktop.DBus.Properties")
    print("accepted")
except dbus.DBusException as error:
    print(error.get_dbus_name(), error.get_dbus_message())
print(item.Get("Zorvan.clsDownload", "DomainAddress", dbus_interface="org.freedesktop.DBus.Properties"))
)";
  const ProgramRun run = RunCapturing({"/usr/bin/python3", "-c", script}, folder_.File("out"));
  EXPECT_THAT(run.output, HasSubstr("Zorvan.Error.Limit DomainAddress is longer than 8192 bytes"));
  EXPECT_THAT(run.output, HasSubstr("https://127.0.0.1/a\n"));
}

// The refusal marks take a path of at most PATH_MAX bytes and a release of at most 8 KiB, as
// the texts an item is given: past either the call is Zorvan.Error.Limit before the record of
// installed releases is read.
TEST_F(HostileFiles, RefusalMarksBoundTheirTexts) {
  const std::string script = std::string(kCollectionAndItem) + R"(
path = "/tmp/" + "p" * 4092  # PATH_MAX + 1 bytes
rows = [
    # name, object, method, arguments
    ("collection path", collection, "MarkRefused", (path, "1", True)),
    ("collection release", collection, "MarkRefused", ("/tmp/a", "1" * 8193, True)),
    ("item path", item, "MarkRefused", (path, "1", False)),
    ("allow path", collection, "AllowRelease", (path, "1")),
]
for name, target, method, arguments in rows:
    try:
        target.get_dbus_method(method, "Zorvan.Update1")(*arguments)
        print(name + ": accepted")
    except dbus.DBusException as error:
        print(name + ":", error.get_dbus_name(), error.get_dbus_message())
)";
  const ProgramRun run = RunCapturing({"/usr/bin/python3", "-c", script}, folder_.File("out"));
  const std::string path = "Zorvan.Error.Limit LocalPath is longer than 4096 bytes\n";
  for (const std::string& line :
       {"collection path: " + path, "item path: " + path, "allow path: " + path,
        std::string("collection release: Zorvan.Error.Limit release is longer than 8192 bytes\n")})
    EXPECT_THAT(run.output, HasSubstr(line));
}

// The bus carries only UTF-8: such a path is refused before any run, in words and with --json.
TEST_F(HostileFiles, ALocalPathThatIsNotUtf8IsRefused) {
  const std::string path = folder_.File("app/tool\xff");
  const std::string url = HttpsSite::Url("/rel/tool.bin");
  ProgramRun run = Update({url, path});
  EXPECT_EQ(run.exit_status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("the local path is not UTF-8"));
  run = Update({"--json", url, path});
  EXPECT_EQ(run.exit_status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr(R"("result":"failed")"));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quenlo::testing

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
