// The fetch the TUF workflow is handed (tuf::Fetch): each document or target one request through
// the one text fetcher, always on the options export (FetchSignedText), with the byte cap the
// workflow gives. A reply that is not a success comes back as a failure with its HTTP status, so
// that the workflow tells the end of the root chain (403, 404) from a failure to fetch.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "server/quenlo/quenlo_binding.h"
#include "server/quenlo/text_fetch.h"
#include "server/tuf/tuf_updater.h"

namespace zorvan::binding {

// Each request as base says (its credentials and their origin, the item's options), for its own
// URL and cap, due kTextTimeLimit after it starts. stop: as FetchText's (never null).
tuf::Fetch TufFetch(QuenloBinding& library, TextRequest base,
                    std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace zorvan::binding
