// The debug listener, kept the same way on both systems.
#include "platform/platform.h"

namespace quodex::platform {

namespace listener_detail {
DebugListener listener = nullptr;
void* context = nullptr;
}  // namespace listener_detail

void SetDebugListener(DebugListener listener, void* context) {
  listener_detail::listener = listener;
  listener_detail::context = listener != nullptr ? context : nullptr;
}

}  // namespace quodex::platform
