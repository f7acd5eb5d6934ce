/*
 * Checks values that clients send and stores them in a DownloadItem, and collects what the server
 * found out about it. The Write functions at the top serve single property puts;
 * WriteUpdateProperties takes a whole map of names and variants, finds each name in kWriters and
 * ends in the same functions, so both ways apply the same limits. Refusals are thrown as D-Bus
 * errors. The names in UpdateResults also serve as the list of read-only properties.
 */
#include "server/bus/update_properties.h"

#include <string_view>
#include <utility>

#include "base/bus_names.h"
#include "base/utf8.h"
#include "server/bus/bus_error.h"

namespace zorvan::bus {

// The length is checked first, so an oversized text is not scanned byte by byte. The names are
// compared as string views, by content, because comparing the char pointers would compare
// addresses.
void WriteText(DownloadItem& item, const char* name, TextSetter set, std::string value) {
  RefuseOverBound(name, value);
  // A password may hold any byte: it travels base64-encoded, never as a line of its own.
  // A TUF root is JSON text over lines, which its parser judges.
  if (std::string_view(name) != kPassword && std::string_view(name) != kTufRoot) {
    RefuseControlBytes(name, value);
  }
  (item.*set)(std::move(value));
}

// The setter fills why when it returns false, and that text becomes the error message. The bound
// check has to come first, since the value is moved into the setter.
void WriteChecked(DownloadItem& item, const char* name, CheckedSetter set, std::string value) {
  std::string why;
  RefuseOverBound(name, value);
  if (!(item.*set)(std::move(value), why)) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", why);
  }
}

void WriteNewFileMode(DownloadItem& item, uint32_t mode) {
  std::string why;
  if (!item.SetNewFileMode(mode, why)) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", why);
  }
}

// Applies two limits: one address may be no longer than a DomainAddress, and all together no
// longer than the Mirrors bound. Two URLs of 30 and 40 bytes count as 70, without separators. An
// empty list passes both and is stored as such. The item changes only after every URL has passed.
void WriteMirrors(DownloadItem& item, std::vector<std::string> urls) {
  std::size_t total = 0;
  for (const std::string& url : urls) {
    RefuseOverBound(kDomainAddress, url);
    RefuseControlBytes(kMirrors, url);
    total += url.size();
  }
  RefuseOverBound(kMirrors, total);
  item.SetMirrors(std::move(urls));
}

namespace {

// One writable property: its D-Bus type and how a value of that type is set.
struct UpdateWriter {
  const char* name;
  // The D-Bus signature the variant must carry, compared as text before write is called.
  const char* type;
  // A plain function pointer, so the table can be constexpr; the lambdas in it capture nothing and
  // convert to one.
  void (*write)(DownloadItem& item, const sdbus::Variant& value);
};

// Takes the address of the name constant, because a pointer to a string literal cannot itself be a
// template argument.
template <const char* const* name, TextSetter set>
void Text(DownloadItem& item, const sdbus::Variant& value) {
  WriteText(item, *name, set, value.get<std::string>());
}

template <const char* const* name, CheckedSetter set>
void Checked(DownloadItem& item, const sdbus::Variant& value) {
  WriteChecked(item, *name, set, value.get<std::string>());
}

// Needs no name, as there is no refusal to report.
template <void (DownloadItem::*set)(bool)>
void Flag(DownloadItem& item, const sdbus::Variant& value) {
  (item.*set)(value.get<bool>());
}

// Every writable property of the items' Zorvan.Update1, in their registration's order.
constexpr UpdateWriter kWriters[] = {
    {kPublicKey, "s", Checked<&kPublicKey, &DownloadItem::SetPublicKey>},
    {kSha256, "s", Checked<&kSha256, &DownloadItem::SetSha256>},
    {kSignatureUrl, "s", Text<&kSignatureUrl, &DownloadItem::SetSignatureUrl>},
    {kNewFileMode, "u",
     [](DownloadItem& item, const sdbus::Variant& value) {
       WriteNewFileMode(item, value.get<uint32_t>());
     }},
    {kReleaseName, "s", Text<&kReleaseName, &DownloadItem::SetReleaseName>},
    {kManifestUrl, "s", Text<&kManifestUrl, &DownloadItem::SetManifestUrl>},
    {kIgnoreRollout, "b", Flag<&DownloadItem::SetIgnoreRollout>},
    {kRefresh, "b", Flag<&DownloadItem::SetRefresh>},
    {kMachineId, "s", Text<&kMachineId, &DownloadItem::SetMachineId>},
    {kTufMetadataUrl, "s", Text<&kTufMetadataUrl, &DownloadItem::SetTufMetadataUrl>},
    {kTufTargetsUrl, "s", Text<&kTufTargetsUrl, &DownloadItem::SetTufTargetsUrl>},
    {kTufTarget, "s", Text<&kTufTarget, &DownloadItem::SetTufTarget>},
    {kTufRoot, "s", Text<&kTufRoot, &DownloadItem::SetTufRoot>},
    {kMirrors, "as",
     [](DownloadItem& item, const sdbus::Variant& value) {
       WriteMirrors(item, value.get<std::vector<std::string>>());
     }},
    {kProxy, "s", Text<&kProxy, &DownloadItem::SetProxy>},
    {kNoProxy, "s", Text<&kNoProxy, &DownloadItem::SetNoProxy>},
    {kCaFile, "s", Text<&kCaFile, &DownloadItem::SetCaFile>},
    {kHttpEngine, "s", Checked<&kHttpEngine, &DownloadItem::SetHttpEngine>},
};

}  // namespace

// Entries are applied as they are reached, and the first refused one ends the loop by throwing;
// those set before it keep their new values.
void WriteUpdateProperties(DownloadItem& item, const UpdateProperties& properties) {
  for (const auto& [name, value] : properties) {
    const UpdateWriter* writer = nullptr;
    for (const UpdateWriter& candidate : kWriters)
      if (name == candidate.name) writer = &candidate;
    // The results are built only when no writer matched. A name found there exists but cannot be
    // written, which is a different error from a name that is in neither place.
    if (!writer && UpdateResults(item).count(name)) {
      throw sdbus::Error("org.freedesktop.DBus.Error.PropertyReadOnly",
                         "Property '" + name + "' is not writable.");
    }
    if (!writer) {
      throw sdbus::Error(
          "org.freedesktop.DBus.Error.UnknownProperty",
          std::string("Unknown interface ") + kUpdateInterface + " or property " + name + ".");
    }
    // The match is exact: a mode sent as "i" is refused where "u" is expected, even if the number
    // would fit. This keeps the typed get in each writer from meeting another type.
    if (value.peekValueType() != writer->type) {
      throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                         "Incorrect parameters for property '" + name + "', expected '" +
                             writer->type + "', got '" + value.peekValueType() + "'.");
    }
    // The value itself is judged here, so a right name and type can still end in a refusal.
    writer->write(item, value);
  }
}

// Each entry must pair a name with the same getter its registration in ItemObject uses, so that
// both ways of reading agree.
UpdateProperties UpdateResults(const DownloadItem& item) {
  // Texts may quote a web server's bytes: UTF-8 as their Get makes them.
  return {
      {kCheckResult, sdbus::Variant(AsUtf8(item.CheckResult()))},
      {kCheckDetail, sdbus::Variant(AsUtf8(item.CheckDetail()))},
      {kCheckHeldBack, sdbus::Variant(item.CheckHeldBack())},
      {kCheckError, sdbus::Variant(item.CheckError())},
      {kCheckStatus, sdbus::Variant(item.CheckStatus())},
      {kRetryAfter, sdbus::Variant(item.RetryAfter())},
      {kRemoteDate, sdbus::Variant(AsUtf8(item.RemoteDate()))},
      {kVerified, sdbus::Variant(AsUtf8(item.Verified()))},
      {kFetched, sdbus::Variant(item.Fetched())},
      {kReused, sdbus::Variant(item.Reused())},
      {kOutcome, sdbus::Variant(AsUtf8(item.Outcome()))},
      {kDeltaNote, sdbus::Variant(AsUtf8(item.DeltaNote()))},
      {kReleaseVersion, sdbus::Variant(AsUtf8(item.ReleaseVersion()))},
      {kReleaseSerial, sdbus::Variant(item.ReleaseSerial())},
      {kReleaseSha256, sdbus::Variant(AsUtf8(item.ReleaseSha256()))},
      {kInstalledVersion, sdbus::Variant(AsUtf8(item.InstalledVersion()))},
      {kKeptPartial, sdbus::Variant(item.KeptPartial())},
  };
}

}  // namespace zorvan::bus
