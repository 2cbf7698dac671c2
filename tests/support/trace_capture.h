// Collects the library's trace lines while it lives.
#pragma once

#include <string>
#include <vector>

#include "core/trace.h"

namespace quodex::testing {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  static void Receive(const char* line, void* context);
  std::vector<std::string> lines_;
};

// Formats one trace line into line, whether or not anyone listens, and sends
// it, as a line that also goes elsewhere would be.
void TraceInto(char (&line)[kTraceLineSize], const char* format, ...) QUODEX_PRINTF_FORMAT(2, 3);

}  // namespace quodex::testing
