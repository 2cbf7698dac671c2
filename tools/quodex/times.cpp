#include "times.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace quodex::cli {

namespace {

std::string OffsetText(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char text[40];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, magnitude / 3600, magnitude / 60 % 60);
  return text;
}

// Formatted in one buffer: GCC 12 at -O3 warns wrongly about string
// concatenation here (-Wrestrict).
std::string FormatLocal(int64_t seconds, int millis, bool with_millis) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char fraction[8] = "";
  if (with_millis) {
    std::snprintf(fraction, sizeof fraction, ".%03d", millis);
  }
  char text[128];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s%s", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                fraction, OffsetText(local.tm_gmtoff).c_str());
  return text;
}

struct ParsedFields {
  std::tm tm{};
  int64_t micros = 0;
  bool has_offset = false;
  long offset = 0;
};

// Fraction and zone after the seconds: ".123", "Z", "+01:00", "-0500".
bool ParseTail(const char* tail, ParsedFields* fields) {
  if (*tail == '.' || *tail == ',') {
    int64_t scale = 100000;
    for (++tail; *tail >= '0' && *tail <= '9'; ++tail, scale /= 10) {
      fields->micros += (*tail - '0') * scale;
    }
  }
  if (*tail == '\0') {
    return true;
  }
  fields->has_offset = true;
  if (*tail == 'Z' && tail[1] == '\0') {
    return true;
  }
  int hours = 0;
  int minutes = 0;
  char sign = 0;
  if (std::sscanf(tail, "%c%2d:%2d", &sign, &hours, &minutes) < 2 &&
      std::sscanf(tail, "%c%2d%2d", &sign, &hours, &minutes) < 2) {
    return false;
  }
  if (sign != '+' && sign != '-') {
    return false;
  }
  fields->offset = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  return true;
}

}  // namespace

std::string LocalIso(int64_t seconds) {
  return FormatLocal(seconds, 0, false);
}

std::string LocalIsoUs(uint64_t pts) {
  return FormatLocal(static_cast<int64_t>(pts / 1000000), static_cast<int>(pts / 1000 % 1000),
                     true);
}

std::string ZoneName() {
  const char* zone = std::getenv("TZ");
  return zone != nullptr && *zone != '\0' ? zone : "localtime";
}

int64_t UtcUs(uint64_t pts) {
  return static_cast<int64_t>(pts);
}

std::string UtcIsoUs(uint64_t pts) {
  const int64_t utc = UtcUs(pts);
  const std::time_t seconds = static_cast<std::time_t>(utc / 1000000);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<int>(utc / 1000 % 1000));
  return text;
}

std::string Duration(double seconds) {
  const long whole = static_cast<long>(seconds);
  const int tenths = static_cast<int>((seconds - static_cast<double>(whole)) * 10.0 + 0.5);
  char fraction[4] = "";
  if (tenths > 0 && tenths < 10) {
    std::snprintf(fraction, sizeof fraction, ".%d", tenths);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld%s", whole / 3600, whole / 60 % 60, whole % 60,
                fraction);
  return text;
}

int64_t ParseIso(const std::string& text) {
  ParsedFields fields;
  int consumed = 0;
  std::tm& tm = fields.tm;
  const int read =
      std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed);
  if (read != 6 || !ParseTail(text.c_str() + consumed, &fields)) {
    throw std::invalid_argument("'" + text +
                                "' is not an ISO 8601 time such as 2021-01-25T08:00:00 or "
                                "2021-01-25T08:00:00+01:00");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t seconds = 0;
  if (fields.has_offset) {
    seconds = static_cast<int64_t>(timegm(&tm)) - fields.offset;
  } else {
    tm.tm_isdst = -1;
    seconds = static_cast<int64_t>(std::mktime(&tm));
  }
  return seconds * 1000000 + fields.micros;
}

}  // namespace quodex::cli
