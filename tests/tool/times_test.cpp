// Times as the tool reads and prints them: the recorder's wall clock in a
// chosen zone, daylight-saving rules included, and strict parsing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <date/date.h>

#include "times.h"

namespace quodex::cli {
namespace {

using date::literals::operator""_y;

// Checks the conversions between three counts of time: the reading of a recorder's wall clock, the
// library's count, which is that reading less a bias fixed per zone, and the true UTC instant.
// Reading builds the first from calendar parts, LibrarySecond turns it into the second, and Utc
// states the third as an expected value. The zone chosen with UseZone is state of the whole
// process, and the bias, the parsing and the printed offsets all follow it, so a test that depends
// on the zone chooses it before converting anything. The parsing and printing tables name a zone
// in each row for that reason.
constexpr int64_t kMicros = 1000000;

// Microseconds of a wall-clock reading, counted as if it were UTC: the way
// the store counts it.
int64_t Reading(date::year_month_day day, int hour, int minute, int second, int64_t micros = 0) {
  // Days are counted from 1970 with no zone involved, so 2021-01-25 08:00:00 gives 1611561600 s
  // whichever zone is in use.
  const auto since_epoch = date::sys_days{day}.time_since_epoch() + std::chrono::hours{hour} +
                           std::chrono::minutes{minute} + std::chrono::seconds{second};
  // The sum is in seconds and must become microseconds before the fraction is added: 08:00:01 with
  // 40999 ends in 1040999.
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() + micros;
}

// The library's clock: the reading less the bias of the zone in use.
int64_t LibrarySecond(int64_t reading_us) {
  // Takes the bias of the zone in use at the moment of the call, so UseZone must come first.
  // Europe/Berlin has 3600 in summer and winter alike: 08:00 on 15 July becomes the count for
  // 07:00, though the true UTC time is 06:00.
  return reading_us / kMicros - StoreClockBias();
}

// An instant given as the reading of a clock on UTC.
int64_t Utc(date::year_month_day day, int hour, int minute, int second, int64_t micros = 0) {
  // The same arithmetic as Reading; the separate name marks a table value as a true instant and
  // not as what a local clock showed.
  return Reading(day, hour, minute, second, micros);
}

struct ParseRow {
  // Decides the result only for a text that carries neither Z nor an offset of its own.
  const char* zone;
  const char* text;
  int64_t utc_us;  // the instant the text names
};

// A text with Z or an offset is an instant already; any other is a reading in the zone in use. So
// 08:00 on 15 July in New York, four hours behind, is 12:00 UTC. A bare date means that day's
// local midnight: 2021-10-31 in Berlin begins at 22:00 UTC on the 30th.
TEST(ParseInstant, TakesReadingsAndInstants) {
  const date::year_month_day jan25 = 2021_y / 1 / 25;
  const date::year_month_day jul15 = 2021_y / 7 / 15;
  const date::year_month_day oct31 = 2021_y / 10 / 31;
  const std::vector<ParseRow> rows = {
      {"UTC", "2021-01-25T08:00:05", Utc(jan25, 8, 0, 5)},
      {"UTC", "2021-01-25 08:00", Utc(jan25, 8, 0, 0)},
      {"UTC", "2021-01-25T08:00:05.250", Utc(jan25, 8, 0, 5, 250000)},
      {"UTC", "2021-01-25T22:00:05+14:00", Utc(jan25, 8, 0, 5)},
      {"UTC", "2021-01-25", Utc(jan25, 0, 0, 0)},
      {"Europe/Berlin", "2021-01-25T07:00:05Z", Utc(jan25, 7, 0, 5)},
      {"Europe/Berlin", "2021-07-15T08:00:00", Utc(jul15, 6, 0, 0)},
      {"Europe/Berlin", "2021-07-15T06:00:00Z", Utc(jul15, 6, 0, 0)},
      // An offset settles the repeated hour either way.
      {"Europe/Berlin", "2021-10-31T02:30:00+02:00", Utc(oct31, 0, 30, 0)},
      {"Europe/Berlin", "2021-10-31T02:30:00+01:00", Utc(oct31, 1, 30, 0)},
      {"Europe/Berlin", "2021-10-31", Utc(2021_y / 10 / 30, 22, 0, 0)},
      {"+05:30", "2021-01-25T08:00:05+0530", Utc(jan25, 2, 30, 5)},
      {"+05:30", "2021-01-25T08:00:05", Utc(jan25, 2, 30, 5)},
      {"Asia/Kolkata", "2021-01-25T08:00:05", Utc(jan25, 2, 30, 5)},
      {"America/New_York", "2021-07-15T08:00:00-04", Utc(jul15, 12, 0, 0)},
      {"America/New_York", "2021-07-15T08:00:00", Utc(jul15, 12, 0, 0)},
      {"Australia/Sydney", "2021-07-15T08:00:00", Utc(2021_y / 7 / 14, 22, 0, 0)},
  };
  for (const ParseRow& row : rows) {
    UseZone(row.zone);
    EXPECT_EQ(ParseInstant(row.text), row.utc_us) << row.zone << " " << row.text;
  }
}

struct RefusalRow {
  const char* zone;
  const char* text;
  // Part of the exception's text; the words around it are not checked.
  const char* message;
};

// Two kinds of refusal: a text that is malformed or holds an impossible date, clock time or
// offset, and a well-formed reading that the zone cannot settle. Offsets end at 14 hours, so
// +14:30 and -1401 fail. Berlin's 02:00 on 31 October is the first moment of the repeated hour and
// already counts as ambiguous; 02:30 on 28 March is jumped over.
TEST(ParseInstant, RefusesWhatIsNotOneClearTime) {
  const char* kForms = "is not an ISO 8601 time such as 2021-01-25T08:00:00";
  const std::vector<RefusalRow> rows = {
      {"UTC", "2021-13-25T08:00:05", kForms},
      {"UTC", "2021-01-25T25:00:05", kForms},
      {"UTC", "2021-01-25T08:60:05", kForms},
      {"UTC", "2021-02-30T08:00:05", kForms},
      {"UTC", "2021-01-25T08:00:05+14:30", kForms},
      {"UTC", "2021-01-25T08:00:05-1401", kForms},
      {"UTC", "2021-01-25T08:00:05x", kForms},
      {"UTC", "2021-01-25T08:00:05Z ", kForms},
      {"UTC", "2021-01-25T", kForms},
      {"UTC", "", kForms},
      {"UTC", "08:00:05", kForms},
      {"Europe/Berlin", "2021-10-31T02:30:00", "occurs twice in Europe/Berlin"},
      {"Europe/Berlin", "2021-10-31T02:00", "+02:00 for the earlier or +01:00 for the later"},
      {"Europe/Berlin", "2021-03-28T02:30:00", "does not occur in Europe/Berlin"},
      {"America/New_York", "2021-03-14T02:15", "does not occur in America/New_York"},
  };
  for (const RefusalRow& row : rows) {
    UseZone(row.zone);
    try {
      ParseInstant(row.text);
      // Reached only if ParseInstant returns, since a throw leaves the block first; without this
      // line a text wrongly accepted would pass unnoticed.
      ADD_FAILURE() << row.text << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos)
          << row.text << ": " << error.what();
    }
  }
}

struct PrintRow {
  const char* zone;
  int64_t reading_us;
  const char* local;
  const char* utc;
};

// The reading itself is shown, with the zone's offset at that reading; the
// UTC instant follows daylight-saving time, the earlier pass in the repeated
// hour.
TEST(LocalText, ShowsTheReadingWithItsOffset) {
  const date::year_month_day jan25 = 2021_y / 1 / 25;
  const date::year_month_day jul15 = 2021_y / 7 / 15;
  // The Berlin rows walk through the clock changes. 02:30 on 31 October takes +02:00 and gives
  // 00:30 UTC; 03:00 is past the repeated hour, takes +01:00 and gives 02:00 UTC. 02:30 on 28
  // March does not exist there, yet a reading of it is still shown, with the winter offset.
  const std::vector<PrintRow> rows = {
      {"UTC", Reading(jan25, 8, 0, 0), "2021-01-25T08:00:00+00:00", "2021-01-25T08:00:00.000Z"},
      {"Europe/Berlin", Reading(jan25, 8, 0, 0), "2021-01-25T08:00:00+01:00",
       "2021-01-25T07:00:00.000Z"},
      {"Europe/Berlin", Reading(jul15, 8, 0, 0), "2021-07-15T08:00:00+02:00",
       "2021-07-15T06:00:00.000Z"},
      {"Europe/Berlin", Reading(2021_y / 10 / 31, 2, 30, 0), "2021-10-31T02:30:00+02:00",
       "2021-10-31T00:30:00.000Z"},
      {"Europe/Berlin", Reading(2021_y / 10 / 31, 3, 0, 0), "2021-10-31T03:00:00+01:00",
       "2021-10-31T02:00:00.000Z"},
      {"Europe/Berlin", Reading(2021_y / 3 / 28, 2, 30, 0), "2021-03-28T02:30:00+01:00",
       "2021-03-28T01:30:00.000Z"},
      {"+05:30", Reading(jul15, 8, 0, 0), "2021-07-15T08:00:00+05:30", "2021-07-15T02:30:00.000Z"},
      {"-0330", Reading(jan25, 8, 0, 0), "2021-01-25T08:00:00-03:30", "2021-01-25T11:30:00.000Z"},
      {"Asia/Kathmandu", Reading(jan25, 8, 0, 0), "2021-01-25T08:00:00+05:45",
       "2021-01-25T02:15:00.000Z"},
      {"America/New_York", Reading(jul15, 8, 0, 0), "2021-07-15T08:00:00-04:00",
       "2021-07-15T12:00:00.000Z"},
      {"Australia/Sydney", Reading(jan25, 8, 0, 0), "2021-01-25T08:00:00+11:00",
       "2021-01-24T21:00:00.000Z"},
      {"Australia/Sydney", Reading(jul15, 8, 0, 0), "2021-07-15T08:00:00+10:00",
       "2021-07-14T22:00:00.000Z"},
  };
  for (const PrintRow& row : rows) {
    UseZone(row.zone);
    // For Berlin's 08:00 on 15 July this is the count for 07:00; StartInstants turns it into the
    // instant 06:00 UTC, from which both texts are then printed.
    const int64_t second = LibrarySecond(row.reading_us);
    // A fragment's start is shown on the offset it was read with.
    const Instant start = StartInstants({{second * kMicros, 0}}).front();
    EXPECT_EQ(LocalText(start.utc_us), row.local) << row.zone;
    EXPECT_EQ(UtcTextMs(start.utc_us), row.utc) << row.zone;
    // RecorderClock adds the bias back and applies no daylight saving, so what it writes must
    // equal the untouched reading formatted as if it were UTC.
    EXPECT_EQ(RecorderClock(second, "%Y%m%d/%H%M%S"),
              date::format("%Y%m%d/%H%M%S",
                           date::sys_seconds{std::chrono::seconds{row.reading_us / kMicros}}))
        << row.zone;
  }
}

// The fraction is cut, not rounded: 40999 microseconds show as .040, where rounding would give
// .041.
TEST(LocalText, KeepsMillisecondsOfTimeStamps) {
  UseZone("Europe/Berlin");
  const int64_t reading = Reading(2021_y / 7 / 15, 8, 0, 1, 40999);
  const Instant at = ReadingInstant(reading - int64_t{StoreClockBias()} * kMicros);
  EXPECT_EQ(LocalTextMs(at.utc_us), "2021-07-15T08:00:01.040+02:00");
  // The bias taken off above is one hour, but July is on summer time, so the instant lies two
  // hours before the reading and offset_s says the same.
  EXPECT_EQ(at.utc_us, reading - 2 * 3600 * kMicros);
  EXPECT_EQ(at.offset_s, 7200);
}

// The listings format readings without date's streams: every format they
// use must read as date::format writes it, on leap days, before 1970 and
// past 2038, and in years the quick form does not take.
TEST(RecorderClock, WritesWhatTheDateLibraryWrites) {
  // In UTC there is no bias, so a reading and the library's second are the same number and can be
  // passed on as they are.
  UseZone("UTC");
  const std::vector<int64_t> readings_us = {Reading(2021_y / 1 / 25, 8, 0, 5, 999999),
                                            Reading(2020_y / 2 / 29, 23, 59, 59, 1000),
                                            Reading(1969_y / 12 / 31, 23, 59, 59, 500000),
                                            Reading(1901_y / 12 / 14, 0, 0, 0),
                                            Reading(2038_y / 1 / 19, 3, 14, 8),
                                            Reading(2106_y / 2 / 7, 6, 28, 15, 5),
                                            Reading(999_y / 12 / 31, 1, 2, 3),
                                            Reading(10000_y / 1 / 1, 0, 0, 0)};
  for (const int64_t reading_us : readings_us) {
    // Readings before 1970 are negative, so this must round down: half a second before 1970 is
    // -500000 and floors to second -1, 23:59:59, while plain division would give 0 and land on the
    // next day.
    const int64_t second =
        date::floor<std::chrono::seconds>(std::chrono::microseconds{reading_us}).count();
    const date::local_seconds reading{std::chrono::seconds{second}};
    for (const char* format : {"%F", "%FT%T", "%T", "%Y%m%d", "%H%M%S", "%Y%m%d/%H%M%S"}) {
      EXPECT_EQ(RecorderClock(second, format), date::format(format, reading)) << format;
    }
    // On a count of milliseconds %T prints three decimals, as the two functions checked below do;
    // rounding down turns 999999 microseconds into .999.
    const auto shown = date::floor<std::chrono::milliseconds>(
        date::local_time<std::chrono::microseconds>{std::chrono::microseconds{reading_us}});
    EXPECT_EQ(LocalTextMs(reading_us), date::format("%FT%T", shown) + "+00:00");
    EXPECT_EQ(UtcTextMs(reading_us), date::format("%FT%T", shown) + "Z");
  }
}

TEST(TimeNotes, WarnOnceForEachClockChangeMet) {
  UseZone("Europe/Berlin");
  EXPECT_TRUE(TimeNotes().empty());
  const int64_t repeated = LibrarySecond(Reading(2021_y / 10 / 31, 2, 30, 0));
  // 03:30 is past the repeated hour and therefore an ordinary reading, which adds no note.
  ReadingInstant((repeated + 3600) * kMicros);
  EXPECT_TRUE(TimeNotes().empty());
  ReadingInstant(repeated * kMicros);
  // 02:31 lies in the same repeated hour as the reading before it, so the count must stay at one.
  ReadingInstant((repeated + 60) * kMicros);
  ASSERT_EQ(TimeNotes().size(), 1U);
  EXPECT_NE(TimeNotes()[0].find("2021-10-31T02:00:00 to 02:59:59 occur twice"), std::string::npos)
      << TimeNotes()[0];
  ReadingInstant(LibrarySecond(Reading(2021_y / 3 / 28, 2, 30, 0)) * kMicros);
  ASSERT_EQ(TimeNotes().size(), 2U);
  EXPECT_NE(TimeNotes()[1].find("do not occur"), std::string::npos) << TimeNotes()[1];
  UseZone("+01:00");
  // The bias of +01:00 is 3600 too, so this is 02:30 on 31 October again, but a fixed offset has
  // no clock changes. The two notes gathered under Berlin are also gone: choosing a zone starts
  // the list afresh.
  ReadingInstant(repeated * kMicros);
  EXPECT_TRUE(TimeNotes().empty());
}

TEST(UseZone, NamesTheZoneAndSetsTheProcessZone) {
  // Offsets are named in one form, sign, two-digit hours, colon and minutes, however briefly they
  // were given: -03 becomes -03:00.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"+05:30", "+05:30"},
      {"+0530", "+05:30"},
      {"-03", "-03:00"},
      {"+14:00", "+14:00"},
      {"UTC", "UTC"},
  };
  for (const auto& [given, named] : rows) {
    UseZone(given);
    EXPECT_EQ(ZoneName(), named);
  }
  // The computer's zone, also when TZ names a file of the zone database.
  for (const char* tz :
       {"America/Bogota", ":America/Bogota", "/usr/share/zoneinfo/America/Bogota"}) {
    // The last argument lets setenv replace a value already present; with 0 an earlier TZ would
    // stay and the spelling under test would not be tried.
    setenv("TZ", tz, 1);
    UseZone("");
    EXPECT_EQ(ZoneName(), "America/Bogota") << tz;
  }
  // A POSIX rule string gives offsets and change dates but no name from the zone database, so it
  // is refused.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  EXPECT_THROW(UseZone(""), std::invalid_argument);
  // The library's bias follows the process zone: its offset on 1 January 2000.
  UseZone("+05:30");
  // 5.5 hours are 19800 s. Sydney's value below is 11 hours, not 10, because 1 January falls in
  // its summer time, and a zone west of Greenwich has a negative bias.
  EXPECT_EQ(StoreClockBias(), 19800);
  UseZone("Australia/Sydney");
  EXPECT_EQ(StoreClockBias(), 39600);
  UseZone("America/Bogota");
  EXPECT_EQ(StoreClockBias(), -18000);
}

// +15:00 and -14:01 exceed the limit of 14 hours, which is itself allowed; +05:3x and +5:30:00
// break the form of an offset.
TEST(UseZone, RefusesWhatIsNoZone) {
  for (const char* zone : {"Mars/Olympus", "+15:00", "+05:3x", "-14:01", "+5:30:00"}) {
    EXPECT_THROW(UseZone(zone), std::invalid_argument) << zone;
  }
}

// The value is rounded to tenths before it is split, so 59.96 carries over to 0:01:00. Hours do
// not wrap at a day: 4294967.295 s round to 4294967.3, which is 1193 h, 2 min and 47.3 s.
TEST(Duration, ShowsTenthsOnlyWhenThereAreSome) {
  const std::vector<std::pair<double, const char*>> rows = {
      {0, "0:00:00"},         {20, "0:00:20"},    {20.5, "0:00:20.5"},          {3723, "1:02:03"},
      {89999.96, "25:00:00"}, {59.96, "0:01:00"}, {4294967.295, "1193:02:47.3"}};
  for (const auto& [seconds, text] : rows) {
    EXPECT_EQ(Duration(seconds), text) << seconds;
  }
}

}  // namespace
}  // namespace quodex::cli
