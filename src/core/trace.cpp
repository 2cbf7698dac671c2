/*
 * Text is formatted with vsnprintf into a buffer of known size, and FormatText and Trace both go
 * through FormatTextV, so cutting and termination are decided in one place.
 */
#include "core/trace.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace quodex {

size_t FormatTextV(char* buffer, size_t size, const char* format, va_list arguments) {
  if (size == 0) {
    return 0;
  }
  std::memset(buffer, 0, size);
  const int wanted = std::vsnprintf(buffer, size, format, arguments);
  buffer[size - 1] = '\0';
  if (wanted < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the uncut text would have, so 300 wanted characters in a 256-byte
  // buffer give 255, the length really stored.
  return static_cast<size_t>(wanted) < size ? static_cast<size_t>(wanted) : size - 1;
}

size_t FormatText(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const size_t length = FormatTextV(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

void Trace(const char* format, ...) {
  if (!platform::DebugOutputWanted()) {
    return;
  }
  char line[kTraceLineSize];
  va_list arguments;
  va_start(arguments, format);
  FormatTextV(line, sizeof line, format, arguments);
  va_end(arguments);
  platform::DebugOutput(line);
}

}  // namespace quodex
