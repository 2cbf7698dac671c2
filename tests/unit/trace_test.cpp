/*
 * Checks how trace lines are formatted, cut and delivered. A TraceCapture acts as the listener
 * while it is in scope and collects the lines, so it has to exist before Trace is called.
 * FormatText is tried separately, over a table of buffer sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/trace.h"
#include "platform/platform.h"
#include "support/trace_capture.h"

namespace quodex {
namespace {

TEST(Trace, SendsTheFormattedLineWhole) {
  testing::TraceCapture capture;
  Trace("QUODEX_CheckFolder ........%s\r\n", "/media/card");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "QUODEX_CheckFolder ......../media/card\r\n");
}

// The prefix has 25 characters, the path 400 and the line ending 2; the cut keeps 230 of the path
// and drops the line ending.
TEST(Trace, CutsALongLineAt255Characters) {
  testing::TraceCapture capture;
  const std::string path(400, 'x');
  Trace("QUODEX_SearchDay ........%s\r\n", path.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string& line = capture.lines()[0];
  ASSERT_EQ(line.size(), 255u);
  EXPECT_EQ(line.substr(0, 25), "QUODEX_SearchDay ........");
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(Trace, KeepsALineOfExactly255Characters) {
  testing::TraceCapture capture;
  const std::string text(253, 'y');
  Trace("%s\r\n", text.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], text + "\r\n");
}

TEST(Trace, TraceIntoFormatsEvenWithoutListener) {
  char line[kTraceLineSize];
  testing::TraceInto(line, "[frag %d]\r\n", 3);
  EXPECT_STREQ(line, "[frag 3]\r\n");
}

#ifndef _WIN32
TEST(Trace, GoesNowhereWithoutAListener) {
  EXPECT_FALSE(platform::DebugOutputWanted());
  {
    // The listener lasts as long as this block; the check after it fails if the capture stays
    // registered.
    testing::TraceCapture capture;
    EXPECT_TRUE(platform::DebugOutputWanted());
  }
  EXPECT_FALSE(platform::DebugOutputWanted());
}
#endif

struct BoundedCase {
  size_t size;
  const char* text;
  const char* expected;
  // The characters kept, not the full length that snprintf would return: "abcdefgh" in 8 bytes
  // gives 7.
  size_t length;
};

class FormatTextTest : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(FormatTextTest, StaysInsideTheBufferAndClearsTheRest) {
  const BoundedCase& c = GetParam();
  char buffer[16];
  // The marks show which bytes were written: for "abc" with size 8, bytes 3 to 7 must become zero
  // and 8 to 15 stay '#'.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(FormatText(buffer, c.size, "%s", c.text), c.length);
  EXPECT_STREQ(buffer, c.expected);
  for (size_t i = std::strlen(c.expected); i < c.size; ++i) {
    EXPECT_EQ(buffer[i], '\0') << "at " << i;
  }
  for (size_t i = c.size; i < sizeof buffer; ++i) {
    EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTextTest,
                         ::testing::Values(BoundedCase{8, "abc", "abc", 3},
                                           BoundedCase{8, "abcdefg", "abcdefg", 7},
                                           BoundedCase{8, "abcdefgh", "abcdefg", 7},
                                           BoundedCase{8, "abcdefghijklmnop", "abcdefg", 7},
                                           BoundedCase{1, "abc", "", 0}),
                         [](const ::testing::TestParamInfo<BoundedCase>& param) {
                           // GoogleTest needs unique names of letters, digits and underscores; the
                           // index gives case0 to case4.
                           return "case" + std::to_string(param.index);
                         });

}  // namespace
}  // namespace quodex
