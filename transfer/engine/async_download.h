// The callback worker: jobs of HTTPDownloadAsync, and of WEBResponse with a mode other than 1.
#pragma once

#include <cstdint>

namespace quenlo {

// WxAsyncThread: the thread routine of a callback job; handle is its slot. Returns 0.
int32_t WxAsyncThread(int32_t handle);

}  // namespace quenlo
