// The remote file information request: the Last-Modified text and size of a file, from the first
// block of the reply to a GET.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Quenlo.h"

namespace quenlo {

// The whole request behind HTTPRemoteFileInfo: 0 when the host does not resolve (twice), else
// GetWxInfo's result. Never throws.
int32_t RemoteFileInfo(std::string_view url, HostString* last_modified);

// Connects, sends the request, reads one block. The Content-Length (0 without one), 102 when the
// connection cannot be opened, or the error number of a failed send or receive. *last_modified is
// replaced only when the header holds a Last-Modified line.
int32_t GetWxInfo(const std::string& host, const std::string& path, HostString* last_modified);

}  // namespace quenlo
