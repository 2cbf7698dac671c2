#include "support/trace_capture.h"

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

}  // namespace quodex::testing
