// The writable Zorvan.Update1 properties of an item, judged and set in one place for their Set
// and for the collection's AddAndUpdate, and the properties a check or job leaves on the item, as
// AddAndUpdate answers them.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/download_item.h"

namespace zorvan::bus {

using UpdateProperties = std::map<std::string, sdbus::Variant>;

// A text property: refused over its bound, or with a control byte (but a password and a TUF root).
using TextSetter = void (DownloadItem::*)(std::string);
void WriteText(DownloadItem& item, const char* name, TextSetter set, std::string value);
// A text property whose setter may refuse a value: InvalidArgs with the setter's reason.
using CheckedSetter = bool (DownloadItem::*)(std::string, std::string&);
void WriteChecked(DownloadItem& item, const char* name, CheckedSetter set, std::string value);
void WriteNewFileMode(DownloadItem& item, uint32_t mode);
void WriteMirrors(DownloadItem& item, std::vector<std::string> urls);

// Sets each of properties on item in the map's order, through the writers above; a name that is
// not a writable property of Zorvan.Update1, or a value of another type, is refused with the
// error its Set gets. Throws sdbus::Error at the first refusal (the earlier ones stay set).
void WriteUpdateProperties(DownloadItem& item, const UpdateProperties& properties);

// What the item's last check and job found (CheckResult, CheckDetail, CheckError, CheckStatus,
// RetryAfter, RemoteDate, Verified, Fetched, Reused, Outcome, DeltaNote), as their Get answers.
UpdateProperties UpdateResults(const DownloadItem& item);

}  // namespace zorvan::bus
