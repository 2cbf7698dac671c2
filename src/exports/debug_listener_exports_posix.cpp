// The Linux library's own export: where its trace lines go, for want of a
// debugger output.
#include "platform/platform.h"
#include "quodex_debug.h"

extern "C" QUODEX_API void quodex_set_debug_listener(quodex_debug_listener listener,
                                                     void* context) {
  quodex::platform::SetDebugListener(listener, context);
}
