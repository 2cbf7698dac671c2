/*
 * Compares the lines that LineBuilder puts together with what printf-style formatting gives for
 * the same values. Integers are checked against snprintf, while fixed-point numbers and overlong
 * lines are checked against FormatText with a buffer of kTraceLineSize, so that both sides are cut
 * at the same character. The last test sends a line and reads it back through TraceCapture.
 */
#include "core/line_builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/trace_capture.h"

namespace quodex {
namespace {

TEST(LineBuilder, NumbersAsPrintfGivesThem) {
  const int64_t values[] = {
      0,    1,       -1,      9,         10,        -10,        99,          100,
      -100, INT_MAX, INT_MIN, INT64_MAX, INT64_MIN, 1614556800, -1614556800, 1000000000000000000};
  for (const int64_t value : values) {
    SCOPED_TRACE(value);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%" PRId64, value);
    EXPECT_EQ(LineBuilder().Signed(value).c_str(), std::string(expected));
    // Negative values turn into large unsigned ones, -1 into 18446744073709551615, which covers
    // the longest numbers as well.
    const auto as_unsigned = static_cast<uint64_t>(value);
    std::snprintf(expected, sizeof expected, "%" PRIu64, as_unsigned);
    EXPECT_EQ(LineBuilder().Unsigned(as_unsigned).c_str(), std::string(expected));
    // TwoDigits takes 32 bits, so wider values are left out. Two is a minimum width: 9 gives 09,
    // while 100 is written in full.
    if (value >= INT_MIN && value <= INT_MAX) {
      const auto narrow = static_cast<int32_t>(value);
      std::snprintf(expected, sizeof expected, "%02d", narrow);
      EXPECT_EQ(LineBuilder().TwoDigits(narrow).c_str(), std::string(expected));
    }
  }
  EXPECT_EQ(LineBuilder().Unsigned(UINT64_MAX).c_str(), std::string("18446744073709551615"));
}

TEST(LineBuilder, EveryDigitCountAsPrintfGivesIt) {
  // The last step takes power to 10^19, which still fits in 64 unsigned bits and ends the loop.
  for (uint64_t power = 1; power <= 1000000000000000000u; power *= 10) {
    for (const uint64_t value : {power - 1, power, power + 1, 10 * power - 1}) {
      SCOPED_TRACE(value);
      char expected[64];
      std::snprintf(expected, sizeof expected, "%" PRIu64, value);
      EXPECT_EQ(LineBuilder().Unsigned(value).c_str(), std::string(expected));
      // For 9999999999999999999 the cast wraps to a negative number and the result is positive;
      // both sides format the same value, so the comparison holds.
      const auto negative = -static_cast<int64_t>(value);
      std::snprintf(expected, sizeof expected, "%" PRId64, negative);
      EXPECT_EQ(LineBuilder().Signed(negative).c_str(), std::string(expected));
    }
  }
}

// Values the position rule yields, halfway cases of the sixth decimal (odd
// multiples of 1/128 lie exactly halfway), their neighbours, and the extremes.
std::vector<double> FixedCases() {
  std::vector<double> cases = {0.0,   -0.0,   0.5,      -0.5,      1e-7,         5e-7,
                               -5e-7, 4.9e-7, 1e-300,   4.9e-324,  1e15,         1e22,
                               1e300, -1e300, DBL_MAX,  -DBL_MAX,  113.949997,   22.543213,
                               180.0, -180.0, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan("")};
  // The neighbours on either side of a tie have to round in opposite directions, which exposes
  // rounding done on an inexact product.
  for (int j = -2000; j <= 2000; ++j) {
    const double halfway = j / 128.0;
    cases.insert(cases.end(), {halfway, std::nextafter(halfway, 1e9), std::nextafter(halfway, -1e9),
                               halfway + 360.0});
  }
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> degrees(-180.0, 180.0);
  for (int i = 0; i < 200000; ++i) {
    const double value = degrees(random);
    const auto as_float = static_cast<float>(value);
    cases.insert(cases.end(), {value, double{as_float}, std::round(value * 1e6) / 1e6,
                               (std::round(value * 1e6) + 0.5) / 1e6});
  }
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach NaNs, subnormals and very large exponents, which the ranges above
    // hardly touch.
    cases.push_back(std::bit_cast<double>(bits(random)));
  }
  return cases;
}

TEST(LineBuilder, FixedAsPrintfGivesIt) {
  for (const double value : FixedCases()) {
    char expected[kTraceLineSize];
    // The 1 is just a minimum width; the precision is the default of six decimals.
    FormatText(expected, sizeof expected, "%1f", value);
    ASSERT_EQ(LineBuilder().Fixed(value).c_str(), std::string(expected))
        << std::bit_cast<uint64_t>(value);
  }
}

TEST(LineBuilder, CutsAt255CharactersAsAFormattedLineIs) {
  const std::string long_text(250, 'x');
  LineBuilder line;
  // The full text would have 250 + 20 + 2 = 272 characters, so the cut falls inside the number.
  line.Text(long_text.c_str()).Signed(INT64_MIN).Text("\r\n");
  char expected[kTraceLineSize];
  FormatText(expected, sizeof expected, "%s%" PRId64 "\r\n", long_text.c_str(), INT64_MIN);
  EXPECT_EQ(line.c_str(), std::string(expected));
  EXPECT_EQ(line.size(), kTraceLineSize - 1);
  line.Text("more");
  EXPECT_EQ(line.size(), kTraceLineSize - 1);
}

TEST(LineBuilder, NumbersCutWhereverTheLineEnds) {
  // The two numbers take 17 and 20 characters. As the text before them grows, the cut moves back
  // through both, until no room is left for even the minus sign.
  for (size_t before = 230; before < kTraceLineSize; ++before) {
    SCOPED_TRACE(before);
    const std::string text(before, 'x');
    LineBuilder line;
    line.Text(text.c_str()).Signed(-1614556800123456).Unsigned(UINT64_MAX);
    char expected[kTraceLineSize];
    FormatText(expected, sizeof expected, "%s%" PRId64 "%" PRIu64, text.c_str(),
               int64_t{-1614556800123456}, UINT64_MAX);
    EXPECT_EQ(line.c_str(), std::string(expected));
    EXPECT_EQ(line.size(), std::string(expected).size());
  }
}

TEST(LineBuilder, SendsTheLineToTheDebuggerOutput) {
  testing::TraceCapture capture;
  LineBuilder line;
  line.Text("[frame] size=").Signed(26000).Text("; pts=").Signed(-1).Text("\r\n");
  line.Send();
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "[frame] size=26000; pts=-1\r\n");
}

}  // namespace
}  // namespace quodex
