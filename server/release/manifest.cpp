/*
 * Reads a release manifest from JSON text into a Manifest, writes one back, and decides what a
 * machine does with it. ParseManifest bounds and parses the text, then ReadManifest checks it
 * field by field, and the first fault ends the reading with a reason naming the field. URLs are
 * kept as the manifest writes them; ResolveUrl makes one absolute against the manifest's own URL.
 * Decide weighs a parsed manifest against the installed release, the clock and the local file,
 * while HeldBackByRollout is a separate test that Decide does not make. The functions keep no
 * state between calls, and the time, the machine's id and the installed state are passed in.
 */
#include "server/release/manifest.h"

#include <ctime>

#include "server/release/json_reading.h"

namespace zorvan::release {
namespace {

using nlohmann::json;
using verify::Failure;

// A reason for one field: "the manifest's file.size must be ...".
Failure Bad(std::string_view field, std::string_view must) {
  // `must` completes the sentence after "must be", so callers pass a noun phrase without a full
  // stop.
  return Failure{"the manifest's " + std::string(field) + " must be " + std::string(must)};
}

// A string that is there, not empty and free of control bytes.
Outcome<std::string> Text(const json& object, const char* key, std::string_view field) {
  // The order of the tests matters: get_ref throws on a value that is not a string, so is_string
  // has to come first.
  const json* value = Member(object, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty() ||
      HasControlByte(value->get_ref<const std::string&>()))
    return Bad(field, "a non-empty string without control characters");
  return value->get<std::string>();
}

Outcome<std::uint64_t> Count(const json& object, const char* key, std::string_view field) {
  // A number above 2^64 - 1 is refused as well, because nlohmann reads it as floating point; so is
  // 1.0, though its value is whole.
  const json* value = Member(object, key);
  // nlohmann keeps a whole number of 0 or more as unsigned; a sign or a fraction is refused.
  if (!value || !value->is_number_unsigned()) return Bad(field, "a whole number of at least 0");
  return value->get<std::uint64_t>();
}

Outcome<verify::Sha256Digest> Digest(const json& object, std::string_view field,
                                     const char* key = "sha256") {
  Outcome<std::string> text = Text(object, key, field);
  // Text's own reason is replaced, so a missing, empty or malformed digest reads the same to the
  // publisher.
  if (!text) return Bad(field, "64 hex digits");
  Outcome<verify::Sha256Digest> digest = verify::ParseSha256(text.value());
  if (!digest) return Bad(field, "64 hex digits");
  return digest;
}

// Reads one entry of file.patches. Each field is required; from_sha256 and from_size describe the
// file the patch starts from, while size and sha256 belong to the entry's own url. The method is
// only checked as text here, so an unknown one does not make the manifest unreadable.
Outcome<PatchLink> ReadPatch(const json& entry) {
  if (!entry.is_object()) return Bad("file.patches", "a list of objects");
  Outcome<verify::Sha256Digest> from = Digest(entry, "file.patches' from_sha256", "from_sha256");
  if (!from) return Failure{from.error().reason};
  Outcome<std::uint64_t> fromSize = Count(entry, "from_size", "file.patches' from_size");
  if (!fromSize) return Failure{fromSize.error().reason};
  Outcome<std::string> url = Text(entry, "url", "file.patches' url");
  if (!url) return Failure{url.error().reason};
  Outcome<std::uint64_t> size = Count(entry, "size", "file.patches' size");
  if (!size) return Failure{size.error().reason};
  Outcome<verify::Sha256Digest> sha256 = Digest(entry, "file.patches' sha256");
  if (!sha256) return Failure{sha256.error().reason};
  Outcome<std::string> method = Text(entry, "method", "file.patches' method");
  if (!method) return Failure{method.error().reason};
  Outcome<std::uint64_t> windowLog = Count(entry, "window_log", "file.patches' window_log");
  // The failure test comes first because value() is meant for a successful Outcome. The bound also
  // keeps the later cast to int from losing anything.
  if (!windowLog || windowLog.value() > 63)
    return Bad("file.patches' window_log", "a whole number from 0 to 63");
  // The values are matched to PatchLink's fields by position. Two digests and two sizes have the
  // same types, so a swap would still compile.
  return PatchLink{from.value(),
                   fromSize.value(),
                   url.value(),
                   size.value(),
                   sha256.value(),
                   method.value(),
                   static_cast<int>(windowLog.value())};
}

// All four fields are required once the object is there. As with a patch's method, the encoding's
// name is not compared with a list of known ones.
Outcome<CompressedLink> ReadCompressed(const json& entry) {
  if (!entry.is_object()) return Bad("file.compressed", "an object with url, size and sha256");
  Outcome<std::string> url = Text(entry, "url", "file.compressed.url");
  if (!url) return Failure{url.error().reason};
  Outcome<std::uint64_t> size = Count(entry, "size", "file.compressed.size");
  if (!size) return Failure{size.error().reason};
  Outcome<verify::Sha256Digest> sha256 = Digest(entry, "file.compressed.sha256");
  if (!sha256) return Failure{sha256.error().reason};
  Outcome<std::string> encoding = Text(entry, "encoding", "file.compressed.encoding");
  if (!encoding) return Failure{encoding.error().reason};
  return CompressedLink{url.value(), size.value(), sha256.value(), encoding.value()};
}


// Reads the required url, size and sha256, then the optional chunks, patches and compressed. An
// optional part may be left out, but one that is there and malformed fails the whole manifest
// rather than being ignored.
Outcome<ReleaseFile> ReadFile(const json& manifest) {
  const json* file = Member(manifest, "file");
  if (!file || !file->is_object()) return Bad("file", "an object with url, size and sha256");
  ReleaseFile release;
  Outcome<std::string> url = Text(*file, "url", "file.url");
  if (!url) return Failure{url.error().reason};
  Outcome<std::uint64_t> size = Count(*file, "size", "file.size");
  if (!size) return Failure{size.error().reason};
  Outcome<verify::Sha256Digest> sha256 = Digest(*file, "file.sha256");
  if (!sha256) return Failure{sha256.error().reason};
  release.url = url.value();
  release.size = size.value();
  release.sha256 = sha256.value();
  // Member returns a pointer for "chunks": null too, so null is refused by the object test and
  // does not count as left out.
  if (const json* chunks = Member(*file, "chunks")) {
    if (!chunks->is_object()) return Bad("file.chunks", "an object with url and sha256");
    Outcome<std::string> chunksUrl = Text(*chunks, "url", "file.chunks.url");
    if (!chunksUrl) return Failure{chunksUrl.error().reason};
    Outcome<verify::Sha256Digest> chunksSha256 = Digest(*chunks, "file.chunks.sha256");
    if (!chunksSha256) return Failure{chunksSha256.error().reason};
    release.chunks = ChunkIndexLink{chunksUrl.value(), chunksSha256.value()};
  }
  // The release is moved in and comes back with its patches and compressed form added, or as a
  // Failure that drops all of it.
  return ReadSmallerForms(*file, std::move(release));
}

// Checks the format before the other fields, so a manifest in another format is reported as such
// and not as a missing or odd field. Json accessors throw on a wrong type, which is why each one
// here follows a type test.
Outcome<Manifest> ReadManifest(const json& document) {
  if (!document.is_object()) return Failure{"the manifest is not a JSON object"};
  const json* format = Member(document, "format");
  if (!format) return Failure{"the manifest has no format"};
  // dump() writes the value as JSON, so the text "1" is refused and shown with its quotes, and 1.0
  // is refused and shown as 1.0.
  if (!format->is_number_unsigned() || format->get<std::uint64_t>() != 1)
    return Failure{"the manifest has format " + format->dump() + "; this program reads format 1"};
  Manifest manifest;
  Outcome<std::string> name = Text(document, "name", "name");
  if (!name) return Failure{name.error().reason};
  Outcome<std::string> version = Text(document, "version", "version");
  if (!version) return Failure{version.error().reason};
  Outcome<std::uint64_t> serial = Count(document, "serial", "serial");
  if (!serial) return Failure{serial.error().reason};
  const json* expires = Member(document, "expires");
  // Stays empty when expires is missing, is not a string or does not parse, so one test below
  // covers all three. A manifest without an expiry is never accepted.
  std::optional<std::int64_t> expiry;
  if (expires && expires->is_string())
    expiry = ParseUtcTime(expires->get_ref<const std::string&>());
  if (!expiry) return Bad("expires", "a UTC time such as \"2027-01-31T00:00:00Z\"");
  Outcome<ReleaseFile> file = ReadFile(document);
  if (!file) return Failure{file.error().reason};
  manifest.name = name.value();
  manifest.version = version.value();
  manifest.serial = serial.value();
  manifest.expires = *expiry;
  manifest.file = file.value();
  // Left out, the list stays empty. One bad entry refuses the manifest instead of being skipped.
  if (const json* mirrors = Member(document, "mirrors")) {
    if (!mirrors->is_array()) return Bad("mirrors", "a list of URLs");
    for (const json& mirror : *mirrors) {
      if (!mirror.is_string() || mirror.get_ref<const std::string&>().empty() ||
          HasControlByte(mirror.get_ref<const std::string&>()))
        return Bad("mirrors", "a list of URLs");
      manifest.mirrors.push_back(mirror.get<std::string>());
    }
  }
  if (const json* rollout = Member(document, "rollout")) {
    // A rollout that is not an object gives a null percent and falls into the same refusal. Left
    // out, rolloutPercent stays unset, which is not the same as 0: 0 holds every machine back,
    // unset holds back none.
    const json* percent = rollout->is_object() ? Member(*rollout, "percent") : nullptr;
    if (!percent || !percent->is_number_unsigned() || percent->get<std::uint64_t>() > 100)
      return Bad("rollout", "{\"percent\": P} with P a whole number from 0 to 100");
    manifest.rolloutPercent = static_cast<int>(percent->get<std::uint64_t>());
  }
  return manifest;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // Only text is lowered, so prefix must already be in lower case. The size test keeps text[i]
  // within bounds.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The length of "scheme:" at the start of a URL, or 0 when it has none (RFC 3986: a letter, then
// letters, digits, '+', '-', '.').
std::size_t SchemeLength(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// A path with its "." and ".." segments taken out (RFC 3986, 5.2.4); never above the root.
std::string WithoutDotSegments(std::string_view path) {
  // The path must start with '/', since reading begins at index 1. "/a/b/../c" keeps a and b,
  // drops b at "..", then adds c: "/a/c". A ".." with nothing left to drop is ignored, so "/../x"
  // gives "/x".
  std::vector<std::string_view> kept;
  // A path ending in "/", "/." or "/.." names a folder, and its last segment is not kept below.
  // This remembers to put the slash back: "/a/b/.." becomes "/a/", not "/a".
  const bool endsInFolder = path.ends_with("/.") || path.ends_with("/..") || path.ends_with('/');
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != "." && !(segment.empty() && end == path.size())) {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string result;
  for (std::string_view segment : kept) result += "/" + std::string(segment);
  if (result.empty() || (endsInFolder && !result.ends_with('/'))) result += "/";
  return result;
}

}  // namespace

// Gives seconds since the epoch, or nothing for any other form: no offsets, no fractions, no leap
// second 60, no year before 1970. The length is tested first, so the fixed positions read below
// are all within the text.
std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  // YYYY-MM-DDThh:mm:ssZ, each field checked, and the date checked by writing it back.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' ||
      (text[19] != 'Z' && text[19] != 'z'))
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t digits) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      // The -1 lies below each field's lowest allowed value, so the range tests also refuse
      // non-digits and signs.
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  std::tm parts{};
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC whatever the machine's time zone, and rewrites them when a day
  // does not exist: 2027-02-29 becomes March 1st, so the day no longer matches. 2028-02-29 comes
  // back unchanged and is accepted.
  const std::time_t time = ::timegm(&parts);
  if (parts.tm_mday != day || parts.tm_mon != month - 1) return std::nullopt;  // February 30th
  return static_cast<std::int64_t>(time);
}

Outcome<Manifest> ParseManifest(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxManifestSize) return Failure{"the manifest is larger than 64 KiB"};
  JsonFault fault;
  std::optional<json> document = ParseJson(text, fault);
  if (!document) {
    // Each kind needs its own sentence: a repeated key's reason is already a verb phrase that
    // follows "the manifest", while a syntax reason needs the words added after the switch.
    switch (fault.kind) {
      case JsonFault::Kind::kRepeatedKey: return Failure{"the manifest " + fault.reason};
      case JsonFault::Kind::kNotUtf8:
        if (!fault.key.empty()) return Failure{"the manifest's " + fault.key + " is not UTF-8"};
        return Failure{"the manifest is not UTF-8"};
      case JsonFault::Kind::kSyntax: break;
    }
    return Failure{"the manifest is not JSON: " + fault.reason};
  }
  try {
    // ReadManifest works on document by reference and copies out what it keeps, so the Manifest
    // does not depend on the parsed JSON afterwards.
    return ReadManifest(*document);
  } catch (const json::exception& error) {  // not expected: every access above is checked first
    return Failure{"the manifest cannot be read: " + JsonReason(error)};
  }
}

// Writes the member names that ReadManifest and its helpers look up, so a field added on one side
// has to be added on the other. Values are not checked here: an empty name is written and would be
// refused when read.
std::string ManifestText(const Manifest& manifest) {
  // Ordered as a person reads it: what the release is, then its file.
  using ordered = nlohmann::ordered_json;
  ordered file = {{"url", manifest.file.url},
                  {"size", manifest.file.size},
                  {"sha256", verify::DigestText(manifest.file.sha256)}};
  if (manifest.file.chunks)
    file["chunks"] = {{"url", manifest.file.chunks->url},
                      {"sha256", verify::DigestText(manifest.file.chunks->sha256)}};
  if (!manifest.file.patches.empty()) {
    ordered patches = ordered::array();
    for (const PatchLink& patch : manifest.file.patches)
      patches.push_back({{"from_sha256", verify::DigestText(patch.fromSha256)},
                         {"from_size", patch.fromSize},
                         {"url", patch.url},
                         {"size", patch.size},
                         {"sha256", verify::DigestText(patch.sha256)},
                         {"method", patch.method},
                         {"window_log", patch.windowLog}});
    file["patches"] = patches;
  }
  if (const auto& compressed = manifest.file.compressed)
    file["compressed"] = {{"url", compressed->url},
                          {"size", compressed->size},
                          {"sha256", verify::DigestText(compressed->sha256)},
                          {"encoding", compressed->encoding}};
  ordered document = {{"format", 1},
                      {"name", manifest.name},
                      {"version", manifest.version},
                      {"serial", manifest.serial},
                      {"expires", verify::UtcText(manifest.expires)},
                      {"file", file},
                      {"mirrors", manifest.mirrors}};
  // Tests whether a percent is set, not its value, so a rollout of 0 is written and keeps holding
  // machines back.
  if (manifest.rolloutPercent) document["rollout"] = {{"percent", *manifest.rolloutPercent}};
  // Invalid UTF-8 in a text is replaced rather than thrown on: the reader would refuse it anyway.
  return document.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

// Gives the absolute URL for a reference in the manifest. With the manifest at path
// /app/stable/m.json, "../files/a.bin?x=1" splits into a path and "?x=1"; the folder /app/stable/
// goes in front, ".." drops "stable", and the result is the origin with /app/files/a.bin?x=1. An
// absolute http or https reference is returned unchanged, dot segments included.
Outcome<std::string> ResolveUrl(std::string_view manifestUrl, std::string_view reference) {
  if (reference.empty() || HasControlByte(reference))
    return Failure{"an empty URL or one with control characters"};
  if (const std::size_t scheme = SchemeLength(reference)) {
    if (!StartsWithNoCase(reference, "http://") && !StartsWithNoCase(reference, "https://"))
      return Failure{"'" + std::string(reference.substr(0, scheme - 1)) +
                     "' URLs are not fetched; use http or https"};
    return std::string(reference);
  }
  // The manifest URL's parts: "scheme://" (none for a URL without one, which means http), host,
  // and the path without its query or fragment.
  const std::size_t schemeEnd = manifestUrl.find("://");
  // Searching from hostStart keeps the slashes of "://" from being taken for the start of the
  // path.
  const std::size_t hostStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::string_view base = manifestUrl.substr(0, manifestUrl.find_first_of("?#", hostStart));
  // find gives npos for a URL with no path; min turns that into the end of base, so origin is all
  // of it and the folder below is empty.
  const std::size_t pathStart = std::min(base.find('/', hostStart), base.size());
  const std::string_view origin = base.substr(0, pathStart);
  // "//host/x" names another host and takes only the scheme from the manifest's URL. It must be
  // tested before the single '/', which would treat it as a path on the same host.
  if (reference.starts_with("//"))
    return std::string(base.substr(0, hostStart)) + std::string(reference.substr(2));
  // The query and fragment are split off first so that a "/../" inside them is not taken for a
  // path segment.
  const std::size_t referencePathEnd = std::min(reference.find_first_of("?#"), reference.size());
  const std::string_view referencePath = reference.substr(0, referencePathEnd);
  const std::string_view referenceRest = reference.substr(referencePathEnd);
  std::string path;
  if (referencePath.starts_with('/')) {
    path = std::string(referencePath);
  } else {
    std::string_view folder = base.substr(pathStart);
    // Cuts the manifest's file name and keeps the slash. For an empty folder, rfind gives npos and
    // npos + 1 wraps to 0, so it stays empty and "/" is used instead.
    folder = folder.substr(0, folder.rfind('/') + 1);
    path = (folder.empty() ? "/" : std::string(folder)) + std::string(referencePath);
  }
  return std::string(origin) + WithoutDotSegments(path) + std::string(referenceRest);
}

std::string DefaultReleaseName(std::string_view manifestUrl) {
  std::string name = verify::ExpectedSignedName(manifestUrl, "");
  // Takes off the 5 characters of ".json", so "app.json" gives "app"; the match is case-sensitive.
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name;
}

std::string RolledBackText(std::string_view version, std::string_view release) {
  // `version` is what the user reads and `release` is what --allow is given: Decide passes the
  // serial there, MarkedSha256Text the sha256 for both.
  return "release " + std::string(version) + " was rolled back on this machine (zorvan-update --allow " +
         std::string(release) + " takes it again)";
}

std::string MarkedSha256Text(std::string_view sha256, bool rolledBack) {
  if (rolledBack) return RolledBackText(sha256, sha256);
  return "release " + std::string(sha256) + " failed its health check on this machine";
}

// The order of the tests is the rule. Name and expiry come before the installed release is looked
// at, so they bind a first install too. With serial 7 installed, serial 6 fails, 8 is an update
// unless marked, and 7 is current only while the local file still matches.
Decision Decide(const Manifest& manifest, const std::optional<InstalledRelease>& installed,
                std::int64_t now, std::string_view releaseName,
                const std::optional<LocalFile>& local) {
  using Kind = Decision::Kind;
  if (manifest.name != releaseName)
    return {Kind::Failed,
            "the manifest is for '" + manifest.name + "', not '" + std::string(releaseName) + "'"};
  // The second named by expires already counts as expired.
  if (now >= manifest.expires)
    return {Kind::Failed, "the manifest expired on " + verify::UtcText(manifest.expires) +
                              "; the publisher has not re-signed it (freeze protection)"};
  if (!installed) return {Kind::Update, ""};
  if (manifest.serial < installed->serial)
    return {Kind::Failed, "rollback refused: serial " + std::to_string(manifest.serial) +
                              " is lower than the installed " + std::to_string(installed->serial)};
  // A marked serial gives Current with a reason, not Failed: there is nothing to install, yet the
  // manifest itself is in order. A serial in both lists gets the health check's words.
  for (std::uint64_t bad : installed->badSerials)
    if (bad == manifest.serial)
      return {Kind::Current,
              "release " + manifest.version + " failed its health check on this machine"};
  for (std::uint64_t rolledBack : installed->rolledBackSerials)
    if (rolledBack == manifest.serial)
      return {Kind::Current, RolledBackText(manifest.version, std::to_string(manifest.serial))};
  // Compares size and mtime only and reads no file contents. A local file that is missing or
  // differs in either falls through to Update, which installs the same serial again.
  if (manifest.serial == installed->serial && local && local->size == installed->size &&
      local->mtime == installed->mtime)
    return {Kind::Current, ""};
  return {Kind::Update, ""};
}

// Gives a number from 0 to 99 that is the same at each call for the same machine, name and serial.
// Raising a release's percentage therefore only adds machines. The serial is part of the seed, so
// a machine does not have the same place in line for every release.
int RolloutBucket(std::string_view machineId, std::string_view name, std::uint64_t serial) {
  const std::string seed =
      std::string(machineId) + "\n" + std::string(name) + "\n" + std::to_string(serial);
  const verify::Sha256Digest digest = verify::BytesSha256(seed);
  const std::uint32_t first =
      (std::uint32_t{digest.bytes[0]} << 24) | (std::uint32_t{digest.bytes[1]} << 16) |
      (std::uint32_t{digest.bytes[2]} << 8) | std::uint32_t{digest.bytes[3]};
  return static_cast<int>(first % 100);
}

std::optional<std::string> HeldBackByRollout(const Manifest& manifest, std::string_view machineId) {
  // Bucket 30 is held back at 30% and let through at 31%. As buckets end at 99, 100% lets every
  // machine through and 0% none.
  if (!manifest.rolloutPercent ||
      RolloutBucket(machineId, manifest.name, manifest.serial) < *manifest.rolloutPercent)
    return std::nullopt;
  return "release " + manifest.version + " is rolling out to " +
         std::to_string(*manifest.rolloutPercent) + "% of machines; not yet this one";
}

std::string ManifestVerifiedText(const Manifest& manifest, std::string_view keyId) {
  // Only builds the sentence; the signature has to be checked before this is called, as keyId is
  // printed as given.
  return "manifest " + manifest.name + " " + manifest.version + " (serial " +
         std::to_string(manifest.serial) + ") signed by key " + std::string(keyId);
}

// Adds the patches, in the manifest's order, and the compressed form to the release it was given.
// An empty patches list reads the same as none. One bad entry fails the whole reading, though the
// full file could be used without it.
Outcome<ReleaseFile> ReadSmallerForms(const json& file, ReleaseFile release) {
  if (const json* patches = Member(file, "patches")) {
    if (!patches->is_array()) return Bad("file.patches", "a list of objects");
    for (const json& entry : *patches) {
      Outcome<PatchLink> patch = ReadPatch(entry);
      if (!patch) return Failure{patch.error().reason};
      release.patches.push_back(patch.value());
    }
  }
  if (const json* compressed = Member(file, "compressed")) {
    Outcome<CompressedLink> link = ReadCompressed(*compressed);
    if (!link) return Failure{link.error().reason};
    release.compressed = link.value();
  }
  return release;
}

}  // namespace zorvan::release
