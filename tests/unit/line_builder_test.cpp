#include "boundary/line_builder.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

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
    const auto as_unsigned = static_cast<uint64_t>(value);
    std::snprintf(expected, sizeof expected, "%" PRIu64, as_unsigned);
    EXPECT_EQ(LineBuilder().Unsigned(as_unsigned).c_str(), std::string(expected));
    if (value >= INT_MIN && value <= INT_MAX) {
      const auto narrow = static_cast<int32_t>(value);
      std::snprintf(expected, sizeof expected, "%02d", narrow);
      EXPECT_EQ(LineBuilder().TwoDigits(narrow).c_str(), std::string(expected));
    }
  }
  EXPECT_EQ(LineBuilder().Unsigned(UINT64_MAX).c_str(), std::string("18446744073709551615"));
}

TEST(LineBuilder, EveryDigitCountAsPrintfGivesIt) {
  for (uint64_t power = 1; power <= 1000000000000000000u; power *= 10) {
    for (const uint64_t value : {power - 1, power, power + 1, 10 * power - 1}) {
      SCOPED_TRACE(value);
      char expected[64];
      std::snprintf(expected, sizeof expected, "%" PRIu64, value);
      EXPECT_EQ(LineBuilder().Unsigned(value).c_str(), std::string(expected));
      const auto negative = -static_cast<int64_t>(value);
      std::snprintf(expected, sizeof expected, "%" PRId64, negative);
      EXPECT_EQ(LineBuilder().Signed(negative).c_str(), std::string(expected));
    }
  }
}

TEST(LineBuilder, CutsAt255CharactersAsAFormattedLineIs) {
  const std::string long_text(250, 'x');
  LineBuilder line;
  line.Text(long_text.c_str()).Signed(INT64_MIN).Text("\r\n");
  char expected[kTraceLineSize];
  FormatText(expected, sizeof expected, "%s%" PRId64 "\r\n", long_text.c_str(), INT64_MIN);
  EXPECT_EQ(line.c_str(), std::string(expected));
  EXPECT_EQ(line.size(), kTraceLineSize - 1);
  line.Text("more");
  EXPECT_EQ(line.size(), kTraceLineSize - 1);
}

TEST(LineBuilder, NumbersCutWhereverTheLineEnds) {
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
