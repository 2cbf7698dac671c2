// Times as users read and type them. The store keeps the recorder's wall
// clock with no zone; the library hands it out shifted by a fixed bias (the
// zone's offset on 1 January 2000). Here the library's times become the
// recorder's wall-clock readings again. Each fragment's start reading is
// turned into an instant once, in the chosen zone with its daylight-saving
// rules; every later time in the fragment is that instant plus the media
// time elapsed, shown on the offset the start was read with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quodex::cli {

// Chooses the zone the recorder's clock is read in: an IANA name
// ("Europe/Berlin") or a fixed offset ("+05:30", "+0530", "-03"); empty for
// the computer's zone. Sets the process zone as well, so call it before the
// library's first call. Throws std::invalid_argument naming an unknown zone.
void UseZone(const std::string& zone);
// The zone assumed, as an IANA name or an offset such as "+05:30".
std::string ZoneName();

// The bias the library subtracts under the process zone, in seconds.
int32_t StoreClockBias();
// The same computed afresh from the process zone, as the library does at
// its load.
int32_t HostStoreClockBias();

// A moment: microseconds since 1970 UTC, and the offset from UTC its time
// is shown with, so that the recorder's reading is utc_us + offset_s.
struct Instant {
  int64_t utc_us = 0;
  int32_t offset_s = 0;
};

// A reading of the recorder's clock, in microseconds on the library's clock,
// by the zone's rules: a reading the zone repeats is taken as its earlier
// pass, one it skips with the offset before the change, each change met
// noted once.
Instant ReadingInstant(int64_t library_us);

// A fragment as recorded: its start reading and its length, on the
// library's clock.
struct RecordedSpan {
  int64_t start_us = 0;
  int64_t length_us = 0;
};

// The starts of the store's fragments, given in the order of their start
// readings. Each is read once by the zone's rules, unless that puts it
// before a fragment read earlier: the recorder's clock had not yet followed
// the change, and the other offset of that change is taken (noted once per
// change). A reading always names one instant, whichever channel it is on.
// Keeps each fragment's span, so that times in it are shown on its offset.
std::vector<Instant> StartInstants(const std::vector<RecordedSpan>& spans);

// "2021-01-25T08:00:00+01:00": an instant as the recorder's clock shows it,
// on its fragment's offset, elsewhere on the zone's offset at that moment.
std::string LocalText(int64_t utc_us);
// The same with milliseconds.
std::string LocalTextMs(int64_t utc_us);
// "2021-01-25T07:00:00.000Z".
std::string UtcTextMs(int64_t utc_us);

// The recorder's reading of a second on the library's clock, formatted with
// a date format ("%Y%m%d", "%H%M%S"); zone-independent.
std::string RecorderClock(int64_t seconds, const char* format);
// "1:02:03" or "0:00:20.5".
std::string Duration(double seconds);

// Warnings about readings the zone repeats or skips, one per clock change
// met so far, in the order met.
std::vector<std::string> TimeNotes();

// A time typed by the user, ISO 8601 with or without seconds and fraction:
// with an offset ("Z", "+01:00", "+0100") an instant; without one a reading
// of the recorder's clock, read as the fragment recorded at that reading
// reads it, else by the zone's rules; a bare day is its midnight reading.
// Gives microseconds since 1970 UTC. Throws std::invalid_argument naming the
// text and the accepted forms, or saying that the reading is skipped or
// repeated.
int64_t ParseInstant(const std::string& text);

}  // namespace quodex::cli
