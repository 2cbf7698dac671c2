/*
 * Checks that starting and stopping the library returns 0 without a trace line, and that the store
 * clock keeps its bias, 32-bit reduction and millisecond steps.
 */
#include <gtest/gtest.h>

#include "core/store_clock.h"
#include "quodex.h"
#include "support/trace_capture.h"

namespace quodex {
namespace {

TEST(Lifecycle, InitializeAndUnInitializeReturnZeroWithoutTrace) {
  testing::TraceCapture capture;
  EXPECT_EQ(QUODEX_Initialize(), 0);
  EXPECT_EQ(QUODEX_UnInitialize(), 0);
  EXPECT_EQ(QUODEX_Initialize(), 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Lifecycle, UnInitializeLeavesTheBias) {
  ASSERT_EQ(QUODEX_Initialize(), 0);
  const int32_t bias = StoreClockBias();
  ASSERT_EQ(QUODEX_UnInitialize(), 0);
  EXPECT_EQ(StoreClockBias(), bias);
}

TEST(StoreClock, ReductionWrapsAround32Bits) {
  ASSERT_EQ(QUODEX_Initialize(), 0);
  const uint32_t bias = static_cast<uint32_t>(StoreClockBias());
  // The unsigned subtraction wraps: with a bias of 28800, second 0 would become 4294938496.
  EXPECT_EQ(ReduceStoreSeconds(0u), 0u - bias);
  EXPECT_EQ(ReduceStoreSeconds(bias), 0u);
}

TEST(StoreClock, CurrentMicrosecondsAreWholeMilliseconds) {
  int64_t previous = 0;
  for (int i = 0; i < 200; ++i) {
    const int64_t now = GetCurrentMicroseconds();
    EXPECT_EQ(now % 1000, 0);
    // Equal values are allowed, since successive calls can fall within the same millisecond.
    EXPECT_GE(now, previous);
    // After 2020 and in 64 bits: no 32-bit truncation of the seconds.
    EXPECT_GT(now, INT64_C(1577836800) * 1000000);
    previous = now;
  }
}

TEST(StoreClock, UnconvertibleTimeGivesAnEmptyRecord) {
  // A time before the epoch serves as the unconvertible value; the record comes back with zeros,
  // not with leftovers.
  const SystemTimeRecord t = SecondsToSystemTime(-1);
  EXPECT_EQ(t.year, 0);
  EXPECT_EQ(t.month, 0);
}

}  // namespace
}  // namespace quodex
