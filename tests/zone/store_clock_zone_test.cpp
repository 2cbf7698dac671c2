// The store clock in one time zone, named by QUODEX_TEST_ZONE; the zone
// itself is set through TZ before the process starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/store_clock.h"
#include "quodex.h"

namespace quodex {
namespace {

struct Zone {
  const char* name;
  int32_t bias;
};

constexpr Zone kZones[] = {
    {"utc", 0},
    {"east8", 28800},
    {"west5", -18000},
    {"east10dst", 39600},  // one hour of daylight-saving time in January
};

const Zone* CurrentZone() {
  const char* name = std::getenv("QUODEX_TEST_ZONE");
  for (const Zone& zone : kZones) {
    if (name != nullptr && std::string(name) == zone.name) {
      return &zone;
    }
  }
  return nullptr;
}

void ExpectTime(const SystemTimeRecord& t, int year, int month, int day_of_week, int day, int hour,
                int minute, int second) {
  EXPECT_EQ(t.year, year);
  EXPECT_EQ(t.month, month);
  EXPECT_EQ(t.dayOfWeek, day_of_week);
  EXPECT_EQ(t.day, day);
  EXPECT_EQ(t.hour, hour);
  EXPECT_EQ(t.minute, minute);
  EXPECT_EQ(t.second, second);
  EXPECT_EQ(t.milliseconds, 0);
}

// One test, since the first step needs a process whose bias is still unset.
TEST(StoreClockZone, BiasAndCalendar) {
  const Zone* zone = CurrentZone();
  ASSERT_NE(zone, nullptr) << "QUODEX_TEST_ZONE names no known zone";

  EXPECT_EQ(StoreClockBias(), 0);
  EXPECT_EQ(ReduceStoreSeconds(946713600u), 946713600u);

  ASSERT_EQ(QUODEX_Initialize(), 0);
  EXPECT_EQ(StoreClockBias(), zone->bias);

  // 2000-01-01 08:00:00 on the recorder's clock reads the same locally.
  const uint32_t reduced = ReduceStoreSeconds(946713600u);
  EXPECT_EQ(reduced, static_cast<uint32_t>(946713600 - zone->bias));
  ExpectTime(SecondsToSystemTime(reduced), 2000, 1, 6, 1, 8, 0, 0);

  // A further Initialize computes the same bias again.
  ASSERT_EQ(QUODEX_Initialize(), 0);
  EXPECT_EQ(StoreClockBias(), zone->bias);

  if (std::string(zone->name) == "east8") {
    EXPECT_EQ(reduced, 946684800u);
  }
  if (std::string(zone->name) == "utc") {
    ExpectTime(SecondsToSystemTime(0), 1970, 1, 4, 1, 0, 0, 0);
    ExpectTime(SecondsToSystemTime(4294967295LL), 2106, 2, 0, 7, 6, 28, 15);
  }
}

}  // namespace
}  // namespace quodex
