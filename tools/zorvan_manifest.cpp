// zorvan-manifest: prints the manifest of a release file, for the publisher to sign with
// `minisign -Sm tool.json` and upload beside the file; with --chunks also the file's chunk index,
// for delta updates; with --patch-from a patch from each older release file, and with --compress
// the file compressed, for smaller downloads.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"
#include "server/patch/mapped_file.h"
#include "server/release/json_reading.h"
#include "server/release/manifest.h"
#include "server/verify/verify.h"
#include "tools/release_forms.h"

namespace {

using zorvan::release::Manifest;

// Shown alone after a wrong command line, and above kHelp for --help.
constexpr char kUsage[] =
    "usage: zorvan-manifest --name NAME --release VERSION [--serial N|auto]\n"
    "                       [--previous FILE] [--output FILE] [--expires 30d]\n"
    "                       [--url URL] [--mirror URL]... [--rollout P]\n"
    "                       [--chunks [--chunks-file PATH] [--chunks-url URL]]\n"
    "                       [--patch-from OLDFILE]... [--compress] FILE\n";

constexpr char kHelp[] =
    "Prints the release manifest of FILE on standard output.\n"
    "\n"
    "  --name NAME     the release name clients expect (their manifest URL's name)\n"
    "  --release VERSION  the release's version, shown to people\n"
    "  --serial N      a number that grows with every release (default: now, in\n"
    "                  Unix seconds); auto: the previous manifest's serial plus one\n"
    "  --previous FILE the previous manifest, for --serial auto (default: the\n"
    "                  --output file)\n"
    "  --output FILE   write the manifest to FILE (whole or not at all), not\n"
    "                  standard output\n"
    "  --expires WHEN  until when the manifest holds: Nd, Nh or a UTC time such as\n"
    "                  2027-01-31T00:00:00Z (default 30d); re-sign before then\n"
    "  --url URL       where the file is, relative to the manifest (default:\n"
    "                  FILE's name)\n"
    "  --mirror URL    another place with the same file (repeatable)\n"
    "  --rollout P     offer the release to P percent of machines (0-100)\n"
    "  --chunks        also write FILE's chunk index to FILE.chunks and name it in\n"
    "                  the manifest, so that clients fetch only the chunks they lack\n"
    "  --chunks-file PATH  write the index there instead\n"
    "  --chunks-url URL    where the index is, relative to the manifest (default:\n"
    "                  its name)\n"
    "  --patch-from OLDFILE  also write a patch from OLDFILE (an older release) to\n"
    "                  FILE.<first 16 hex digits of OLDFILE's sha256>.patch and\n"
    "                  name it in the manifest (repeatable: one for each release\n"
    "                  users may still have)\n"
    "  --compress      also write FILE compressed to FILE.zst and name it, unless\n"
    "                  it is not smaller than FILE\n"
    "  -h, --help      this text, and exit\n"
    "  --version       the tool's version, and exit\n";

// Starts at 256, above every character value, so that no long option can be mistaken for 'h', ':'
// or '?' in main's switch.
enum ManifestOption : int {
  kName = 256,
  kRelease,
  kVersion,
  kPrevious,
  kOutput,
  kSerial,
  kExpires,
  kUrl,
  kMirror,
  kRollout,
  kChunks,
  kChunksFile,
  kChunksUrl,
  kPatchFrom,
  kCompress
};

const option kLongOptions[] = {
    {"name", required_argument, nullptr, kName},
    {"release", required_argument, nullptr, kRelease},
    {"version", no_argument, nullptr, kVersion},
    {"previous", required_argument, nullptr, kPrevious},
    {"output", required_argument, nullptr, kOutput},
    {"serial", required_argument, nullptr, kSerial},
    {"expires", required_argument, nullptr, kExpires},
    {"url", required_argument, nullptr, kUrl},
    {"mirror", required_argument, nullptr, kMirror},
    {"rollout", required_argument, nullptr, kRollout},
    {"help", no_argument, nullptr, 'h'},
    {"chunks", no_argument, nullptr, kChunks},
    {"chunks-file", required_argument, nullptr, kChunksFile},
    {"chunks-url", required_argument, nullptr, kChunksUrl},
    {"patch-from", required_argument, nullptr, kPatchFrom},
    {"compress", no_argument, nullptr, kCompress},
    {nullptr, 0, nullptr, 0},
};

template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "12x" stops at the x and is refused, as are an empty
  // text, a leading plus or space, and a value too large for Number. A minus sign is refused for
  // unsigned types.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "30d", "12h" from now, or an absolute UTC time.
bool ParseExpiry(std::string_view text, std::int64_t now, std::int64_t& expires) {
  // An absolute time is accepted here even if it has passed; main compares it with now afterwards.
  if (auto absolute = zorvan::release::ParseUtcTime(text)) {
    expires = *absolute;
    return true;
  }
  // At least one digit and the unit.
  if (text.size() < 2) return false;
  const char unit = text.back();
  std::int64_t count = 0;
  // The limit of 36,600 applies to the count whatever the unit, about a hundred years in days or
  // four in hours. It also keeps the multiplication below far from overflowing.
  if (!ParseNumber(text.substr(0, text.size() - 1), count) || count <= 0 || count > 100 * 366)
    return false;
  // "30d" adds 30 * 86400 = 2,592,000 seconds to now, "12h" adds 43,200.
  if (unit == 'd')
    expires = now + count * 86400;
  else if (unit == 'h')
    expires = now + count * 3600;
  else
    return false;
  return true;
}

// Writes the chunk index of file to path through a temporary file beside it, renamed into place
// once whole, so that a failure leaves no partial index; the index's bytes, or a reason.
zorvan::release::Outcome<std::vector<unsigned char>> WriteIndexFile(const std::string& file,
                                                                    const std::string& path) {
  using Failure = zorvan::verify::Failure;
  const base::UniqueFd input = base::OpenFile(file, O_RDONLY);
  if (!input) return Failure{file + ": " + std::strerror(errno)};
  auto chunks = zorvan::delta::ChunkFile(input.Get());
  if (!chunks) return Failure{file + ": " + chunks.error().reason};
  // The size comes from the same descriptor the chunks were read from, so both describe one file
  // even if the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(input.Get(), &status) != 0) return Failure{file + ": " + std::strerror(errno)};
  std::vector<unsigned char> index =
      zorvan::delta::WriteChunkIndex(static_cast<std::uint64_t>(status.st_size), chunks.value());

  if (auto written = zorvan::tools::WriteWhole(path, index); !written) return written.error();
  // The bytes go back to the caller, which hashes them for the manifest without reading the file
  // again.
  return index;
}

// The patches from each of oldFiles and the compressed file, written beside file and named in
// release (their URLs in the folder of the file's); 0, or the exit status after the reason.
int AddSmallerForms(const std::string& file, const std::vector<std::string>& oldFiles,
                    bool compress, zorvan::release::ReleaseFile& release) {
  const base::UniqueFd input = base::OpenFile(file, O_RDONLY);
  // A failed open is turned into the same kind of outcome as a failed mapping, so one check below
  // reports either.
  auto fresh = input ? zorvan::patch::FileMapping::ForReading(input.Get())
                     : zorvan::verify::Outcome<zorvan::patch::FileMapping>(
                           zorvan::verify::Failure{std::strerror(errno)});
  if (!fresh) {
    std::cerr << "zorvan-manifest: " << file << ": " << fresh.error().reason << "\n";
    return 1;
  }
  // For the URL "v2/tool" the folder is "v2/". For "tool" rfind finds nothing, npos + 1 wraps to 0
  // and the folder is empty.
  const std::string folder = release.url.substr(0, release.url.rfind('/') + 1);
  // The first failure ends the run. Patches already written stay on disk, but main then prints no
  // manifest that would name them.
  for (const std::string& oldFile : oldFiles) {
    zorvan::tools::PatchReport report;
    auto patch = zorvan::tools::WritePatch(oldFile, file, fresh.value().Bytes(), report);
    if (!patch) {
      std::cerr << "zorvan-manifest: " << patch.error().reason << "\n";
      return 1;
    }
    // WritePatch gives only the file's name; the folder makes it relative to the manifest, as the
    // release file's own URL is.
    patch.value().url = folder + patch.value().url;
    // Reports go to standard error because standard output may carry the manifest itself.
    std::cerr << "zorvan-manifest: " << report.path << ": " << patch.value().size << " bytes by "
              << patch.value().method << " (bsdiff " << report.bsdiffSize << ", zstd "
              << report.zstdSize << ")\n";
    release.patches.push_back(patch.value());
  }
  if (!compress) return 0;
  auto compressed = zorvan::tools::WriteCompressed(file, fresh.value().Bytes());
  if (!compressed) {
    std::cerr << "zorvan-manifest: " << compressed.error().reason << "\n";
    return 1;
  }
  // No gain from compression is not a failure: the manifest simply goes without a compressed link.
  if (!compressed.value()) {
    std::cerr << "zorvan-manifest: " << file << " does not compress; no compressed file\n";
    return 0;
  }
  compressed.value()->url = folder + compressed.value()->url;
  release.compressed = *compressed.value();
  return 0;
}

// The serial after the previous manifest's, read from path (its JSON text, as the tool wrote
// it); 0 with the reason in why when it cannot be read.
std::uint64_t NextSerial(const std::string& path, std::string& why) {
  constexpr std::uintmax_t kLargestManifest = 1 << 20;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Checked before the text is allocated, so a wrong path to a huge file costs no memory. ec comes
  // first because size means nothing after an error.
  if (ec || size > kLargestManifest) {
    why = path + ": " + (ec ? ec.message() : "larger than a manifest");
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  // Reads exactly the size found before; a file that could not be opened or has become shorter
  // fails here as well.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    why = path + ": " + std::strerror(errno);
    return 0;
  }
  auto previous = zorvan::release::ParseManifest(text);
  if (!previous) {
    why = path + ": not a manifest: " + previous.error().reason;
    return 0;
  }
  // The largest serial plus one would wrap to 0, which is the sign of failure. Refusing it keeps
  // every success at 1 or more.
  if (previous.value().serial == std::numeric_limits<std::uint64_t>::max()) {
    why = path + ": the serial cannot grow";
    return 0;
  }
  return previous.value().serial + 1;
}

// The manifest on standard output, or written whole to output; the exit status.
int PrintManifest(const Manifest& manifest, const std::string& output) {
  const std::string text = zorvan::release::ManifestText(manifest);
  if (output.empty()) {
    std::cout << text;
    // Output is buffered, so a full disk or a closed pipe may show only at the flush; without this
    // check the tool would report success for a cut-off manifest.
    return std::cout.flush() ? 0 : 1;
  }
  const auto written = zorvan::tools::WriteWhole(
      output, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  if (written) return 0;
  std::cerr << "zorvan-manifest: " << written.error().reason << "\n";
  return 1;
}

// A wrong command line exits with 2, while work that fails exits with 1, so scripts can tell them
// apart.
int Usage(const std::string& why) {
  std::cerr << "zorvan-manifest: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The time is taken once, so the default serial, a relative expiry and the check for a past
  // expiry all use the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Manifest manifest;
  manifest.serial = static_cast<std::uint64_t>(now);
  manifest.expires = now + 30 * 86400;
  std::string url;
  bool chunks = false;
  std::string chunksFile;
  std::string chunksUrl;
  std::vector<std::string> patchFrom;
  bool compress = false;
  bool serialAuto = false;
  std::string previous, output;
  // Silences getopt's own messages; the ':' and default cases print them in the tool's form.
  opterr = 0;
  // The leading colon makes a missing argument come back as ':' instead of '?', which gives it its
  // own message. Of repeated options the last one holds, except --mirror and --patch-from, which
  // add up.
  for (int c; (c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    // optarg is null for options without an argument, and a string_view must not be built from
    // null.
    const std::string_view value = optarg ? optarg : "";
    switch (c) {
      case 'h': std::cout << kUsage << "\n" << kHelp; return 0;
      case kName: manifest.name = value; break;
      case kVersion:
        // Alone, so that the release's version given the old way is refused, not ignored.
        if (argc != 2) return Usage("--version stands alone; the release's version is --release");
        std::cout << "zorvan-manifest " ZORVAN_VERSION "\n";
        return 0;
      case kRelease: manifest.version = value; break;
      case kPrevious: previous = value; break;
      case kOutput: output = value; break;
      case kSerial:
        // Set anew each time, so a number after an earlier "auto" turns it off again.
        serialAuto = value == "auto";
        if (!serialAuto && !ParseNumber(value, manifest.serial))
          return Usage("--serial: not a whole number: " + std::string(value));
        break;
      case kExpires:
        if (!ParseExpiry(value, now, manifest.expires))
          return Usage("--expires: expected Nd, Nh or a UTC time such as 2027-01-31T00:00:00Z");
        break;
      case kUrl: url = value; break;
      case kMirror: manifest.mirrors.emplace_back(value); break;
      case kChunks: chunks = true; break;
      case kChunksFile: chunksFile = value; break;
      case kChunksUrl: chunksUrl = value; break;
      case kPatchFrom: patchFrom.emplace_back(value); break;
      case kCompress: compress = true; break;
      case kRollout: {
        // A local variable, so that the manifest's own percentage changes only for a value in
        // range.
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
  if (manifest.name.empty() || manifest.version.empty())
    return Usage("--name and --release are needed");
  if (!previous.empty() && !serialAuto) return Usage("--previous needs --serial auto");
  if (serialAuto) {
    // Without --previous the manifest about to be replaced serves as the previous one, so it has
    // to exist. A first release therefore needs a serial of its own or the default.
    if (previous.empty() && (output.empty() || !std::filesystem::exists(output)))
      return Usage("--serial auto needs --previous FILE, or an existing --output FILE");
    std::string why;
    // Has to happen before PrintManifest overwrites output, as both may be the same file. A
    // previous serial of 41 gives 42.
    manifest.serial = NextSerial(previous.empty() ? output : previous, why);
    if (manifest.serial == 0) {
      std::cerr << "zorvan-manifest: --serial auto: " << why << "\n";
      return 1;
    }
  }
  const std::string file = argv[optind];
  // A path ending in a slash has no file name; the empty URL that results is caught by the check
  // below.
  if (url.empty()) url = std::filesystem::path(file).filename().string();
  manifest.file.url = url;
  if (!chunks && (!chunksFile.empty() || !chunksUrl.empty()))
    return Usage("--chunks-file and --chunks-url need --chunks");
  if (chunks) {
    // The order matters, as the URL's default comes from the file's path: "out/tool" gives
    // "out/tool.chunks" and then "tool.chunks".
    if (chunksFile.empty()) chunksFile = file + ".chunks";
    if (chunksUrl.empty()) chunksUrl = std::filesystem::path(chunksFile).filename().string();
    if (chunksUrl.empty() || zorvan::release::HasControlByte(chunksUrl))
      return Usage("--chunks-url: an empty URL or one with a control character");
  }
  // These texts go into the manifest, so they are checked before the release file is hashed or
  // anything is written.
  for (const std::string& text : {manifest.name, manifest.version, manifest.file.url})
    if (text.empty() || zorvan::release::HasControlByte(text))
      return Usage("a name, version or URL is empty or holds a control character");
  for (const std::string& mirror : manifest.mirrors)
    if (mirror.empty() || zorvan::release::HasControlByte(mirror))
      return Usage("--mirror: an empty URL or one with a control character");
  // Only an absolute time can fail here, since relative ones are at least an hour ahead.
  if (manifest.expires <= now) return Usage("--expires: the time is already past");

  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // Both results are checked together below; if the digest failed its reason is printed, otherwise
  // that of the size.
  auto digest = zorvan::verify::FileSha256(file);
  if (ec || !digest) {
    std::cerr << "zorvan-manifest: "
              << (digest ? file + ": " + ec.message() : digest.error().reason) << "\n";
    return 1;
  }
  manifest.file.size = size;
  manifest.file.sha256 = digest.value();
  if (chunks) {
    auto index = WriteIndexFile(file, chunksFile);
    if (!index) {
      std::cerr << "zorvan-manifest: " << index.error().reason << "\n";
      return 1;
    }
    const std::vector<unsigned char>& bytes = index.value();
    // The digest is of the same bytes WriteIndexFile wrote, so clients can check the index they
    // fetch against the manifest.
    manifest.file.chunks = zorvan::release::ChunkIndexLink{
        chunksUrl, zorvan::verify::BytesSha256(std::string_view(
                       reinterpret_cast<const char*>(bytes.data()), bytes.size()))};
  }
  if (!patchFrom.empty() || compress) {
    // Needs manifest.file.url to be set already, because the folder of the patches and the
    // compressed file is taken from it.
    if (const int failed = AddSmallerForms(file, patchFrom, compress, manifest.file)) return failed;
  }
  // The manifest comes last, once the files it names are written. Any failure above returns before
  // this, leaving an earlier manifest at output in place.
  return PrintManifest(manifest, output);
}
