// Nights when the clocks change, as a user sees them in the listings: each
// fragment's start read once, its end and its frames the start plus the
// media time, gaps between instants, and every printed time taken back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <date/date.h>

#include "store/fragment_select.h"
#include "times.h"

namespace quodex::cli {
namespace {

constexpr int64_t kMicros = 1000000;

struct Recorded {
  const char* reading;  // the recorder's start reading
  uint32_t seconds;
};

struct Shown {
  const char* start;
  const char* end;
  std::optional<int64_t> gap_s;
  bool reading_refused = false;  // typed without an offset: repeated, no fragment tells
};

struct Night {
  const char* zone;
  std::vector<Recorded> fragments;
  std::vector<Shown> shown;
  const char* frame_at_8s;  // of the second fragment
};

// "2021-03-28T01:59:50" as seconds, read as if on a UTC clock.
int64_t ReadingSecond(const char* reading) {
  int year = 0;
  unsigned month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  EXPECT_EQ(std::sscanf(reading, "%d-%u-%uT%d:%d:%d", &year, &month, &day, &hour, &minute, &second),
            6)
      << reading;
  const date::sys_days days{date::year{year} / date::month{month} / date::day{day}};
  return days.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
}

// The session's fragments of one channel, their starts read for the store.
std::vector<FragmentEntry> Store(const Night& night) {
  std::vector<FragmentEntry> all;
  for (const Recorded& recorded : night.fragments) {
    const int64_t start = ReadingSecond(recorded.reading) - StoreClockBias();
    const std::string day = RecorderClock(start, "%Y%m%d");
    all.push_back({"card\\" + day + "\\" + std::to_string(start) + ".dat", 1, start,
                   recorded.seconds * 1000, day});
  }
  ReadStartInstants(all);
  return all;
}

TEST(ClockChangeNight, EveryTimeFollowsTheStartAndIsTakenBack) {
  const std::vector<Night> nights = {
      // The hour skipped: the recorder's clock goes on before the change
      // until a reading could not be on the new offset.
      {"Europe/Berlin",
       {{"2021-03-28T01:59:50", 20}, {"2021-03-28T02:30:00", 10}, {"2021-03-28T03:00:05", 10}},
       {{"2021-03-28T01:59:50+01:00", "2021-03-28T02:00:10+01:00", std::nullopt},
        {"2021-03-28T02:30:00+01:00", "2021-03-28T02:30:10+01:00", 1790},
        {"2021-03-28T03:00:05+01:00", "2021-03-28T03:00:15+01:00", 1795}},
       "2021-03-28T02:30:08.000+01:00"},
      // The hour repeated: the earlier pass, and a fragment across the change
      // keeps the offset it started with.
      {"Europe/Berlin",
       {{"2021-10-31T02:30:00", 10}, {"2021-10-31T02:59:55", 10}, {"2021-10-31T03:30:00", 10}},
       {{"2021-10-31T02:30:00+02:00", "2021-10-31T02:30:10+02:00", std::nullopt, true},
        {"2021-10-31T02:59:55+02:00", "2021-10-31T03:00:05+02:00", 1785},
        {"2021-10-31T03:30:00+01:00", "2021-10-31T03:30:10+01:00", 5395}},
       "2021-10-31T03:00:03.000+02:00"},
      {"America/New_York",
       {{"2021-03-14T01:59:50", 20}, {"2021-03-14T02:30:00", 10}, {"2021-03-14T03:00:05", 10}},
       {{"2021-03-14T01:59:50-05:00", "2021-03-14T02:00:10-05:00", std::nullopt},
        {"2021-03-14T02:30:00-05:00", "2021-03-14T02:30:10-05:00", 1790},
        {"2021-03-14T03:00:05-05:00", "2021-03-14T03:00:15-05:00", 1795}},
       "2021-03-14T02:30:08.000-05:00"},
      // No clock change: nothing to hold.
      {"Asia/Kolkata",
       {{"2021-03-28T01:59:50", 20}, {"2021-03-28T02:30:00", 10}, {"2021-03-28T03:00:05", 10}},
       {{"2021-03-28T01:59:50+05:30", "2021-03-28T02:00:10+05:30", std::nullopt},
        {"2021-03-28T02:30:00+05:30", "2021-03-28T02:30:10+05:30", 1790},
        {"2021-03-28T03:00:05+05:30", "2021-03-28T03:00:15+05:30", 1795}},
       "2021-03-28T02:30:08.000+05:30"},
  };
  for (const Night& night : nights) {
    UseZone(night.zone);
    const std::vector<FragmentEntry> all = Store(night);
    const std::vector<std::optional<int64_t>> gaps = GapsBefore(all);
    for (size_t i = 0; i < all.size(); ++i) {
      const FragmentEntry& fragment = all[i];
      const Shown& shown = night.shown[i];
      SCOPED_TRACE(std::string(night.zone) + " " + night.fragments[i].reading);
      EXPECT_EQ(LocalText(fragment.start_utc_us), shown.start);
      EXPECT_EQ(LocalText(fragment.EndUtcUs()), shown.end);
      EXPECT_EQ(fragment.EndUtcUs() - fragment.start_utc_us,
                int64_t{night.fragments[i].seconds} * kMicros);
      EXPECT_EQ(gaps[i], shown.gap_s);
      // What is printed names the same moment when typed back.
      EXPECT_EQ(ParseInstant(shown.start), fragment.start_utc_us);
      for (const char* at : {shown.start, night.fragments[i].reading}) {
        const FragmentQuery query{"", {1}, at};
        if (at != shown.start && shown.reading_refused) {
          EXPECT_THROW(ResolveFragments(all, query), std::invalid_argument) << at;
          continue;
        }
        const std::vector<FragmentEntry> found = ResolveFragments(all, query);
        ASSERT_EQ(found.size(), 1U) << at;
        EXPECT_EQ(found.front().start_second, fragment.start_second) << at;
      }
    }
    const FragmentEntry& second = all[1];
    EXPECT_EQ(LocalTextMs(second.UtcOf(static_cast<uint64_t>(second.start_second + 8) * kMicros)),
              night.frame_at_8s);
  }
}

// The notes name each change once, and how its readings were taken.
TEST(ClockChangeNight, NotesSayHowTheReadingsWereTaken) {
  UseZone("Europe/Berlin");
  Store({"Europe/Berlin",
         {{"2021-03-28T01:59:50", 20}, {"2021-03-28T02:30:00", 10}, {"2021-03-28T03:00:05", 10}},
         {},
         ""});
  const std::vector<std::string> notes = TimeNotes();
  ASSERT_EQ(notes.size(), 2U);
  EXPECT_NE(notes[0].find("2021-03-28T02:00:00 to 02:59:59 do not occur"), std::string::npos)
      << notes[0];
  EXPECT_NE(notes[0].find("later times in a fragment follow its start"), std::string::npos)
      << notes[0];
  EXPECT_NE(notes[1].find("2021-03-28T03:00:05 would start before one recorded before it"),
            std::string::npos)
      << notes[1];
  EXPECT_NE(notes[1].find("taken with +01:00"), std::string::npos) << notes[1];
}

}  // namespace
}  // namespace quodex::cli
