// The server's names on the bus, as server/Zorvan.xml declares them.
#pragma once

namespace zorvan::bus {

// The paths, interfaces and program ids used for the bus objects; both prefixes end in a slash
// because a decimal number is appended, as in /Zorvan/clsDownload/7, and each program id has the
// same text as the interface of its class.
inline constexpr const char* kServerPath = "/Zorvan";
inline constexpr const char* kCollectionPathPrefix = "/Zorvan/clsDownloads/";
inline constexpr const char* kItemPathPrefix = "/Zorvan/clsDownload/";

inline constexpr const char* kServerInterface = "Zorvan.Server";
inline constexpr const char* kCollectionInterface = "Zorvan.clsDownloads";
inline constexpr const char* kEventInterface = "Zorvan.__clsDownloads";
inline constexpr const char* kConnectionPointInterface = "Zorvan.ConnectionPoint";
inline constexpr const char* kItemInterface = "Zorvan.clsDownload";

inline constexpr const char* kCollectionProgId = "Zorvan.clsDownloads";
inline constexpr const char* kItemProgId = "Zorvan.clsDownload";

}  // namespace zorvan::bus
