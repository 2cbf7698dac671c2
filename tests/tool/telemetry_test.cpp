// The telemetry cues: their text and how long each lasts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "export/telemetry.h"
#include "times.h"

namespace quodex::cli {
namespace {

constexpr uint64_t kSecond = 1000000;
// 2021-01-25T08:00:00 on the library's clock.
constexpr uint64_t kStart = 1611561600ULL * kSecond;

GpsPoint At(uint64_t seconds, double latitude = 48.5, double longitude = 9.25, double kmh = 50) {
  return {kStart + seconds * kSecond, latitude, longitude, kmh};
}

TEST(CueText, TimeZoneSpeedAndPosition) {
  UseZone("UTC");
  EXPECT_EQ(CueText(At(1), Units::kMetric),
            "2021-01-25T08:00:01+00:00 UTC\n50 km/h  N 48.500000\u00b0 E 9.250000\u00b0");
  EXPECT_EQ(CueText(At(0, -33.8688, -70.5, 100), Units::kImperial),
            "2021-01-25T08:00:00+00:00 UTC\n62 mph  S 33.868800\u00b0 W 70.500000\u00b0");
  // A fix no map can place is not shown as a position.
  EXPECT_EQ(CueText(At(0, std::nan(""), 9.25), Units::kMetric),
            "2021-01-25T08:00:00+00:00 UTC\n50 km/h  no position");
  EXPECT_EQ(CueText(At(0, 200, 9.25), Units::kMetric).substr(30), "50 km/h  no position");
  // An offset is the zone's whole name.
  UseZone("+05:30");
  EXPECT_EQ(CueText(At(0), Units::kMetric).substr(19, 7), "+05:30\n");
  UseZone("UTC");
}

TEST(CueMaker, EachLastsUntilTheNextButNotAcrossAGap) {
  UseZone("UTC");
  CueMaker maker(Units::kMetric);
  std::vector<Cue> cues;
  // Every 2 s, then a 28 s gap, then one more.
  for (const int64_t at : {0, 2, 4, 32}) {
    if (std::optional<Cue> cue = maker.Add(at * 1000000, At(static_cast<uint64_t>(at)))) {
      cues.push_back(*cue);
    }
  }
  if (std::optional<Cue> cue = maker.Finish()) {
    cues.push_back(*cue);
  }
  ASSERT_EQ(cues.size(), 4u);
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {0, 2000000}, {2000000, 4000000}, {4000000, 6000000}, {32000000, 34000000}};
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(std::make_pair(cues[i].start_us, cues[i].end_us), expected[i]) << "cue " << i;
  }
  EXPECT_FALSE(maker.Finish());
}

}  // namespace
}  // namespace quodex::cli
