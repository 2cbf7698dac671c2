// The integrity check links the library's decoders into the tool itself; the
// library's trace lines reach the tool only through the shared library's
// listener, so this copy of the trace code has nowhere to send any.
#include "platform/platform.h"

namespace quodex::platform {

void DebugOutput(const char*) {}

bool DebugOutputWanted() {
  return false;
}

}  // namespace quodex::platform
