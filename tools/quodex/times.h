// Times as users read and type them. The store keeps the recorder's wall
// clock with no zone; the library hands it out shifted by a fixed bias (the
// zone's offset on 1 January 2000). Here the library's times become the
// recorder's wall-clock readings again, and true UTC instants are derived from
// those readings in the chosen zone, daylight-saving rules included.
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

// "2021-01-25T08:00:00+01:00": the recorder's reading of a second on the
// library's clock, with the zone's offset at that reading.
std::string LocalIso(int64_t seconds);
// The same with milliseconds, for a library time stamp.
std::string LocalIsoUs(uint64_t pts);
// The recorder's reading of a second on the library's clock, formatted with
// a date format ("%Y%m%d", "%H%M%S"); zone-independent.
std::string RecorderClock(int64_t seconds, const char* format);
// "1:02:03" or "0:00:20.5".
std::string Duration(double seconds);

// The UTC instant, in microseconds since 1970, of a library time stamp.
int64_t UtcUs(uint64_t pts);
// "2021-01-25T07:00:00.000Z" for a library time stamp.
std::string UtcIsoUs(uint64_t pts);

// Whether a library time stamp lies in the hour that the zone repeats when
// daylight-saving time ends; such readings are taken as the earlier pass.
bool InRepeatedHour(uint64_t pts);
// Warnings about readings the zone repeats or skips, one per clock change
// met so far, in the order met.
std::vector<std::string> TimeNotes();

// A time typed by the user, ISO 8601 with or without seconds and fraction:
// without an offset a reading of the recorder's clock, with one ("Z",
// "+01:00", "+0100") an instant; a bare day is its midnight reading. Gives microseconds on the
// library's clock, as frame time stamps are. Throws std::invalid_argument naming the text and the
// accepted forms, or saying that the reading is skipped or repeated.
int64_t ParseIso(const std::string& text);

}  // namespace quodex::cli
