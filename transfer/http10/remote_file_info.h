// The remote file information requests: the Last-Modified text and size of a file, from the first
// block of the reply to a GET. HTTPRemoteFileInfo's reads whatever comes; the check behind
// HTTPRemoteFileInfoAuth answers a challenge and tells a usable reply from every kind of failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/common/remote_info.h"

namespace quenlo {

// The whole request behind HTTPRemoteFileInfo: a result of 0 when the URL holds a control byte
// or the host does not resolve (twice), else ReadRemoteFileInfo's. The Last-Modified value is
// kept only when wantLastModified. Never throws (7 without memory).
RemoteFileInfo RequestRemoteFileInfo(std::string_view url, bool wantLastModified);

// Connects, sends the request, reads one block. The Content-Length (0 without one), 102 when the
// connection cannot be opened, or the error number of a failed send or receive.
RemoteFileInfo ReadRemoteFileInfo(const std::string& host, const std::string& path,
                                  bool wantLastModified);

struct RemoteFileCheck {
  int32_t number = 0;                       // 0: a usable reply; else 101, 102, 24, 57, 7 or 106
  int32_t size = 0;                         // usable: the Content-Length, 0 without one
  std::optional<std::string> lastModified;  // usable, with a Last-Modified line: its value
  std::string reason;  // a failure: why, in words; never the password or its encoded form
};

// The request behind HTTPRemoteFileInfoAuth: 101 for a URL with a control byte or a host that
// does not resolve (twice), 102 without a connection, the number of a failed send or receive;
// a challenge in the first block is answered with user and password as a download answers it
// (AnswerChallenge), and the first block after the answer read instead. A reply is usable when
// ReadCheckReply finds it so, else 106. Never throws (7 without memory).
RemoteFileCheck CheckRemoteFile(std::string_view url, std::string_view user,
                                std::string_view password);

// CheckRemoteFile in the terms of the remote file information exports (see RemoteCheckResult).
int32_t CheckRemoteFileResult(std::string_view url, std::string_view user,
                              std::string_view password,
                              std::optional<std::string>& lastModifiedOrReason);

}  // namespace quenlo
