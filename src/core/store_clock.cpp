#include "core/store_clock.h"

#include <atomic>

#include "core/store_clock_bias.h"
#include "platform/platform.h"

namespace quodex {

namespace {
// Set by one thread while another's readers convert times with it.
std::atomic<int32_t> store_clock_bias{0};
}  // namespace

int32_t StoreClockBias() {
  return store_clock_bias.load(std::memory_order_relaxed);
}

void ComputeStoreClockBias() {
  platform::CalendarTime midnight;
  midnight.year = kStoreClockReferenceYear - 1900;
  midnight.month = 0;
  midnight.day = 1;
  midnight.isdst = 0;  // given as standard time; mktime shifts it where DST is in effect
  int64_t local_seconds = 0;
  int64_t utc_seconds = 0;
  if (!platform::MakeLocalTime(&midnight, &local_seconds) ||
      !platform::MakeUtcTime(midnight, &utc_seconds)) {
    return;
  }
  store_clock_bias.store(StoreClockBiasOf(utc_seconds, local_seconds), std::memory_order_relaxed);
}

SystemTimeRecord SecondsToSystemTime(int64_t seconds) {
  SystemTimeRecord record{};
  platform::CalendarTime local;
  if (!platform::LocalTime(seconds, &local)) {
    return record;
  }
  record.year = static_cast<uint16_t>(local.year + 1900);
  record.month = static_cast<uint16_t>(local.month + 1);
  record.dayOfWeek = static_cast<uint16_t>(local.weekday);
  record.day = static_cast<uint16_t>(local.day);
  record.hour = static_cast<uint16_t>(local.hour);
  record.minute = static_cast<uint16_t>(local.minute);
  record.second = static_cast<uint16_t>(local.second);
  record.milliseconds = 0;
  return record;
}

// All 64 bits of the seconds are kept, so the value stays right after 2038.
int64_t GetCurrentMicroseconds() {
  int64_t seconds = 0;
  int milliseconds = 0;
  platform::CurrentTime(&seconds, &milliseconds);
  return seconds * 1000000 + static_cast<int64_t>(milliseconds) * 1000;
}

}  // namespace quodex
