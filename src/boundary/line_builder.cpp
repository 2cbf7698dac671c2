#include "boundary/line_builder.h"

#include <cstring>

#include "platform/platform.h"

namespace quodex {

namespace {

// Writes the digits of value backwards, ending at end; returns where they start.
char* DigitsBefore(char* end, uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

constexpr size_t kMaxDigits = 20;  // of a 64-bit number, with room for a sign

}  // namespace

void LineBuilder::Append(const char* text, size_t count) {
  const size_t room = kTraceLineSize - 1 - length_;
  const size_t taken = count < room ? count : room;
  std::memcpy(text_ + length_, text, taken);
  length_ += taken;
  text_[length_] = '\0';
}

LineBuilder& LineBuilder::Text(const char* text) {
  Append(text, std::strlen(text));
  return *this;
}

LineBuilder& LineBuilder::Signed(int64_t value) {
  char digits[kMaxDigits + 1];
  char* const end = digits + sizeof digits;
  // The magnitude in unsigned arithmetic, so that the smallest value has one.
  const uint64_t magnitude =
      value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char* start = DigitsBefore(end, magnitude);
  if (value < 0) {
    *--start = '-';
  }
  Append(start, static_cast<size_t>(end - start));
  return *this;
}

LineBuilder& LineBuilder::Unsigned(uint64_t value) {
  char digits[kMaxDigits];
  char* const end = digits + sizeof digits;
  const char* start = DigitsBefore(end, value);
  Append(start, static_cast<size_t>(end - start));
  return *this;
}

LineBuilder& LineBuilder::TwoDigits(int32_t value) {
  if (value >= 0 && value < 10) {
    const char padded[2] = {'0', static_cast<char>('0' + value)};
    Append(padded, sizeof padded);
    return *this;
  }
  return Signed(value);
}

void LineBuilder::Send() const {
  platform::DebugOutput(text_);
}

}  // namespace quodex
