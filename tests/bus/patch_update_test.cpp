// Patches and compressed downloads end to end: zorvan-update --manifest and the real server
// (started by a private session bus) against the TLS nginx site, with a real security update of a
// library (tests/patch/data/SOURCES.md) published by zorvan-manifest --patch-from, --chunks and
// --compress and signed by the minisign program. nginx's access log is the evidence of what came
// over the wire for each path: the patch, the chunks, the compressed file, the whole file.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/https_site.h"
#include "support/minisign.h"
#include "support/private_server.h"
#include "support/signed_site_test.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"
#include "support/web_server.h"

namespace quenlo::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kData = PATCH_TEST_DATA;
const std::string kOld = kData + "/libexpat-deb12u2.so";
const std::string kNew = kData + "/libexpat-deb12u6.so";
const std::string kOther = kData + "/libz-1.2.13.dfsg-1.so";

// The bytes nginx sent for each kind of request of one update: the file ("tool.bin", whole or
// in ranges), its patches, its compressed form and its chunk index.
struct Sent {
  long long file = 0, patch = 0, compressed = 0, index = 0;
  int fileRequests = 0, patchRequests = 0, compressedRequests = 0;
};

Sent Tally(const std::vector<std::string>& log, size_t from) {
  Sent sent;
  for (size_t i = from; i < log.size(); ++i) {
    std::istringstream fields(log[i]);
    std::string where, method, uri;
    int status = 0;
    long long bytes = 0;
    fields >> where >> method >> uri >> status >> bytes;
    if (uri.ends_with("/tool.bin")) sent.file += bytes, ++sent.fileRequests;
    if (uri.ends_with(".patch")) sent.patch += bytes, ++sent.patchRequests;
    if (uri.ends_with(".zst")) sent.compressed += bytes, ++sent.compressedRequests;
    if (uri.ends_with(".chunks")) sent.index += bytes;
  }
  return sent;
}

class PatchUpdates : public SignedSiteTest {
 protected:
  // kNew as tool.bin with what options make beside it, and the manifest at /tool.json, which
  // edit may change before it is signed.
  std::string Publish(int serial, const std::string& options,
                      const std::function<std::string(std::string)>& edit = {}) {
    std::filesystem::copy_file(kNew, site_.ServedPath("tool.bin"),
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& entry : std::filesystem::directory_iterator(site_.ServedPath(""))) {
      if (entry.path().string().ends_with(".patch") || entry.path().string().ends_with(".zst"))
        std::filesystem::remove(entry.path());
    }
    const std::string manifest = site_.ServedPath("tool.json");
    const std::string command = std::string(ZORVAN_MANIFEST) + " --name tool --release 1." +
                                std::to_string(serial) + " --serial " + std::to_string(serial) +
                                " " + options + " " + site_.ServedPath("tool.bin") + " > " +
                                manifest + " 2> " + folder_.File("manifest.err");
    EXPECT_TRUE(RunQuiet({"/bin/sh", "-c", command}));
    if (edit) WriteFile(manifest, edit(ReadFile(manifest)));
    EXPECT_FALSE(keys_.Sign(manifest).empty());
    return HttpsSite::Url("/tool.json");
  }

  // The one patch the publisher wrote.
  std::string PatchFile() const {
    for (const auto& entry : std::filesystem::directory_iterator(site_.ServedPath("")))
      if (entry.path().string().ends_with(".patch")) return entry.path().string();
    return "";
  }

  std::string Sha256Of(const std::string& path) const {
    std::string digest;
    std::istringstream(RunCapturing({"/usr/bin/sha256sum", path}, folder_.File("sha")).output) >>
        digest;
    return digest;
  }

};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct PathCase {
  const char* what;
  bool installed;                                // the old release is there (else none)
  std::string options;                           // of zorvan-manifest
  std::function<std::string(std::string)> edit;  // the manifest before it is signed
  std::function<void()> spoil;                   // the site after it is signed
  const char* via;                               // Verified's words for the path taken
  const char* note;                              // "" or what DeltaNote tells
  bool updated;                                  // the new release ends on the target
};

TEST_F(PatchUpdates, TheCheapestPathThatHoldsAndNothingCorruptOtherwise) {
  const std::string oldSize = std::to_string(std::filesystem::file_size(kOld));
  const std::string otherSize = std::to_string(std::filesystem::file_size(kOther));
  const std::string patchFrom = std::string("--patch-from ") + kOld;
  const std::string all = patchFrom + " --chunks --compress";
  // A patch made from another old file, named in the manifest as if from the installed one.
  auto claimsInstalled = [&](std::string manifest) {
    manifest = Replaced(manifest, Sha256Of(kOther), Sha256Of(kOld));
    return Replaced(manifest, "\"from_size\": " + otherSize, "\"from_size\": " + oldSize);
  };
  auto changePatch = [this] {
    std::string patch = ReadFile(PatchFile());
    patch[patch.size() / 2] ^= 1;
    WriteFile(PatchFile(), patch);
  };
  auto growPatch = [this] {
    WriteFile(PatchFile(), ReadFile(PatchFile()) + std::string(4096, 'x'));
  };
  auto lyingCompressed = [this] {
    std::filesystem::copy_file(site_.ServedPath("tool.bin.zst"), site_.ServedPath("real.zst"));
    RunQuiet(
        {"/bin/sh", "-c", "zstd -q -19 -c " + kOther + " > " + site_.ServedPath("tool.bin.zst")});
  };
  auto spoilBoth = [&] {
    changePatch();
    WriteFile(site_.ServedPath("tool.bin"), ReadFile(kOther));
  };
  const PathCase cases[] = {
      {"a patch for the installed file", true, all, {}, {}, "; patch: fetched ", "", true},
      {"no patch from it: the chunk index",
       true,
       "--chunks --compress",
       {},
       {},
       "; delta: fetched ",
       "",
       true},
      {"a fresh install: the compressed file",
       false,
       all,
       {},
       {},
       "; compressed: fetched ",
       "",
       true},
      {"nothing smaller offered: the file", true, "", {}, {}, "", "", true},
      {"a patch changed after signing",
       true,
       all,
       {},
       changePatch,
       "; delta: fetched ",
       "patch not applied (the patch is not the one the manifest names); trying the chunk index",
       true},
      {"a patch for another old file",
       true,
       std::string("--patch-from ") + kOther + " --compress",
       claimsInstalled,
       {},
       "; compressed: fetched ",
       "); downloading the compressed file",
       true},
      {"a patch larger than its signed size",
       true,
       patchFrom + " --compress",
       {},
       growPatch,
       "; compressed: fetched ",
       "patch not applied (the patch: ",
       true},
      {"a compressed file that lies",
       false,
       all,
       {},
       lyingCompressed,
       "",
       "compressed download not possible (the compressed file is not the one the manifest "
       "names); downloading the whole file",
       true},
      {"the patch and the file both changed",
       true,
       patchFrom,
       {},
       spoilBoth,
       "",
       "patch not applied (the patch is not the one the manifest names); downloading the whole "
       "file",
       false},
  };
  int serial = 10;
  const std::string fresh = ReadFile(kNew);
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = app_ + "/" + std::to_string(serial) + ".so";
    if (c.installed) std::filesystem::copy_file(kOld, target);
    const std::string manifest = Publish(serial++, c.options, c.edit);
    if (c.spoil) c.spoil();
    const size_t before = site_.Requests().size();

    const ProgramRun run = Update({"--manifest", manifest, target});
    const Sent sent = Tally(site_.Requests(before + 3), before);
    std::cout << c.what << ": nginx sent " << sent.patch << " bytes of patches, " << sent.index
              << " of the index, " << sent.file << " of the file in " << sent.fileRequests
              << " requests, " << sent.compressed << " compressed (the file is " << fresh.size()
              << ")\n";
    if (!c.updated) {
      EXPECT_NE(run.exit_status, 0) << run.output;
      EXPECT_TRUE(ReadFile(target) == ReadFile(kOld)) << "the target is not as it was";
      EXPECT_THAT(run.output, HasSubstr(c.note));
      continue;
    }
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(ReadFile(target) == fresh) << "the target is not the new release";
    EXPECT_THAT(run.output, HasSubstr(c.via));
    EXPECT_THAT(run.output, HasSubstr(c.note));
    const std::string via = c.via;
    if (via == "; patch: fetched ") {
      EXPECT_EQ(sent.patchRequests, 1);
      EXPECT_LT(sent.patch, static_cast<long long>(fresh.size() / 4));
      EXPECT_EQ(sent.fileRequests + sent.compressedRequests, 0);
      EXPECT_EQ(sent.index, 0);
    } else if (via == "; compressed: fetched ") {
      EXPECT_EQ(sent.compressedRequests, 1);
      EXPECT_LT(sent.compressed, static_cast<long long>(fresh.size() / 2));
      EXPECT_EQ(sent.fileRequests, 0);
    } else if (via == "; delta: fetched ") {
      EXPECT_GE(sent.fileRequests, 1);
      EXPECT_EQ(sent.compressedRequests, 0);
    } else {
      EXPECT_GE(sent.file, static_cast<long long>(fresh.size()));
    }
  }
}

// --json tells what came over the wire apart from the file's size.
TEST_F(PatchUpdates, JsonTellsThePatchBytes) {
  const std::string target = app_ + "/tool.so";
  std::filesystem::copy_file(kOld, target);
  const std::string manifest = Publish(50, std::string("--patch-from ") + kOld);
  const ProgramRun run = Update({"--json", "--manifest", manifest, target});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  const std::string fetched =
      "\"fetched\":" + std::to_string(std::filesystem::file_size(PatchFile())) + ",";
  EXPECT_THAT(run.output,
              AllOf(HasSubstr("\"result\":\"updated\""),
                    HasSubstr("\"bytes\":" + std::to_string(std::filesystem::file_size(kNew))),
                    HasSubstr(fetched), Not(HasSubstr("not applied"))));
}

}  // namespace
}  // namespace quenlo::testing

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
