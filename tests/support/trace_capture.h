// Collects the library's trace lines while it lives.
#pragma once

#include <string>
#include <vector>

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

}  // namespace quodex::testing
