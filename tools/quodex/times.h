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

// Microseconds since 1970 UTC; throws std::invalid_argument naming the text.
int64_t ParseIso(const std::string& text);

}  // namespace quodex::cli
