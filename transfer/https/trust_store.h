// One parsed copy of the system trust store for every https transfer of the process that uses
// the default trust.
//
// libcurl parses the CA bundle into each connection's TLS context (with a CA directory set, as
// Debian's libcurl has by default, its own CA cache does not apply): about 1 MB per connection
// with a system bundle of some 140 certificates, so 256 checks at once held 256 copies. Here
// libcurl's default bundle is loaded once into one store, which every connection's context
// takes a reference of.
#pragma once

#include <curl/curl.h>

namespace quenlo {

// Makes easy verify against the shared store in place of its own copy of libcurl's default CA
// bundle and directory. False (nothing changed: libcurl loads its defaults itself) when libcurl
// has no default bundle that reads, or its TLS library takes no context callback. Peer and name
// stay verified either way.
bool UseSharedTrustStore(CURL* easy);

// Drops the process's reference of the shared store: it goes once no connection holds it, and
// the next connection loads it again. Any thread, any time.
void ReleaseSharedTrustStore();

}  // namespace quenlo
