// Trace lines: each one formatted into a cleared 256-byte buffer, cut at 255
// characters, and sent whole to the debugger output.
#pragma once

#include <cstdarg>
#include <cstddef>

#if defined(__MINGW32__)
#define QUODEX_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define QUODEX_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace quodex {

inline constexpr size_t kTraceLineSize = 256;

// Bounded formatting into a fixed buffer: always zero-terminated, the rest of
// the buffer cleared, the text cut where it does not fit. Returns the length
// written.
size_t FormatText(char* buffer, size_t size, const char* format, ...) QUODEX_PRINTF_FORMAT(3, 4);
size_t FormatTextV(char* buffer, size_t size, const char* format, va_list arguments)
    QUODEX_PRINTF_FORMAT(3, 0);

// Formats and sends one trace line; formats nothing when no one listens.
void Trace(const char* format, ...) QUODEX_PRINTF_FORMAT(1, 2);

}  // namespace quodex
