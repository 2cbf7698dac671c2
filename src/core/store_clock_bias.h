// The store clock bias as a pure function of the zone's reading of one
// instant, so that the library and the tool's integrity check agree on it
// without the tool linking the platform layer.
#pragma once

#include <cstdint>

namespace quodex {

// The reference instant: local midnight starting 1 January of this year,
// given as standard time (the zone's mktime applies daylight-saving time
// where it is in effect on that date).
inline constexpr int kStoreClockReferenceYear = 2000;

// as_utc_seconds and as_local_seconds: the reference's calendar fields read
// as UTC and as local time. The difference is taken in 32-bit wrap-around
// arithmetic, as the recorder's readers take it.
inline int32_t StoreClockBiasOf(int64_t as_utc_seconds, int64_t as_local_seconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(as_utc_seconds) -
                              static_cast<uint32_t>(as_local_seconds));
}

}  // namespace quodex
