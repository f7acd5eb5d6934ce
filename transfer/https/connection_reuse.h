// Connections, TLS sessions and name lookups kept between the https engine's transfers in one
// process, so that many checks of one host make one handshake instead of one each.
//
// libcurl keeps a connection open in the easy handle that used it, and does not support one
// connection cache shared by handles running on several threads at once (a share with
// CURL_LOCK_DATA_CONNECT). So finished handles wait in a small pool and the next transfer takes
// one: a handle, and so its connections, is used by one thread at a time. TLS sessions and the
// name cache are shared by all reusable handles through a share with a lock per kind of data.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace quenlo {

// How many finished handles wait for the next transfer at most; each keeps its connections.
// Below this bound the pool keeps every handle given back, so it holds as many as ran at once
// recently (a host's parallel checks find a connection each) and never more. Two clients' worth
// of the server's 32 jobs per client.
inline constexpr size_t kIdleHandleLimit = 64;

// A handle for one transfer. reusable: one that waits idle is taken (its options reset, its
// connections and sessions kept), or a new one that shares TLS sessions and names; it goes back
// to the pool when given back. Not reusable (a proxy, a CA file or credentials of the caller's
// own): a new handle that shares nothing and is cleaned up when given back. Null when out of
// memory.
CURL* TakeEasyHandle(bool reusable);

// Ends the use of a handle from TakeEasyHandle: back to the pool, or cleaned up.
void GiveBackEasyHandle(CURL* easy);

// For a process that has gone idle: cleans up the idle handles with their connections and drops
// the shared trust store (https/trust_store.h); when no reusable handle is in use, also the
// shared TLS sessions and names, which the next transfer starts afresh. Handles in use are
// untouched. Any thread, any time. Returns how many handles it cleaned up.
size_t ReleaseIdleEasyHandles();

// How many handles wait idle now.
size_t IdleEasyHandleCount();

}  // namespace quenlo
