// The store clock: the recorder counts seconds on its own wall clock; the
// library subtracts one process-wide bias (the host's offset from UTC) to get
// the reduced second counts that it hands out.
#pragma once

#include <cstdint>

#include "quodex.h"

namespace quodex {

// 0 until ComputeStoreClockBias runs.
int32_t StoreClockBias();

// Sets the bias to the zone's offset from UTC at local midnight, 1 January
// 2000, daylight-saving time included where it is in effect on that date.
void ComputeStoreClockBias();

// Local calendar time of a second count; all zero when the runtime cannot
// convert it.
SystemTimeRecord SecondsToSystemTime(int64_t seconds);

// The wall clock in microseconds, a multiple of 1000.
int64_t GetCurrentMicroseconds();

// A store second count minus the bias, in 32-bit wrap-around arithmetic.
inline uint32_t ReduceStoreSeconds(uint32_t store_seconds) {
  return store_seconds - static_cast<uint32_t>(StoreClockBias());
}

}  // namespace quodex
