/*
 * Answers day, file and fragment searches from a catalogue held in memory. CheckFolder has to load
 * it first: until then the searches succeed without a callback and FindFragment returns nullptr.
 * SearchDay hands out day folder paths, and SearchFile reads the date back from such a path to
 * report that day's fragments. Only loading takes the lock; the searches rely on the loaded test
 * instead.
 */
#include "catalogue/file_search_zkr.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "core/result_codes.h"
#include "core/store_clock.h"
#include "core/trace.h"
#include "platform/platform.h"

namespace quodex {

namespace {

constexpr size_t kRecordingNameLength = 43;
constexpr size_t kRecordingNameDashes[] = {8, 15, 22, 29};
constexpr size_t kDayPathSize = 256;

// The length test comes first: it keeps these indexes, and those of the name parsers, inside the
// text. Characters other than the dashes are not checked.
bool IsRecordingName(const char* name) {
  if (std::strlen(name) != kRecordingNameLength) {
    return false;
  }
  for (const size_t dash : kRecordingNameDashes) {
    if (name[dash] != '-') {
      return false;
    }
  }
  return true;
}

// A backslash counts on every platform because SearchDay writes one into its paths.
bool IsFolderSeparator(char c) {
  return c == '\\' || c == platform::PathSeparator();
}

// The date in the last component of a day folder path; false when it does
// not begin with three nonzero numbers.
bool ReadDayOfPath(const char* day_path, int* year, int* month, int* day) {
  char copy[kDayPathSize];
  const size_t length = FormatText(copy, sizeof copy, "%s", day_path);
  // One trailing separator is dropped, so that "C:\rec\20240305\" yields "20240305" and not an
  // empty last component.
  if (length > 0 && (copy[length - 1] == '/' || copy[length - 1] == '\\')) {
    copy[length - 1] = '\0';
  }
  const char* separator = nullptr;
  for (const char* c = copy; *c != '\0'; ++c) {
    if (IsFolderSeparator(*c)) {
      separator = c;
    }
  }
  if (separator == nullptr) {
    return false;
  }
  ReadDayDigits(separator + 1, year, month, day);
  // Fields that did not convert keep the caller's 0, so this also rejects a date cut short.
  return *year != 0 && *month != 0 && *day != 0;
}

void ReportFragment(const char* day_path, const Fragment& fragment, uintptr_t user,
                    FileCallback callback) {
  FileRecord record{};
  const FragmentRecord& times = fragment.record;
  record.startTime = SecondsToSystemTime(times.start_time);
  record.durationMs = (times.end_time - times.start_time) * 1000u;
  record.nameFlag = 0;
  record.channels[0] = fragment.chan;
  // Channels that start in the same second share this path; channels[0] tells them apart.
  FormatText(record.paths[0], sizeof record.paths[0], "%s%d.dat", day_path,
             static_cast<int32_t>(times.start_time));
  record.count = 1;
  // The record lives on this stack frame, so the callback must copy what it keeps.
  callback(&record, user);
}

}  // namespace

CFileSearchZKR::~CFileSearchZKR() = default;

// The catalogue's load and its log lines happen under the lock; every later
// call finds the catalogue loaded and reads nothing.
int32_t CFileSearchZKR::CheckFolder(const char* folder, int32_t host1, int32_t host2, int32_t host3,
                                    int32_t host4, int32_t host5, int32_t flag) {
  const std::lock_guard<std::mutex> hold(load_lock_);
  return CRecSearch::CheckFolder(folder, host1, host2, host3, host4, host5, flag);
}

const char* CFileSearchZKR::CheckFileName(const char* path) {
  // A backslash is looked for only when the path has no '/'. A bare name without a folder gives
  // nullptr; otherwise the result points into path.
  const char* separator = std::strrchr(path, '/');
  if (separator == nullptr) {
    separator = std::strrchr(path, '\\');
  }
  if (separator == nullptr || !IsRecordingName(separator + 1)) {
    return nullptr;
  }
  return separator + 1;
}

int32_t CFileSearchZKR::SearchDay(const char* prefix, uintptr_t user, DayCallback callback) const {
  if (!catalogue().loaded()) {
    return kSuccess;
  }
  for (const DayGroup& group : catalogue().days()) {
    DayRecord record{};
    record.year = group.year;
    record.month = group.month;
    record.day = group.day;
    // No separator is put after prefix, but one ends the path, so SearchFile can append file names
    // to it directly.
    FormatText(record.path, sizeof record.path, "%s%04d%02d%02d\\", prefix, group.year, group.month,
               group.day);
    callback(&record, user);
  }
  return kSuccess;
}

int32_t CFileSearchZKR::SearchFile(const char* day_path, uintptr_t user,
                                   FileCallback callback) const {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!catalogue().loaded() || *day_path == '\0' || !ReadDayOfPath(day_path, &year, &month, &day)) {
    return kSuccess;
  }
  // A date may own several groups: after one at position 0, the next search starts from position
  // 1.
  for (const DayGroup* group = catalogue().FindDay(year, month, day); group != nullptr;
       group = catalogue().FindDay(year, month, day, group)) {
    for (const Fragment* fragment : group->fragments) {
      ReportFragment(day_path, *fragment, user, callback);
    }
  }
  return kSuccess;
}

int32_t CFileSearchZKR::SearchEvent(const char*, int32_t, int32_t) const {
  return kSuccess;
}

const Fragment* CFileSearchZKR::FindFragment(const char* day_text, int32_t channel,
                                             int32_t start_second) const {
  if (!catalogue().loaded()) {
    return nullptr;
  }
  return catalogue().FindFragment(day_text, channel, start_second);
}

namespace {
CFileSearchZKR* replacement_service = nullptr;
}

CFileSearchZKR& GetSearchService() {
  if (replacement_service != nullptr) {
    return *replacement_service;
  }
  // Made once even when a host's first calls race: the others wait for it
  // (and the next call makes it again if making it threw). Never destroyed:
  // readers and later calls rely on it to the process's end.
  static CFileSearchZKR* const service = new CFileSearchZKR();
  return *service;
}

// The pointer has no lock: switch while no other thread asks for the service, and switch back
// before destroying the replacement.
void ReplaceSearchServiceForTesting(CFileSearchZKR* service) {
  replacement_service = service;
}

}  // namespace quodex
