// Between the layer's CalendarTime and the C runtime's struct tm, for both
// implementations of the platform layer.
#pragma once

#include <ctime>

#include "platform/platform.h"

namespace quodex::platform {

inline void ToTm(const CalendarTime& in, std::tm* out) {
  *out = {};
  out->tm_year = in.year;
  out->tm_mon = in.month;
  out->tm_mday = in.day;
  out->tm_hour = in.hour;
  out->tm_min = in.minute;
  out->tm_sec = in.second;
  out->tm_wday = in.weekday;
  out->tm_yday = in.yearday;
  out->tm_isdst = in.isdst;
}

inline void FromTm(const std::tm& in, CalendarTime* out) {
  out->year = in.tm_year;
  out->month = in.tm_mon;
  out->day = in.tm_mday;
  out->hour = in.tm_hour;
  out->minute = in.tm_min;
  out->second = in.tm_sec;
  out->weekday = in.tm_wday;
  out->yearday = in.tm_yday;
  out->isdst = in.tm_isdst;
}

}  // namespace quodex::platform
