// The checks a finished download passes before it replaces its target: a minisign signature by a
// publisher's key, fetched beside the download, and a SHA-256 pin. Taken from the item when its
// update check starts, run on a worker thread when the download is done.
#pragma once

#include <atomic>
#include <string>

#include "Quenlo.h"
#include "signature_fetch.h"
#include "verify.h"

namespace zorvan {

struct DownloadChecks {
  verify::Expectations expected;  // signatureText is fetched when the file is there
  SignatureRequest signature;     // where the signature is, with the download's credentials
};

// Fetches the signature (when a key is set) and checks the file at path: the Verified text, or
// a Failure whose reason is the whole DownloadError text ("Signature check failed: ...",
// "Checksum mismatch: ..."). A signature that cannot be had is a failure, never a pass. Blocks:
// call it on a worker thread. webResponse is used only with a key; stop as for FetchSignature.
verify::Outcome<std::string> RunDownloadChecks(const std::string& path, DownloadChecks checks,
                                               decltype(&WEBResponse) webResponse,
                                               const std::atomic<bool>& stop);

}  // namespace zorvan
