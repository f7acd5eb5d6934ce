// The fetch of a minisign signature into memory, through the transfer library's WEBResponse: a
// memory-mode job whose body comes to a done-data callback, so nothing is written to disk. It
// goes through the engine the URL's scheme picks, with the download's credentials. A reply
// longer than verify::kMaxSignatureSize is stopped at the block that passes it.
#pragma once

#include <atomic>
#include <string>

#include "Quenlo.h"
#include "verify.h"

namespace zorvan {

struct SignatureRequest {
  std::string url;
  std::string user;
  std::string password;
};

// The signature text, or why there is none in words: the library's error text ("Unable to
// connect to site '127.0.0.1'"), "the signature is larger than 64 KiB", ... Blocks until the
// job has ended: call it on a worker thread, never on the server thread. The job stops at its
// next block once stop is true; stop must outlive the call.
verify::Outcome<std::string> FetchSignature(decltype(&WEBResponse) webResponse,
                                            const SignatureRequest& request,
                                            const std::atomic<bool>& stop);

}  // namespace zorvan
