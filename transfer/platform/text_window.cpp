#include "transfer/platform/text_window.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace quenlo {
namespace {

struct Window {
  WindowTextReceiver receiver;
  void* context;
  int deliveries = 0;  // guarded by the registry's mutex
};

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;  // a delivery ended
  std::unordered_map<intptr_t, std::shared_ptr<Window>> windows;
  intptr_t lastHandle = 0;
};

// Never destroyed: a job thread may still deliver a text while the process exits.
Registry& Windows() {
  static Registry& registry = *new Registry;
  return registry;
}

// The deliveries running on this thread, innermost first, so that a receiver that destroys its
// own window (or one that an outer delivery on this thread is still in) is not waited for.
struct Delivery {
  const Window* window;
  const Delivery* outer;
};
thread_local const Delivery* deliveriesHere = nullptr;

int DeliveriesOnThisThread(const Window* window) {
  int count = 0;
  for (const Delivery* d = deliveriesHere; d != nullptr; d = d->outer) count += d->window == window;
  return count;
}

}  // namespace

intptr_t CreateTextWindow(WindowTextReceiver receiver, void* context) {
  if (receiver == nullptr) return 0;
  try {
    Registry& registry = Windows();
    auto window = std::make_shared<Window>(Window{receiver, context});
    std::lock_guard lock(registry.mutex);
    // The handle is counted only once the window is in: a failed insertion uses none up.
    registry.windows.emplace(registry.lastHandle + 1, std::move(window));
    return ++registry.lastHandle;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void DestroyTextWindow(intptr_t window) {
  Registry& registry = Windows();
  std::unique_lock lock(registry.mutex);
  auto found = registry.windows.find(window);
  if (found == registry.windows.end()) return;
  std::shared_ptr<Window> gone = std::move(found->second);
  registry.windows.erase(found);
  int own = DeliveriesOnThisThread(gone.get());
  registry.idle.wait(lock, [&] { return gone->deliveries == own; });
}

bool SendWindowText(intptr_t window, const char* text) {
  if (window == 0) return false;
  Registry& registry = Windows();
  std::shared_ptr<Window> target;
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.windows.find(window);
    if (found == registry.windows.end()) return false;
    target = found->second;
    ++target->deliveries;
  }
  Delivery here{target.get(), deliveriesHere};
  deliveriesHere = &here;
  target->receiver(target->context, window, text);
  deliveriesHere = here.outer;
  {
    std::lock_guard lock(registry.mutex);
    --target->deliveries;
  }
  registry.idle.notify_all();
  return true;
}

}  // namespace quenlo
