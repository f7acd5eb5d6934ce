// The window worker: jobs of HTTPDownloadAsync1, and of WEBResponse with mode 1.
#pragma once

#include <cstdint>

namespace quenlo {

// WxAsyncThread1: the thread routine of a window job; handle is its slot. Returns 0.
int32_t WxAsyncThread1(int32_t handle);

}  // namespace quenlo
