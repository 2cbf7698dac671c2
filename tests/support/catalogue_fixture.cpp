/*
 * Builds store layouts into a memory file system, converts times between wall-clock, reduced and
 * stored form, and gives a test its own diagnostic log. LocalSeconds yields a reduced count, and
 * StoredSeconds adds the store clock's bias to such a count.
 */
#include "support/catalogue_fixture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/store_clock.h"
#include "platform/platform.h"

namespace quodex::testing {

void AddStore(MemoryFileSystem& file_system, const std::string& root,
              const storebuilder::StoreSpec& layout) {
  for (auto& [name, bytes] : storebuilder::BuildStore(layout)) {
    file_system.AddFile(platform::JoinPath(root, name), std::move(bytes));
  }
}

uint32_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  platform::CalendarTime time;
  // Years count from 1900 and months from 0, so January 2021 goes in as year 121, month 0.
  time.year = year - 1900;
  time.month = month - 1;
  time.day = day;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.isdst = -1;
  int64_t seconds = 0;
  EXPECT_TRUE(platform::MakeLocalTime(&time, &seconds));
  return static_cast<uint32_t>(seconds);
}

uint32_t StoredSeconds(uint32_t reduced) {
  return reduced + static_cast<uint32_t>(StoreClockBias());
}

std::string Format(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

ScopedLogFolder::ScopedLogFolder() {
#ifndef _WIN32
  folder_ = std::make_unique<TempFolder>();
  // Copied before setenv replaces the value; the flag tells a variable set to empty from one not
  // set.
  if (const char* previous = std::getenv("TMPDIR")) {
    previous_ = previous;
    had_previous_ = true;
  }
  setenv("TMPDIR", folder_->path().string().c_str(), 1);
#endif
}

ScopedLogFolder::~ScopedLogFolder() {
#ifndef _WIN32
  // Runs before folder_ is destroyed, so TMPDIR stops naming the folder before it is removed.
  if (had_previous_) {
    setenv("TMPDIR", previous_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
#endif
}

std::string ScopedLogFolder::ReadLog() {
  return TempFolder::ReadFile(platform::DiagnosticLogPath());
}

}  // namespace quodex::testing
