// A trace line built piece by piece, for the lines written once per fragment
// or per frame, where formatting with printf would cost more than the work
// the line reports. Each piece gives the same text as the printf conversion
// named beside it; the line is cut at kTraceLineSize - 1 characters as a
// formatted trace line is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/trace.h"

namespace quodex {

class LineBuilder {
 public:
  LineBuilder() { text_[0] = '\0'; }
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;

  // Inline, so that a literal's length and copy are known where it is added.
  LineBuilder& Text(const char* text) {  // %s
    Append(text, std::strlen(text));
    return *this;
  }
  LineBuilder& Signed(int64_t value);     // %d, %ld, PRId64
  LineBuilder& Unsigned(uint64_t value);  // %u, PRIu64
  LineBuilder& TwoDigits(int32_t value);  // %02d
  LineBuilder& Fixed(double value);       // %f, in the process's locale as printf

  const char* c_str() const { return text_; }
  size_t size() const { return length_; }
  // Sends the line to the debugger output.
  void Send() const;

 private:
  void Append(const char* text, size_t count) {
    if (count >= kTraceLineSize - length_) {
      AppendCut(text, count);
      return;
    }
    std::memcpy(text_ + length_, text, count);
    length_ += count;
    text_[length_] = '\0';
  }
  void AppendCut(const char* text, size_t count);
  bool AppendInPlace(uint64_t magnitude, bool negative);

  char text_[kTraceLineSize];
  size_t length_ = 0;
};

}  // namespace quodex
