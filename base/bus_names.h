// The server's names on the bus, as server/Zorvan.xml declares them: the bus name, object paths,
// interfaces, program identifiers and members. Clients bind to these exact texts; the server and
// zorvan-update both take them from here, so that neither side can drift from the other.
#pragma once

namespace zorvan::bus {

inline constexpr const char* kBusName = "Zorvan.Server";

// The factory object.
inline constexpr const char* kServerPath = "/Zorvan";
inline constexpr const char* kServerInterface = "Zorvan.Server";
inline constexpr const char* kCreateObject = "CreateObject";
inline constexpr const char* kReleaseObject = "ReleaseObject";

// A collection: /Zorvan/clsDownloads/N.
inline constexpr const char* kCollectionPathPrefix = "/Zorvan/clsDownloads/";
inline constexpr const char* kCollectionProgId = "Zorvan.clsDownloads";
inline constexpr const char* kCollectionInterface = "Zorvan.clsDownloads";
inline constexpr const char* kAdd = "Add";
inline constexpr const char* kItem = "Item";
inline constexpr const char* kRemove = "Remove";
inline constexpr const char* kNewEnum = "NewEnum";
inline constexpr const char* kCount = "Count";

// A collection's events: signals on its path, and methods of the sinks clients advise.
inline constexpr const char* kEventInterface = "Zorvan.__clsDownloads";
inline constexpr const char* kDone = "Done";
inline constexpr const char* kDownloadError = "DownloadError";
inline constexpr const char* kDownloadProgress = "DownloadProgress";

// A collection's connection points.
inline constexpr const char* kConnectionPointInterface = "Zorvan.ConnectionPoint";
inline constexpr const char* kAdvise = "Advise";
inline constexpr const char* kUnadvise = "Unadvise";

// An item: /Zorvan/clsDownload/N.
inline constexpr const char* kItemPathPrefix = "/Zorvan/clsDownload/";
inline constexpr const char* kItemProgId = "Zorvan.clsDownload";
inline constexpr const char* kItemInterface = "Zorvan.clsDownload";
inline constexpr const char* kDomainAddress = "DomainAddress";
inline constexpr const char* kLocalPath = "LocalPath";
inline constexpr const char* kUserId = "UserId";
inline constexpr const char* kPassword = "Password";
inline constexpr const char* kCommit = "Commit";
inline constexpr const char* kDownloadHandle = "DownloadHandle";
inline constexpr const char* kTarget = "Target";
inline constexpr const char* kDomain = "Domain";
inline constexpr const char* kUpdateExecutable = "UpdateExecutable";

// An item's honest outcomes and control, beside the items' first interface; the collection's
// Transferred signal is on this interface too.
inline constexpr const char* kUpdateInterface = "Zorvan.Update1";
inline constexpr const char* kCheckResult = "CheckResult";
inline constexpr const char* kCheckDetail = "CheckDetail";
inline constexpr const char* kCheckHeldBack = "CheckHeldBack";
inline constexpr const char* kCheckError = "CheckError";
inline constexpr const char* kCancel = "Cancel";
inline constexpr const char* kCheck = "Check";
inline constexpr const char* kTransferred = "Transferred";
inline constexpr const char* kPublicKey = "PublicKey";
inline constexpr const char* kSignatureUrl = "SignatureUrl";
inline constexpr const char* kSha256 = "Sha256";
inline constexpr const char* kVerified = "Verified";
inline constexpr const char* kFetched = "Fetched";
inline constexpr const char* kKeptPartial = "KeptPartial";
inline constexpr const char* kReleaseVersion = "ReleaseVersion";
inline constexpr const char* kReleaseSerial = "ReleaseSerial";
inline constexpr const char* kReleaseSha256 = "ReleaseSha256";
inline constexpr const char* kInstalledVersion = "InstalledVersion";
inline constexpr const char* kReused = "Reused";
inline constexpr const char* kDeltaNote = "DeltaNote";
inline constexpr const char* kRemoteDate = "RemoteDate";
inline constexpr const char* kNewFileMode = "NewFileMode";
inline constexpr const char* kOutcome = "Outcome";
inline constexpr const char* kReleaseName = "ReleaseName";
inline constexpr const char* kManifestUrl = "ManifestUrl";
inline constexpr const char* kMirrors = "Mirrors";
inline constexpr const char* kIgnoreRollout = "IgnoreRollout";
inline constexpr const char* kRefresh = "Refresh";
inline constexpr const char* kMachineId = "MachineId";
inline constexpr const char* kMarkBad = "MarkBad";
// A TUF repository as the source of releases.
inline constexpr const char* kTufMetadataUrl = "TufMetadataUrl";
inline constexpr const char* kTufTargetsUrl = "TufTargetsUrl";
inline constexpr const char* kTufTarget = "TufTarget";
inline constexpr const char* kTufRoot = "TufRoot";
// Transfer options and the web server's hints (https jobs).
inline constexpr const char* kProxy = "Proxy";
inline constexpr const char* kNoProxy = "NoProxy";
inline constexpr const char* kCaFile = "CaFile";
inline constexpr const char* kHttpEngine = "HttpEngine";
inline constexpr const char* kRetryAfter = "RetryAfter";
inline constexpr const char* kCheckStatus = "CheckStatus";
inline constexpr const char* kRequestLine = "RequestLine";
// The collection's switch of its RequestLine signals (b, true by default).
inline constexpr const char* kRequestLines = "RequestLines";
// The collection's one call for a target: Add, the item's Zorvan.Update1 properties, and its
// UpdateExecutable (or Check), answered with what the check left on the item.
inline constexpr const char* kAddAndUpdate = "AddAndUpdate";
// The collection's marks of refused releases in the record, by target (no item needed).
inline constexpr const char* kMarkRefused = "MarkRefused";
inline constexpr const char* kAllowRelease = "AllowRelease";

}  // namespace zorvan::bus
