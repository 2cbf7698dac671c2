// The debug listener, kept the same way on both systems.
#include "platform/platform.h"

#include <new>

namespace quodex::platform {

namespace listener_detail {

std::atomic<DebugListener> listener{nullptr};

namespace {
void* context = nullptr;  // under LineLock
}  // namespace

// Never destroyed: a thread may still trace while the process ends. Made in
// place, so that no trace line can fail for want of memory.
std::recursive_mutex& LineLock() {
  alignas(std::recursive_mutex) static unsigned char place[sizeof(std::recursive_mutex)];
  static std::recursive_mutex* const lock = new (place) std::recursive_mutex();
  return *lock;
}

}  // namespace listener_detail

void SetDebugListener(DebugListener listener, void* context) {
  const std::lock_guard<std::recursive_mutex> hold(listener_detail::LineLock());
  listener_detail::context = listener != nullptr ? context : nullptr;
  listener_detail::listener.store(listener, std::memory_order_release);
}

void SendToDebugListener(const char* line) {
  const DebugListener listener = listener_detail::listener.load(std::memory_order_relaxed);
  if (listener != nullptr) {
    listener(line, listener_detail::context);
  }
}

}  // namespace quodex::platform
