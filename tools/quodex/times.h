// Times as users read and type them: ISO 8601, local unless an offset is
// given, printed with the local UTC offset.
#pragma once

#include <cstdint>
#include <string>

namespace quodex::cli {

// "2021-01-25T08:00:00+01:00" for a second count on the UTC clock.
std::string LocalIso(int64_t seconds);
// The same with milliseconds, for a microsecond time stamp.
std::string LocalIsoUs(uint64_t pts);
// "1:02:03" or "0:00:20.5".
std::string Duration(double seconds);

// The zone assumed for the recorder's clock, as the user named it.
std::string ZoneName();
// The UTC instant, in microseconds since 1970, of a library time stamp.
int64_t UtcUs(uint64_t pts);
// "2021-01-25T07:00:00.000Z" for a library time stamp.
std::string UtcIsoUs(uint64_t pts);

// Microseconds since 1970 UTC; throws std::invalid_argument naming the text.
int64_t ParseIso(const std::string& text);

}  // namespace quodex::cli
