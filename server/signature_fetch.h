// The fetch of a minisign signature into memory, before the download it signs starts. It first
// asks for the signature's remote information (HTTPRemoteFileInfoAuth reads the status line, so
// that a server's error page is never taken for a signature: a 404 is "no signature at URL (HTTP
// 404)"), then fetches its body through WEBResponse: a memory-mode job whose body comes to a
// done-data callback, so nothing is written to disk. Both go through the engine the URL's
// scheme picks. A reply longer than verify::kMaxSignatureSize is stopped at the block that
// passes it, and the whole fetch ends within its time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "server/quenlo_binding.h"
#include "server/verify/verify.h"
#include "transfer/include/Quenlo.h"

namespace zorvan {

struct SignatureRequest {
  std::string url;
  std::string user;  // sent only when the signature is at the origin of the file's URL
  std::string password;
};

// The signature of the file at fileUrl, from signatureUrl: the credentials go along only when
// both have the same origin (scheme, host and port).
SignatureRequest SignatureRequestFor(const std::string& fileUrl, const std::string& signatureUrl,
                                     const std::string& user, const std::string& password);

// Whether two URLs have the same origin: scheme (none is http), host (either case) and port
// (the scheme's own when none is given).
bool SameOrigin(std::string_view a, std::string_view b);

// The library's functions a fetch uses.
struct SignatureLibrary {
  RemoteFileInfoAuthFn remoteFileInfo = nullptr;
  decltype(&SysStringByteLen) stringByteLen = nullptr;
  decltype(&SysFreeString) freeString = nullptr;
  decltype(&WEBResponse) webResponse = nullptr;
};

inline constexpr std::chrono::seconds kSignatureTimeLimit{30};

// The signature text, or the whole failure text ("Signature check failed: no signature at URL
// (HTTP 404)", "Signature check failed: the signature did not arrive within 30 s", ...). Blocks
// until the fetch ends, at most limit: call it on a worker thread, never on the server thread.
// It returns at once (a failure) once stop is true; a request still under way then ends by
// itself, reporting to nobody.
verify::Outcome<std::string> FetchSignature(const SignatureLibrary& library,
                                            const SignatureRequest& request,
                                            const std::atomic<bool>& stop,
                                            std::chrono::steady_clock::duration limit =
                                                kSignatureTimeLimit);

// FetchSignature for any small text (what: "manifest"), ending by deadline; limit is the whole
// time allowed, for the late text ("the manifest did not arrive within 30 s"). Failures other
// than a signature's are told without the "Signature check failed: " prefix.
verify::Outcome<std::string> FetchInMemory(const SignatureLibrary& library,
                                           const SignatureRequest& request,
                                           const std::atomic<bool>& stop,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::steady_clock::duration limit,
                                           const std::string& what);

}  // namespace zorvan
