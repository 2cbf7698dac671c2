// The one layer that touches the operating system. Everything else in the
// library reaches the system through these declarations; the POSIX and the
// Windows implementation live in platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace quodex::platform {

// --- Debugger output -------------------------------------------------------

using DebugListener = void (*)(const char* line, void* context);

// Sends one finished line (with its "\r\n") to the debugger output.
void DebugOutput(const char* line);

// False when a line would go nowhere, so callers can skip formatting it.
bool DebugOutputWanted();

// POSIX: the only destination of debugger lines. Windows: an extra copy of
// every line beside OutputDebugStringA, used by the tests. nullptr removes it.
// Once it returns, the listener it replaced is not called again and, unless
// it was called from that listener, no longer runs.
void SetDebugListener(DebugListener listener, void* context);

// The listener's share of DebugOutput, the same on both systems.
namespace listener_detail {
extern std::atomic<DebugListener> listener;

// Held while a line is delivered, so that lines from several threads reach
// each destination whole and one at a time. Recursive: a listener may call
// back into the library.
std::recursive_mutex& LineLock();
}  // namespace listener_detail

// Inline and without a lock, as every trace line asks.
inline bool HasDebugListener() {
  return listener_detail::listener.load(std::memory_order_relaxed) != nullptr;
}

// Under LineLock only.
void SendToDebugListener(const char* line);

// --- Time ------------------------------------------------------------------

// A broken-down time as the C runtime's struct tm holds it.
struct CalendarTime {
  int year = 0;   // years since 1900
  int month = 0;  // 0 to 11
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
  int yearday = 0;
  int isdst = 0;
};

// localtime on a 64-bit time in the process's time zone.
bool LocalTime(int64_t seconds, CalendarTime* out);
// mktime on 64-bit times; normalises *time in place as mktime does.
bool MakeLocalTime(CalendarTime* time, int64_t* seconds);
// The inverse of gmtime on 64-bit times.
bool MakeUtcTime(const CalendarTime& time, int64_t* seconds);
// The wall clock, to the millisecond.
void CurrentTime(int64_t* seconds, int* milliseconds);

// --- Critical section (created and destroyed, never entered by the library) -

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- Address space ---------------------------------------------------------

// The unit in which reserved address space is made usable and given back.
size_t PageSize();

// Reserves bytes of address space (a multiple of 64 KiB, the Windows
// reservation granularity), none of it usable yet; nullptr when the process
// has no room left. A reservation is never released.
void* ReserveAddressSpace(size_t bytes);

// Makes whole pages of a reservation usable, zero-filled; false when the
// system has no memory for them.
bool CommitPages(void* start, size_t bytes);

// Gives the memory of whole pages back to the system and makes them unusable
// again. The addresses stay reserved: nothing else is placed there.
void DecommitPages(void* start, size_t bytes);

// --- Directory search ------------------------------------------------------

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;
};

class DirectorySearch {
 public:
  virtual ~DirectorySearch() = default;
  // The entries in the order the system yields them; false at the end.
  virtual bool Next(DirectoryEntry* entry) = 0;
  // Ends the search; nonzero on success, like FindClose.
  virtual int Close() = 0;
};

// Starts a search with a pattern such as "/media/card/*" (wildcards in the
// last component). Null with *error set to the system's error number when the
// search cannot start, also when nothing matches.
std::unique_ptr<DirectorySearch> StartDirectorySearch(const std::string& pattern, int* error);

// --- Files -----------------------------------------------------------------

// Copies source to destination. With fail_if_exists an existing destination
// is left alone and the copy fails. Never leaves a half-written destination.
bool CopyFileTo(const std::string& source, const std::string& destination, bool fail_if_exists);

// The store's own separator between a folder and a file name: a backslash on
// Windows, '/' on POSIX.
char PathSeparator();
std::string JoinPath(const std::string& folder, const std::string& name);

// --- Diagnostic log --------------------------------------------------------

class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes the bytes and flushes them at once, as one system write where the
  // system takes them whole.
  virtual void WriteBlock(const char* data, size_t size) = 0;
  void Write(const char* text) { WriteBlock(text, std::strlen(text)); }
};

std::string DiagnosticLogPath();
// Creates or truncates the log. Null when it cannot be created safely: on
// POSIX a symbolic link, a file that is not regular or one owned by another
// user is refused.
std::unique_ptr<LogFile> OpenDiagnosticLog();

}  // namespace quodex::platform
