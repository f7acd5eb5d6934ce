// Threads for the server's work that may wait on a web server: a check's look at the remote
// file, a signature or manifest fetch, a job's start. Each task starts at once, as on a thread
// of its own, but a thread whose task has ended waits a moment for the next one instead of
// ending: `zorvan-update --all` over 1,000 targets otherwise starts 1,000 threads, a sixth of
// the server's time in clone3.
#pragma once

#include <chrono>
#include <functional>

namespace zorvan {

// How long a thread without a task waits for one before it ends: shorter than the idle trim's
// delay, so that an idle server holds no thread stacks.
inline constexpr std::chrono::milliseconds kBlockingWorkerIdle{500};

// Runs task on a waiting worker thread or on a new one. False when neither can be had (no
// thread, no memory); the task is then dropped unrun. Any thread; the task must not throw.
bool RunBlocking(std::function<void()> task);

}  // namespace zorvan
