/*
 * Collects debug lines through a listener that holds this object's address, which the destructor
 * clears before lines_ goes. TraceInto sends a formatted line down the same debug output.
 */
#include "support/trace_capture.h"

#include <cstdarg>

#include "platform/platform.h"

namespace quodex::testing {

TraceCapture::TraceCapture() {
  platform::SetDebugListener(&TraceCapture::Receive, this);
}

TraceCapture::~TraceCapture() {
  platform::SetDebugListener(nullptr, nullptr);
}

void TraceCapture::Receive(const char* line, void* context) {
  static_cast<TraceCapture*>(context)->lines_.emplace_back(line);
}

void TraceInto(char (&line)[kTraceLineSize], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The array reference makes sizeof the full kTraceLineSize, not a pointer's size.
  FormatTextV(line, sizeof line, format, arguments);
  va_end(arguments);
  platform::DebugOutput(line);
}

}  // namespace quodex::testing
