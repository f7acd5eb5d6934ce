// zorvan-manifest: prints the manifest of a release file, for the publisher to sign with
// `minisign -Sm tool.json` and upload beside the file.
#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "json_reading.h"
#include "manifest.h"
#include "verify.h"

namespace {

using zorvan::release::Manifest;

constexpr char kUsage[] =
    "usage: zorvan-manifest --name NAME --version V [--serial N] [--expires 30d] [--url URL]\n"
    "                       [--mirror URL]... [--rollout P] FILE\n";

constexpr char kHelp[] =
    "Prints the release manifest of FILE on standard output.\n"
    "\n"
    "  --name NAME     the release name clients expect (their manifest URL's name)\n"
    "  --version V     the version shown to people\n"
    "  --serial N      a number that grows with every release (default: now, in Unix seconds)\n"
    "  --expires WHEN  until when the manifest holds: Nd, Nh or a UTC time such as\n"
    "                  2027-01-31T00:00:00Z (default 30d); re-sign before then\n"
    "  --url URL       where the file is, relative to the manifest (default: FILE's name)\n"
    "  --mirror URL    another place with the same file (repeatable)\n"
    "  --rollout P     offer the release to P percent of machines (0-100)\n"
    "  -h, --help      this text, and exit\n";

enum LongOnly : int { kName = 256, kVersion, kSerial, kExpires, kUrl, kMirror, kRollout };

const option kLongOptions[] = {
    {"name", required_argument, nullptr, kName},       {"version", required_argument, nullptr, kVersion},
    {"serial", required_argument, nullptr, kSerial},   {"expires", required_argument, nullptr, kExpires},
    {"url", required_argument, nullptr, kUrl},         {"mirror", required_argument, nullptr, kMirror},
    {"rollout", required_argument, nullptr, kRollout}, {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "30d", "12h" from now, or an absolute UTC time.
bool ParseExpiry(std::string_view text, std::int64_t now, std::int64_t& expires) {
  if (auto absolute = zorvan::release::ParseUtcTime(text)) {
    expires = *absolute;
    return true;
  }
  if (text.size() < 2) return false;
  const char unit = text.back();
  std::int64_t count = 0;
  if (!ParseNumber(text.substr(0, text.size() - 1), count) || count <= 0 || count > 100 * 366) return false;
  if (unit == 'd') expires = now + count * 86400;
  else if (unit == 'h') expires = now + count * 3600;
  else return false;
  return true;
}

int Usage(const std::string& why) {
  std::cerr << "zorvan-manifest: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Manifest manifest;
  manifest.serial = static_cast<std::uint64_t>(now);
  manifest.expires = now + 30 * 86400;
  std::string url;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    const std::string_view value = optarg ? optarg : "";
    switch (c) {
      case 'h': std::cout << kUsage << "\n" << kHelp; return 0;
      case kName: manifest.name = value; break;
      case kVersion: manifest.version = value; break;
      case kSerial:
        if (!ParseNumber(value, manifest.serial)) return Usage("--serial: not a whole number: " + std::string(value));
        break;
      case kExpires:
        if (!ParseExpiry(value, now, manifest.expires))
          return Usage("--expires: expected Nd, Nh or a UTC time such as 2027-01-31T00:00:00Z");
        break;
      case kUrl: url = value; break;
      case kMirror: manifest.mirrors.emplace_back(value); break;
      case kRollout: {
        int percent = -1;
        if (!ParseNumber(value, percent) || percent < 0 || percent > 100)
          return Usage("--rollout: expected a whole number from 0 to 100");
        manifest.rolloutPercent = percent;
        break;
      }
      case ':': return Usage(std::string("option '") + argv[optind - 1] + "' requires an argument");
      default: return Usage(std::string("unrecognized option '") + argv[optind - 1] + "'");
    }
  }
  if (argc - optind != 1) return Usage("expected one FILE");
  if (manifest.name.empty() || manifest.version.empty()) return Usage("--name and --version are needed");
  const std::string file = argv[optind];
  if (url.empty()) url = std::filesystem::path(file).filename().string();
  manifest.file.url = url;
  for (const std::string& text : {manifest.name, manifest.version, manifest.file.url})
    if (text.empty() || zorvan::release::HasControlByte(text)) return Usage("a name, version or URL is empty or holds a control character");
  for (const std::string& mirror : manifest.mirrors)
    if (mirror.empty() || zorvan::release::HasControlByte(mirror)) return Usage("--mirror: an empty URL or one with a control character");
  if (manifest.expires <= now) return Usage("--expires: the time is already past");

  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  auto digest = zorvan::verify::FileSha256(file);
  if (ec || !digest) {
    std::cerr << "zorvan-manifest: " << (digest ? file + ": " + ec.message() : digest.Reason()) << "\n";
    return 1;
  }
  manifest.file.size = size;
  manifest.file.sha256 = digest.Value();
  std::cout << zorvan::release::ManifestText(manifest);
  return std::cout.flush() ? 0 : 1;
}
