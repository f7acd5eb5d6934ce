// Delta updates over the real library's QuenloDownloadAsync against the TLS nginx site (several
// ranges per request), and behind it Python's http.server (which ignores Range, through nginx's
// proxy that passes the whole reply on).
#include "server/quenlo/range_fetch.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/unique_fd.h"
#include "delta/test_data.h"
#include "server/delta/chunk_index.h"
#include "support/https_site.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"
#include "support/web_server.h"

namespace zorvan::delta {
namespace {

using quenlo::testing::HttpsSite;
using quenlo::testing::TempDir;
using quenlo::testing::WebServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RandomBytes;

std::string AsText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

Sha256 Sha256Of(std::string_view bytes) {
  Sha256 digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

std::string Folder(const TempDir& dir, const std::string& name) {
  std::filesystem::create_directories(dir.File(name));
  return dir.File(name);
}

// The new file (3 MiB) and its index served by nginx and by Python's server behind it; the
// installed file is the new one with three short changes.
class QuenloRangeFetch : public ::testing::Test {
 protected:
  QuenloRangeFetch() : python_(Folder(dir_, "python")), site_(python_.address()) {
    remote_ = AsText(RandomBytes(3 << 20, 11));
    index_ = AsText(WriteChunkIndex(remote_.size(), ChunkBytes(std::span(
                                                        reinterpret_cast<const unsigned char*>(remote_.data()), remote_.size()))));
    for (const std::string& folder : {site_.ServedPath(""), dir_.File("python/")}) {
      quenlo::testing::WriteFile(folder + "new.bin", remote_);
      quenlo::testing::WriteFile(folder + "new.bin.chunks", index_);
    }
    std::string installed = remote_;
    for (size_t at : {size_t{100}, size_t{1 << 20}, size_t{(3 << 20) - 10}}) installed[at] ^= 0x5a;
    quenlo::testing::WriteFile(dir_.File("installed"), installed);
  }

  DeltaOutcome Run(const std::string& prefix, std::optional<Sha256> indexSha256 = {}) {
    const base::UniqueFd installed = base::OpenFile(dir_.File("installed"), O_RDONLY);
    const base::UniqueFd output = base::OpenFile(dir_.File("output"), O_RDWR | O_CREAT | O_TRUNC, 0600);
    DeltaSource source;
    source.installedFd = installed.Get();
    source.outputFd = output.Get();
    source.indexUrl = HttpsSite::Url(prefix + "new.bin.chunks");
    source.indexSha256 = indexSha256.value_or(Sha256Of(index_));
    source.fileUrl = HttpsSite::Url(prefix + "new.bin");
    source.fileSize = remote_.size();
    source.fileSha256 = Sha256Of(remote_);
    return DeltaUpdate(source, QuenloUrlFetch(Settings()));
  }

  QuenloFetchSettings Settings() {
    QuenloFetchSettings settings;
    settings.downloadAsync = &QuenloDownloadAsync;
    settings.cancel = &cancel_;
    return settings;
  }

  TempDir dir_;
  WebServer python_;
  HttpsSite site_;
  std::string remote_;
  std::string index_;
  int32_t cancel_ = 0;
};

TEST_F(QuenloRangeFetch, DeltaUpdateFetchesOnlyTheChangedChunks) {
  const DeltaOutcome outcome = Run("/");
  ASSERT_TRUE(outcome.totals) << outcome.fallback;
  EXPECT_EQ(quenlo::testing::ReadFile(dir_.File("output")), remote_);
  EXPECT_EQ(outcome.totals->fetchedBytes + outcome.totals->reusedBytes, remote_.size());
  EXPECT_LT(outcome.totals->fetchedBytes, remote_.size() / 4);
  EXPECT_FALSE(outcome.totals->singleRanges);
  // The index, then the ranges: nginx answers them with 206, several in one request.
  const std::vector<std::string> log = site_.Requests(1 + outcome.totals->requests);
  ASSERT_EQ(log.size(), 1 + outcome.totals->requests);
  EXPECT_THAT(log[0], HasSubstr("GET /new.bin.chunks 200"));
  for (size_t i = 1; i < log.size(); ++i) EXPECT_THAT(log[i], HasSubstr("GET /new.bin 206")) << log[i];
}

TEST_F(QuenloRangeFetch, FailuresFallBackWithOneLine) {
  Sha256 otherSha256{};
  struct Case {
    const char* what;
    std::string prefix;
    std::optional<Sha256> indexSha256;
    FailureKind kind;
    std::string line;
  };
  const Case cases[] = {
      {"Python ignores Range", "/upstream/", {}, FailureKind::kRangeIgnored,
       "delta update not possible (the server ignores Range requests); downloading the whole file"},
      {"no index", "/missing/", {}, FailureKind::kFetch,
       "delta update not possible (the chunk index: HTTP 404); downloading the whole file"},
      {"another index", "/", otherSha256, FailureKind::kBadIndex,
       "delta update not possible (the chunk index does not have the sha256 the manifest names); "
       "downloading the whole file"},
  };
  for (const Case& c : cases) {
    const DeltaOutcome outcome = Run(c.prefix, c.indexSha256);
    EXPECT_FALSE(outcome.totals) << c.what;
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.fallback, c.line) << c.what;
  }
}

// One request as RunDelta's fetch makes it: the reply's parts as sent, its bound, the cancel word.
TEST_F(QuenloRangeFetch, OneRequest) {
  const UrlFetchFunction fetch = QuenloUrlFetch(Settings());
  const std::string url = HttpsSite::Url("/new.bin");

  Result<RangeReply> one = fetch(url, "bytes=10-19", 0);
  ASSERT_TRUE(one) << one.error().reason;
  EXPECT_EQ(one.value().status, 206);
  EXPECT_EQ(one.value().contentRange, "bytes 10-19/" + std::to_string(remote_.size()));
  EXPECT_EQ(one.value().body, remote_.substr(10, 10));

  Result<RangeReply> two = fetch(url, "bytes=0-99,1000-1099", 0);
  ASSERT_TRUE(two) << two.error().reason;
  EXPECT_EQ(two.value().status, 206);
  EXPECT_THAT(two.value().contentType, StartsWith("multipart/byteranges; boundary="));
  Result<std::vector<ReceivedPart>> parts = ParseRangeReply(two.value(), remote_.size());
  ASSERT_TRUE(parts) << parts.error().reason;
  ASSERT_EQ(parts.value().size(), 2u);
  EXPECT_EQ(parts.value()[1].bytes, remote_.substr(1000, 100));

  Result<RangeReply> missing = fetch(HttpsSite::Url("/none.bin"), "bytes=0-9", 0);
  ASSERT_TRUE(missing) << missing.error().reason;
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_TRUE(missing.value().body.empty());

  // A whole body past its bound fails and keeps nothing.
  Result<RangeReply> tooLong = fetch(url, "", 1000);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().kind, FailureKind::kFetch);

  cancel_ = 1;
  Result<RangeReply> cancelled = fetch(url, "bytes=0-99", 0);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().reason, HasSubstr("cancelled"));
}

// A body past 2 GiB (a sparse file nginx serves) is written to the caller's file whole: a body in
// memory could not hold it.
TEST_F(QuenloRangeFetch, ABodyPastTwoGiBGoesToTheFile) {
  constexpr off_t kSize = (off_t{5} << 29) + 12345;  // 2.5 GiB and some
  struct statvfs room {};
  ASSERT_EQ(::statvfs(dir_.File("").c_str(), &room), 0);
  if (static_cast<uint64_t>(room.f_bavail) * room.f_frsize < static_cast<uint64_t>(kSize) + (1u << 30))
    GTEST_SKIP() << "too little room on the disk for a file of " << kSize << " bytes";
  {
    const base::UniqueFd served =
        base::OpenFile(site_.ServedPath("") + "large.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(served);
    ASSERT_EQ(::ftruncate(served.Get(), kSize), 0);
    ASSERT_EQ(::pwrite(served.Get(), "end", 3, kSize - 3), 3);
  }
  const std::string local = dir_.File("large.local");
  quenlo::testing::WriteFile(local, "");
  auto reply = QuenloFetchToFile(Settings(), HttpsSite::Url("/large.bin"), local,
                                 static_cast<uint64_t>(kSize));
  ASSERT_TRUE(reply) << reply.error().reason;
  EXPECT_EQ(reply.value().status, 200);
  EXPECT_TRUE(reply.value().body.empty());
  EXPECT_EQ(std::filesystem::file_size(local), static_cast<uintmax_t>(kSize));
  const base::UniqueFd got = base::OpenFile(local, O_RDONLY);
  char tail[3] = {};
  ASSERT_EQ(::pread(got.Get(), tail, 3, kSize - 3), 3);
  EXPECT_EQ(std::string(tail, 3), "end");
  ::unlink((site_.ServedPath("") + "large.bin").c_str());

  // One byte short of the bound: refused, and nothing of it left.
  quenlo::testing::WriteFile(local, "");
  auto bounded = QuenloFetchToFile(Settings(), HttpsSite::Url("/new.bin"), local, 1000);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().kind, FailureKind::kFetch);
  EXPECT_FALSE(std::filesystem::exists(local) && std::filesystem::file_size(local) > 0);
}

}  // namespace
}  // namespace zorvan::delta

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
