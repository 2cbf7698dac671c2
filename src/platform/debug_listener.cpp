// The debug listener, kept the same way on both systems.
#include "platform/platform.h"

namespace quodex::platform {

namespace listener_detail {

std::atomic<DebugListener> listener{nullptr};

namespace {
void* context = nullptr;  // under LineLock
}  // namespace

// Never destroyed: a thread may still trace while the process ends.
std::recursive_mutex& LineLock() {
  static std::recursive_mutex* const lock = new std::recursive_mutex();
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
