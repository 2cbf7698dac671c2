#include "core/line_builder.h"

#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>

#include "platform/platform.h"

namespace quodex {

namespace {

// "00" to "99": two digits per division halves the divisions of a number.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void PairBefore(char* end, uint32_t pair) {
  std::memcpy(end - 2, &kDigitPairs[static_cast<size_t>(pair) * 2], 2);
}

// Exactly eight digits, leading zeros included, in independent halves so that
// the divisions need not wait on one another.
void EightDigitsBefore(char* end, uint32_t value) {
  const uint32_t high = value / 10000;
  const uint32_t low = value % 10000;
  PairBefore(end - 6, high / 100);
  PairBefore(end - 4, high % 100);
  PairBefore(end - 2, low / 100);
  PairBefore(end, low % 100);
}

constexpr uint32_t kEightDigits = 100000000;

// Writes the digits of value backwards, ending at end; returns where they start.
char* DigitsBefore(char* end, uint64_t value) {
  for (; value >= kEightDigits; value /= kEightDigits) {
    EightDigitsBefore(end, static_cast<uint32_t>(value % kEightDigits));
    end -= 8;
  }
  auto rest = static_cast<uint32_t>(value);
  for (; rest >= 100; rest /= 100) {
    PairBefore(end, rest % 100);
    end -= 2;
  }
  if (rest >= 10) {
    PairBefore(end, rest);
    return end - 2;
  }
  *--end = static_cast<char>('0' + rest);
  return end;
}

constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (uint64_t& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// From the bit length: log10(2) is about 1233 / 4096, one comparison settles
// it. 0 counts as 1, which has one digit too.
size_t DigitCount(uint64_t value) {
  const uint64_t nonzero = value | 1;
  const auto guess = static_cast<size_t>((std::bit_width(nonzero) * 1233) >> 12);
  return guess + (nonzero >= kPowersOfTen[guess] ? 1 : 0);
}

constexpr size_t kMaxDigits = 20;  // of a 64-bit number, with room for a sign

}  // namespace

// What does not fit is cut, as a formatted line is.
void LineBuilder::AppendCut(const char* text, size_t count) {
  const size_t room = kTraceLineSize - 1 - length_;
  const size_t taken = count < room ? count : room;
  std::memcpy(text_ + length_, text, taken);
  length_ += taken;
  text_[length_] = '\0';
}

// Where the whole number fits, its digits go straight into the line.
bool LineBuilder::AppendInPlace(uint64_t magnitude, bool negative) {
  const size_t count = DigitCount(magnitude) + (negative ? 1 : 0);
  if (count > kTraceLineSize - 1 - length_) {
    return false;
  }
  char* const start = DigitsBefore(text_ + length_ + count, magnitude);
  if (negative) {
    start[-1] = '-';
  }
  length_ += count;
  text_[length_] = '\0';
  return true;
}

LineBuilder& LineBuilder::Signed(int64_t value) {
  // The magnitude in unsigned arithmetic, so that the smallest value has one.
  const uint64_t magnitude =
      value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (AppendInPlace(magnitude, value < 0)) {
    return *this;
  }
  char digits[kMaxDigits + 1];
  char* const end = digits + sizeof digits;
  char* start = DigitsBefore(end, magnitude);
  if (value < 0) {
    *--start = '-';
  }
  Append(start, static_cast<size_t>(end - start));
  return *this;
}

LineBuilder& LineBuilder::Unsigned(uint64_t value) {
  if (AppendInPlace(value, false)) {
    return *this;
  }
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

// to_chars gives printf's "%f" of a finite value in the C locale, exactly
// rounded; any other case is left to printf itself.
LineBuilder& LineBuilder::Fixed(double value) {
  char text[kTraceLineSize];
  if (std::isfinite(value) && std::strcmp(std::localeconv()->decimal_point, ".") == 0) {
    const auto printed =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    if (printed.ec == std::errc{}) {
      Append(text, static_cast<size_t>(printed.ptr - text));
      return *this;
    }
  }
  Append(text, FormatText(text, sizeof text, "%f", value));
  return *this;
}

void LineBuilder::Send() const {
  platform::DebugOutput(text_);
}

}  // namespace quodex
