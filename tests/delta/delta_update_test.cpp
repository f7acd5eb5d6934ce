// Whole delta updates against real servers: nginx serves several ranges per request (its access
// log shows what was fetched), nginx with max_ranges 1 serves one range per request, Python's
// http.server ignores Range. The fetch is a plain libcurl request, as a host could make it.
#include "server/delta/delta_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "delta/test_data.h"
#include "server/delta/chunk_index.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace zorvan::delta {
namespace {

using quenlo::testing::TempDir;
using testing::RandomBytes;

// Runs RunDelta end to end and compares the output file, the totals and the server's log with what
// the change between two files should cost. Prepare writes the installed and the served file and
// builds the index, StartNginx or a test sets the URL, and Run opens the descriptors, fills the
// request and calls RunDelta with a libcurl fetch. The order matters: Run reads the fixture's
// fields when it is called, so a test that wants a fault plants it after Prepare and before Run,
// or through the hook that runs at the first fetch.
constexpr size_t kMiB = 1 << 20;

// What both libcurl callbacks get as their user pointer: the reply being filled, and the handle,
// which OnBody asks for the status. The handle is borrowed; the unique_ptr in CurlFetch frees it.
struct Reply {
  CURL* curl;
  RangeReply reply;
};

// Matches the name without regard to case and needs the colon right after it, so a longer header
// name with the same beginning does not match. The length test comes first because it keeps
// line[name.size()] in range. On a mismatch value is left as it was.
bool HeaderIs(std::string_view line, std::string_view name, std::string& value) {
  if (line.size() <= name.size() || line[name.size()] != ':' || strncasecmp(line.data(), name.data(), name.size()) != 0)
    return false;
  line.remove_prefix(name.size() + 1);
  // Drops one character per pass, leading spaces first, then the line end: " a/b\r\n" becomes
  // "a/b".
  while (!line.empty() && (line.front() == ' ' || line.back() == '\n' || line.back() == '\r'))
    line = line.front() == ' ' ? line.substr(1) : line.substr(0, line.size() - 1);
  value = line;
  return true;
}

// Called once per header line. Returning anything but the size given would make libcurl abort the
// transfer, so headers of no interest are accepted too.
size_t OnHeader(char* data, size_t, size_t size, void* user) {
  auto& reply = static_cast<Reply*>(user)->reply;
  const std::string_view line(data, size);
  HeaderIs(line, "Content-Type", reply.contentType) || HeaderIs(line, "Content-Range", reply.contentRange);
  return size;
}

// Stops reading a reply that is not 206: a server that ignores Range would send the whole file.
size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* r = static_cast<Reply*>(user);
  long status = 0;
  // The status line has been parsed by the time body bytes arrive, so the code is already known
  // here.
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &status);
  // Taking 0 bytes makes curl_easy_perform end with CURLE_WRITE_ERROR, which CurlFetch expects for
  // such a status.
  if (status != 206) return 0;
  r->reply.body.append(data, size);
  return size;
}

// Builds a fetch that makes a new handle for each call and holds its own copy of the URL, so later
// changes to the caller's string have no effect on it. An HTTP error is not a failure here: the
// status goes back in the reply for RunDelta to judge. A DeltaFailure means that the transfer
// itself broke.
FetchFunction CurlFetch(std::string url) {
  return [url](const std::string& range) -> Result<RangeReply> {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    Reply r{curl.get(), {}};
    // libcurl does not copy this list, so it has to live until the transfer is over and is freed
    // only after curl_easy_perform.
    curl_slist* headers = curl_slist_append(nullptr, ("Range: " + range).c_str());
    curl_easy_setopt(r.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(r.curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(r.curl, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, &r);
    const CURLcode code = curl_easy_perform(r.curl);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, &status);
    r.reply.status = static_cast<int>(status);
    // A write error with a status other than 206 is OnBody's own stop. A 404 with a body therefore
    // comes back as a reply with status 404, while a write error during a 206 is still a failure.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && status != 206))
      return DeltaFailure{FailureKind::kFetch, curl_easy_strerror(code)};
    return r.reply;
  };
}

std::string AsText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

Sha256 Sha256Of(const std::vector<unsigned char>& bytes) {
  Sha256 digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

// The installed file, the served new file and its index, the temporary file.
class DeltaUpdate : public ::testing::Test {
 protected:
  // Done before the first handle exists; otherwise curl_easy_init would do the global setup itself
  // on first use.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // The index is cut from remote as passed in. A test that rewrites www/file.bin afterwards
  // therefore serves bytes that the index does not describe.
  void Prepare(const std::vector<unsigned char>& installed, const std::vector<unsigned char>& remote) {
    std::filesystem::create_directory(dir_.File("www"));
    quenlo::testing::WriteFile(dir_.File("installed"), AsText(installed));
    quenlo::testing::WriteFile(dir_.File("www/file.bin"), AsText(remote));
    remote_ = remote;
    index_ = WriteChunkIndex(remote.size(), ChunkBytes(remote));
  }

  // nginx on its own address, logging each request's status, Range and body size.
  void StartNginx(const std::string& extra = "") {
    // Each try draws a new address, so one on which nginx cannot start costs a try and not the
    // test.
    for (int attempt = 0; attempt < 5 && !nginx_; ++attempt) {
      address_ = quenlo::testing::RandomLoopbackAddress();
      nginx_ = quenlo::testing::NginxServer::Start(
          "  log_format ranges '$status \"$http_range\" $body_bytes_sent';\n  server {\n    listen " + address_ +
              ":80;\n    root " + dir_.File("www") + ";\n    access_log @DIR@/access.log ranges;\n" + extra + "  }\n",
          address_, 80);
    }
    ASSERT_TRUE(nginx_) << "nginx did not start";
    url_ = "http://" + address_ + "/file.bin";
  }

  // Uses the true sha256 of remote_ unless the caller gives another as expected. Both descriptors
  // stay open until RunDelta has returned.
  Result<DeltaTotals> Run(PlanLimits limits = {}, std::optional<Sha256> expected = {}) {
    // The result is not checked here, so that a missing installed file reaches RunDelta as a bad
    // descriptor, which one failure case relies on.
    const base::UniqueFd installed = base::OpenFile(dir_.File("installed"), O_RDONLY);
    const base::UniqueFd output = base::OpenFile(dir_.File("output"), O_RDWR | O_CREAT | O_TRUNC, 0600);
    DeltaRequest request;
    request.installedFd = installedElsewhere_ ? installedElsewhere_->Get() : installed.Get();
    request.outputFd = output.Get();
    request.index = index_;
    // A digest set by the test wins; otherwise the digest follows whatever index_ holds now.
    request.indexSha256 = indexSha256_.value_or(Sha256Of(index_));
    request.expectedSize = remote_.size();
    request.expectedSha256 = expected.value_or(Sha256Of(remote_));
    request.fetch = [this, fetch = CurlFetch(url_)](const std::string& range) {
      // The exchange empties the hook before calling it, so it runs once, ahead of the first
      // request.
      if (beforeFirstFetch_) std::exchange(beforeFirstFetch_, nullptr)();
      return fetch(range);
    };
    request.limits = limits;
    return RunDelta(request);
  }

  // The access log's lines once nginx has written `count` of them (it logs after the reply).
  std::vector<std::string> AccessLog(size_t count) {
    std::vector<std::string> lines;
    // Rereads the whole log every 50 ms, up to 200 times, about ten seconds. It then returns what
    // is there, even if too short, so callers check the size before they trust the lines.
    for (int wait = 0; wait < 200; ++wait) {
      lines.clear();
      std::ifstream log(nginx_->dir() + "/access.log");
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  TempDir dir_;
  std::vector<unsigned char> remote_;
  std::vector<unsigned char> index_;
  // Unset means the real digest of index_.
  std::optional<Sha256> indexSha256_;
  std::optional<base::UniqueFd> installedElsewhere_;  // the installed file's bytes in a memfd, when set
  std::function<void()> beforeFirstFetch_;
  std::string address_;
  std::string url_;
  std::unique_ptr<quenlo::testing::NginxServer> nginx_;
};

struct ChangeCase {
  const char* name;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
  std::vector<unsigned char> (*change)(std::vector<unsigned char>);
  PlanLimits limits;
  // Upper bound on the fetched bytes, not an exact figure, since where the chunks are cut depends
  // on the content.
  uint64_t mostFetched;
};

// Alters 20 evenly spaced runs of 100 bytes and keeps the size. XOR with a nonzero value changes
// every byte it touches. For 16 MiB the spacing is 838860, so the runs start at 777, 839637 and so
// on.
std::vector<unsigned char> Scattered(std::vector<unsigned char> bytes) {
  for (size_t place = 0; place < 20; ++place)
    for (size_t i = 0; i < 100; ++i) bytes[place * (bytes.size() / 20) + 777 + i] ^= 0x5a;
  return bytes;
}

// Moves everything after offset 5000 up by 1024 bytes, so the rest can be reused only if chunks
// are found by content and not by position.
std::vector<unsigned char> InsertedNearStart(std::vector<unsigned char> bytes) {
  const auto inserted = RandomBytes(1024, 99);
  bytes.insert(bytes.begin() + 5000, inserted.begin(), inserted.end());
  return bytes;
}

std::vector<unsigned char> Unchanged(std::vector<unsigned char> bytes) { return bytes; }

class DeltaChanges : public DeltaUpdate, public ::testing::WithParamInterface<ChangeCase> {};

// The log is the evidence: every request was a 206 for ranges that add up to what the delta
// says it fetched, and the rest came from the installed file.
TEST_P(DeltaChanges, FetchesOnlyTheChangedChunksFromNginx) {
  const ChangeCase& c = GetParam();
  const auto installed = RandomBytes(16 * kMiB, 11);
  Prepare(installed, c.change(installed));
  StartNginx();
  const Result<DeltaTotals> totals = Run(c.limits);
  ASSERT_TRUE(totals) << totals.error().reason;
  EXPECT_EQ(quenlo::testing::ReadFile(dir_.File("output")), AsText(remote_));
  EXPECT_LE(totals.value().fetchedBytes, c.mostFetched);
  // Every byte of the new file is counted once, as fetched or as reused.
  EXPECT_EQ(totals.value().fetchedBytes + totals.value().reusedBytes, remote_.size());
  EXPECT_FALSE(totals.value().singleRanges);

  const auto log = AccessLog(totals.value().requests);
  ASSERT_EQ(log.size(), totals.value().requests);
  // The whole line has to match, so a 200 or a request without a Range header fails the test.
  const std::regex line(R"re(206 "bytes=([0-9,-]+)" [0-9]+)re");
  const std::regex range(R"(([0-9]+)-([0-9]+))");
  uint64_t requested = 0;
  for (const std::string& entry : log) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(entry, match, line)) << entry;
    const std::string ranges = match[1];
    size_t count = 0;
    // Both ends of a range are included, hence the + 1: 0-16383 is 16384 bytes.
    for (std::sregex_iterator it(ranges.begin(), ranges.end(), range), end; it != end; ++it, ++count)
      requested += std::stoull((*it)[2]) - std::stoull((*it)[1]) + 1;
    EXPECT_LE(count, c.limits.rangesPerRequest) << entry;
  }
  EXPECT_EQ(requested, totals.value().fetchedBytes);
}

// The bounds allow two chunks of the greatest length for each changed place, as a change can touch
// a chunk border: 20 places give 20 * 2 * kMaxChunk. The insertion is one place plus its 1024 new
// bytes. An unchanged file may fetch nothing, so its log has to be empty.
INSTANTIATE_TEST_SUITE_P(
    Changes, DeltaChanges,
    ::testing::Values(ChangeCase{"scattered", Scattered, {}, 20 * 2 * kMaxChunk},
                      ChangeCase{"scattered_two_ranges_per_request_three_in_flight", Scattered, {2, 3},
                                 20 * 2 * kMaxChunk},
                      ChangeCase{"inserted_near_start", InsertedNearStart, {}, 2 * kMaxChunk + 1024},
                      ChangeCase{"unchanged", Unchanged, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeltaUpdate, FetchesOneRangePerRequestFromAServerThatRefusesSeveral) {
  const auto installed = RandomBytes(4 * kMiB, 12);
  Prepare(installed, Scattered(installed));
  // With this setting nginx answers a request for several ranges with 200 and the whole file,
  // which OnBody cuts short.
  StartNginx("    max_ranges 1;\n");
  const Result<DeltaTotals> totals = Run();
  ASSERT_TRUE(totals) << totals.error().reason;
  EXPECT_TRUE(totals.value().singleRanges);
  EXPECT_EQ(quenlo::testing::ReadFile(dir_.File("output")), AsText(remote_));
  // The total counts the refused requests too, so it has to equal the number of log lines.
  const auto log = AccessLog(totals.value().requests);
  ASSERT_EQ(log.size(), totals.value().requests);
  // Requests sent before the first refusal came back still hold several ranges; then one each.
  size_t refused = 0;
  for (const std::string& entry : log) {
    if (entry.starts_with("200 ")) {
      ++refused;
      EXPECT_THAT(entry, ::testing::HasSubstr(","));
    } else {
      // The closing quote right after the second number rules out a comma, so each 206 was for a
      // single range.
      EXPECT_THAT(entry, ::testing::MatchesRegex(R"(206 "bytes=[0-9]+-[0-9]+" .*)"));
    }
  }
  // Without a refusal the switch to single ranges would not have been tested at all.
  EXPECT_GE(refused, 1u);
}

TEST_F(DeltaUpdate, AServerThatIgnoresRangeIsTheFallbackError) {
  const auto installed = RandomBytes(2 * kMiB, 13);
  Prepare(installed, InsertedNearStart(installed));
  quenlo::testing::WebServer python(dir_.File("www"));
  // StartNginx is not called here, so the URL is set by hand.
  url_ = python.Url("/file.bin");
  const Result<DeltaTotals> totals = Run();
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind, FailureKind::kRangeIgnored);
}

struct FailureCase {
  const char* name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  // A plain function pointer, so the cases use lambdas without captures. They cast the fixture to
  // DeltaFailures, which holds because the one test that calls spoil passes itself.
  void (*spoil)(DeltaUpdate& test);
  FailureKind kind;
  const char* reason;
};

// Opens the protected fields to the spoil lambdas, which are not members of the fixture.
class DeltaFailures : public DeltaUpdate, public ::testing::WithParamInterface<FailureCase> {
 public:
  std::vector<unsigned char>& remote() { return remote_; }
  std::vector<unsigned char>& index() { return index_; }
  std::optional<Sha256>& indexSha256() { return indexSha256_; }
  std::string& url() { return url_; }
  const TempDir& dir() { return dir_; }
};

TEST_P(DeltaFailures, AreValuesThatLeadToTheFullDownload) {
  const auto installed = RandomBytes(2 * kMiB, 14);
  Prepare(installed, Scattered(installed));
  StartNginx();
  // Has to come after Prepare and StartNginx, which would overwrite the index and the URL, and
  // before Run, which reads them.
  GetParam().spoil(*this);
  const Result<DeltaTotals> totals = Run();
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind, GetParam().kind);
  EXPECT_THAT(totals.error().reason, ::testing::HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaFailures,
    ::testing::Values(
        FailureCase{"index_not_the_one_the_manifest_names",
                    [](DeltaUpdate& t) { static_cast<DeltaFailures&>(t).indexSha256() = Sha256{}; },
                    FailureKind::kBadIndex, "does not have the sha256 the manifest names"},
        FailureCase{"index_of_another_size",
                    [](DeltaUpdate& t) {
                      auto& f = static_cast<DeltaFailures&>(t);
                      // A well-formed index with its own matching digest, so the digest check
                      // passes and the size is what gets refused.
                      f.index() = WriteChunkIndex(100, ChunkBytes(std::vector<unsigned char>(100)));
                      f.indexSha256().reset();
                      f.indexSha256() = Sha256Of(f.index());
                    },
                    FailureKind::kBadIndex, "describes a file of 100 bytes"},
        FailureCase{"served_file_differs_from_its_index",
                    [](DeltaUpdate& t) {
                      auto& f = static_cast<DeltaFailures&>(t);
                      // Keeps the size, so the ranges are still served and the difference shows up
                      // only in the chunk hashes.
                      quenlo::testing::WriteFile(f.dir().File("www/file.bin"), AsText(RandomBytes(f.remote().size(), 15)));
                    },
                    FailureKind::kChunkMismatch, "does not have the BLAKE2b the index names"},
        FailureCase{"file_missing_on_the_server",
                    [](DeltaUpdate& t) { static_cast<DeltaFailures&>(t).url() += ".gone"; },
                    FailureKind::kFetch, "HTTP 404"},
        FailureCase{"no_server", [](DeltaUpdate& t) { static_cast<DeltaFailures&>(t).url() = "http://127.0.0.1:1/x"; },
                    FailureKind::kFetch, "onnect"},
        FailureCase{"installed_file_unreadable",
                    [](DeltaUpdate& t) {
                      auto& f = static_cast<DeltaFailures&>(t);
                      std::filesystem::remove(f.dir().File("installed"));
                    },
                    FailureKind::kLocalRead, "Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

// The chunks all check out, yet the whole differs from what the signed manifest names.
TEST_F(DeltaUpdate, AWholeFileOtherThanTheExpectedOneIsRefused) {
  const auto installed = RandomBytes(2 * kMiB, 16);
  Prepare(installed, Scattered(installed));
  StartNginx();
  // Replaces only the expected digest of the whole file; the index and the served file still
  // agree.
  const Result<DeltaTotals> totals = Run({}, Sha256{});
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind, FailureKind::kWholeMismatch);
}

// The kernel refuses copy_file_range from a memfd to a file elsewhere (EXDEV): the reused chunks
// then go through pread and pwrite, and the file is still whole.
TEST_F(DeltaUpdate, ReusedChunksAreCopiedWhereTheKernelCannotCopyThem) {
  const auto installed = RandomBytes(4 * kMiB, 17);
  Prepare(installed, Scattered(installed));
  installedElsewhere_.emplace(::memfd_create("installed", MFD_CLOEXEC));
  ASSERT_TRUE(*installedElsewhere_);
  // Leaves the memfd's offset at its end, which does not matter to pread, as it reads from a given
  // position.
  ASSERT_EQ(::write(installedElsewhere_->Get(), installed.data(), installed.size()),
            static_cast<ssize_t>(installed.size()));
  StartNginx();
  const Result<DeltaTotals> totals = Run();
  ASSERT_TRUE(totals) << totals.error().reason;
  // Shows that bytes really were copied from the memfd; a run that fetched everything would also
  // give a correct file.
  EXPECT_GT(totals.value().reusedBytes, 0u);
  EXPECT_EQ(quenlo::testing::ReadFile(dir_.File("output")), AsText(remote_));
}

// The file's sha256 is taken from the bytes the temporary file holds, not from what the plan
// expected: a reused chunk that changed in the installed file after the cut is refused. The
// change comes before the first fetch, and the first step is fetched, so nothing is copied yet.
TEST_F(DeltaUpdate, AReusedChunkThatChangedAfterTheCutIsRefused) {
  auto installed = RandomBytes(2 * kMiB, 18);
  auto remote = installed;
  // Makes the chunk at the start differ, so the plan opens with a fetch and the hook gets its turn
  // before any copying.
  remote[10] ^= 0xff;
  Prepare(installed, remote);
  StartNginx();
  beforeFirstFetch_ = [this] {
    // Opened without O_TRUNC, so one byte changes and the rest of the installed file stays as it
    // was cut.
    const base::UniqueFd file = base::OpenFile(dir_.File("installed"), O_WRONLY);
    const unsigned char wrong = 0;
    ASSERT_EQ(::pwrite(file.Get(), &wrong, 1, static_cast<off_t>(kMiB + 1000)), 1);
  };
  const Result<DeltaTotals> totals = Run();
  ASSERT_FALSE(totals);
  // The kind is the whole-file one and not kChunkMismatch: the altered byte came in through a
  // reused chunk, and the final digest is what catches it.
  EXPECT_EQ(totals.error().kind, FailureKind::kWholeMismatch);
  EXPECT_THAT(totals.error().reason, ::testing::HasSubstr("expected sha256"));
}

}  // namespace
}  // namespace zorvan::delta
