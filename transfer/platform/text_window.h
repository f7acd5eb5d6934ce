// Window texts: the stand-in for setting a host window's text. A host registers a receiver and
// gets a handle; a text sent to the handle is delivered synchronously, on the sender's thread, by
// calling the receiver. A handle that names no window (never made, or destroyed) drops the text.
#pragma once

#include <cstdint>

namespace quenlo {

using WindowTextReceiver = void (*)(void* context, intptr_t window, const char* text);

// A new window; handles start at 1 and are never reused. 0 when receiver is null or no memory
// is left for the window.
intptr_t CreateTextWindow(WindowTextReceiver receiver, void* context);

// Later texts to the window are dropped. Returns once no delivery to it is running any more,
// except a delivery on the calling thread itself (a receiver may destroy its own window).
void DestroyTextWindow(intptr_t window);

// Delivers text (zero-terminated, valid during the call only) to the window's receiver and waits
// for it to return; false when the handle names no window.
bool SendWindowText(intptr_t window, const char* text);

}  // namespace quenlo
