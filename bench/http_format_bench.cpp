// The text routines on the per-reply and per-block paths, fed with the reply headers that real web
// servers send: nginx 1.22 and Python's http.server, both captured from a transfer of a 1 MiB file.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

#include "transfer/http10/http_format.h"

namespace {

using namespace std::string_view_literals;

constexpr std::size_t kBlockSize = 4096;

constexpr auto kNginxHeader =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Tue, 22 Dec 2026 04:58:51 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 1048576\r\n"
    "Last-Modified: Tue, 22 Dec 2026 04:58:47 GMT\r\n"
    "Connection: close\r\n"
    "ETag: \"6b2a0387-100000\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n"sv;

constexpr auto kPythonHeader =
    "HTTP/1.0 200 OK\r\n"
    "Server: SimpleHTTP/0.6 Python/3.11.7\r\n"
    "Date: Tue, 22 Dec 2026 04:58:56 GMT\r\n"
    "Content-type: application/octet-stream\r\n"
    "Content-Length: 1048576\r\n"
    "Last-Modified: Tue, 22 Dec 2026 04:58:47 GMT\r\n"
    "\r\n"sv;

// nginx's answer to a request for a protected file, with the one realm the library answers.
constexpr auto kNginxChallenge =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Tue, 22 Dec 2026 04:58:51 GMT\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 179\r\n"
    "Connection: close\r\n"
    "WWW-Authenticate: Basic realm=\"UempxItueh\"\r\n"
    "\r\n"
    "<html>\r\n<head><title>401 Authorization Required</title></head>\r\n<body>\r\n"
    "<center><h1>401 Authorization Required</h1></center>\r\n"
    "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n"sv;

std::string Noise(std::size_t size) {
  std::mt19937 random(20261222);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A first receive block as it arrives: the header, then the body up to the block size.
std::string FirstBlock(std::string_view header) {
  std::string block(header);
  block += Noise(kBlockSize - header.size());
  return block;
}

std::string_view HeaderText(std::string_view header) {
  return header.substr(0, header.find("\r\n\r\n"));
}

void BM_CutHeader(benchmark::State& state, std::string_view header) {
  const std::string block = FirstBlock(header);
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::CutHeader(block));
}
BENCHMARK_CAPTURE(BM_CutHeader, nginx, kNginxHeader);
BENCHMARK_CAPTURE(BM_CutHeader, python, kPythonHeader);

// The worst block: 4096 bytes of body with no header end, searched to the last byte.
void BM_CutHeaderNoEnd(benchmark::State& state) {
  const std::string block = Noise(kBlockSize);
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::CutHeader(block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_CutHeaderNoEnd);

void BM_ExpectedLength(benchmark::State& state, std::string_view header) {
  const std::string_view text = HeaderText(header);
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::ExpectedLength(text, 0));
}
BENCHMARK_CAPTURE(BM_ExpectedLength, nginx, kNginxHeader);
BENCHMARK_CAPTURE(BM_ExpectedLength, python, kPythonHeader);

void BM_LastModifiedValue(benchmark::State& state, std::string_view header) {
  const std::string_view text = HeaderText(header);
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::LastModifiedValue(text, true));
}
BENCHMARK_CAPTURE(BM_LastModifiedValue, nginx, kNginxHeader);
BENCHMARK_CAPTURE(BM_LastModifiedValue, python, kPythonHeader);

void BM_IsChallenge(benchmark::State& state, std::string_view header) {
  const std::string_view text = HeaderText(header);
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::IsChallenge(text));
}
BENCHMARK_CAPTURE(BM_IsChallenge, nginx_200, kNginxHeader);
BENCHMARK_CAPTURE(BM_IsChallenge, nginx_401, kNginxChallenge);

void BM_SplitUrl(benchmark::State& state, std::string_view url) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::SplitUrl(url));
}
BENCHMARK_CAPTURE(BM_SplitUrl, short, "http://127.0.0.80/f1.bin"sv);
BENCHMARK_CAPTURE(BM_SplitUrl, update,
                  "HTTP://Downloads.Example.COM/Products/Quenlo/1.0.3/Setup/QuenloSetup-x86.EXE"sv);

void BM_EncodeBase64(benchmark::State& state, std::string_view bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::EncodeBase64(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_EncodeBase64, credentials, "updater:Xq7#pL2!vR9"sv);
// The longest credentials a job slot keeps: 259 bytes of user name, ":" and 259 of password.
const std::string kLongCredentials = std::string(259, 'u') + ":" + std::string(259, 'p');
BENCHMARK_CAPTURE(BM_EncodeBase64, longest_credentials, std::string_view(kLongCredentials));

void BM_AuthorizationLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::AuthorizationLine("updater", "Xq7#pL2!vR9"));
}
BENCHMARK(BM_AuthorizationLine);

// The per-block path of a download: one first block, then body blocks to the end of 1 MiB.
void BM_ReplyReaderMiB(benchmark::State& state, std::string_view header) {
  const std::string first = FirstBlock(header);
  const std::string body = Noise(kBlockSize);
  constexpr int kBodyBlocks = (1 << 20) / kBlockSize;
  for (auto _ : state) {
    quenlo::ReplyReader reader;
    benchmark::DoNotOptimize(reader.Feed(first));
    for (int i = 0; i < kBodyBlocks; ++i) benchmark::DoNotOptimize(reader.Feed(body));
  }
}
BENCHMARK_CAPTURE(BM_ReplyReaderMiB, nginx, kNginxHeader);
BENCHMARK_CAPTURE(BM_ReplyReaderMiB, python, kPythonHeader);

}  // namespace
