// The name-form scan: folders of recording files with 43-character names,
// read into ScanRecords, matched by start time, and the fields read from the
// names. No export reaches it; hosts reach it through the internal interface
// only. FillFileRecord, which opens readers, is in reader/file_record.cpp.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "catalogue/rec_search.h"
#include "core/trace.h"
#include "platform/platform.h"

namespace quodex {

namespace {

constexpr int kMatchWindowSeconds = 6;

bool StartedTogether(const SystemTimeRecord& time, const SystemTimeRecord& reference, bool exact) {
  if (exact) {
    return time.hour == reference.hour && time.minute == reference.minute &&
           time.second == reference.second;
  }
  if (time.year != reference.year || time.month != reference.month || time.day != reference.day) {
    return false;
  }
  const int distance = ((time.hour - reference.hour) * 60 + (time.minute - reference.minute)) * 60 +
                       (time.second - reference.second);
  return distance >= -kMatchWindowSeconds && distance <= kMatchWindowSeconds;
}

bool HoldsChannel(const std::vector<ScanRecord>& records, int32_t channel) {
  return std::any_of(records.begin(), records.end(),
                     [channel](const ScanRecord& record) { return record.channel == channel; });
}

// What the name parsers read, counted from the name's first character.
constexpr size_t kNameTimeFields[] = {9, 11, 13, 16, 18, 20};  // yy mm dd hh mm ss
constexpr size_t kNameDigitAt = 32;
constexpr size_t kNameMarkAt = 33;
constexpr size_t kNameChannelAt = 35;
constexpr int kNameYearBase = 2000;

// A name character as a signed number, as the recorder's compiler has it.
int32_t SignedChar(char c) {
  return static_cast<signed char>(c);
}

bool IsScanSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a number as scanning with "%2d" does: white space skipped, then at
// most two characters of sign and digits. Leaves *value as it was when
// nothing converts. The text ends at its terminator at the latest.
void ScanTwoCharacterNumber(const char* text, int* value) {
  while (IsScanSpace(*text)) {
    ++text;
  }
  int width = 2;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
    --width;
  }
  int number = 0;
  int digits = 0;
  for (; digits < width && IsDigit(text[digits]); ++digits) {
    number = number * 10 + (text[digits] - '0');
  }
  if (digits > 0) {
    *value = negative ? -number : number;
  }
}

}  // namespace

int32_t CRecSearch::ScanFolder(const char* prefix, const char* pattern,
                               std::vector<ScanRecord>& records) {
  int error = 0;
  const std::unique_ptr<platform::DirectorySearch> search =
      platform::StartDirectorySearch(pattern, &error);
  if (search == nullptr) {
    return error;
  }
  platform::DirectoryEntry entry;
  while (search->Next(&entry)) {
    if (!entry.is_directory) {
      AddScanned(prefix, entry.name, records);
    }
  }
  return search->Close();
}

void CRecSearch::AddScanned(const char* prefix, const std::string& name,
                            std::vector<ScanRecord>& records) {
  ScanRecord record{};
  // A path that does not fit is skipped: cut short, it could name another file.
  if (std::strlen(prefix) + name.size() >= sizeof record.path) {
    return;
  }
  FormatText(record.path, sizeof record.path, "%s%s", prefix, name.c_str());
  if (CheckFileName(record.path) == nullptr) {
    return;
  }
  NameHook(record.path);
  GetNameTime(record.path, &record.time);
  std::vector<int32_t> channels;
  AddNameChannel(record.path, channels);
  for (const int32_t channel : channels) {
    record.channel = channel;
    records.push_back(record);
  }
}

void CRecSearch::MoveMatching(const ScanRecord& reference, int32_t exact,
                              std::vector<ScanRecord>& source, std::vector<ScanRecord>& target) {
  if (&source == &target) {
    return;  // every match would find its own channel in the target
  }
  // A copy: the reference may be one of the records that move.
  const SystemTimeRecord reference_time = reference.time;
  for (auto record = source.begin(); record != source.end();) {
    if (!StartedTogether(record->time, reference_time, exact != 0) ||
        HoldsChannel(target, record->channel)) {
      ++record;
      continue;
    }
    target.push_back(*record);
    record = source.erase(record);
  }
}

int32_t CFileSearchZKR::AddNameChannel(const char* path, std::vector<int32_t>& channels) {
  const char* name = CheckFileName(path);
  if (name == nullptr) {
    return 0;
  }
  channels.push_back(SignedChar(name[kNameChannelAt]) - '1');
  return 1;
}

int32_t CFileSearchZKR::GetNameFlag(const char* path) {
  const char* name = CheckFileName(path);
  return name != nullptr && name[kNameMarkAt] != '0' && name[kNameMarkAt] != '1' ? 1 : 0;
}

int32_t CFileSearchZKR::GetNameTime(const char* path, SystemTimeRecord* time) {
  const char* name = CheckFileName(path);
  if (name == nullptr) {
    return 0;
  }
  // One number for all six fields: a field that does not convert repeats
  // the one before it.
  int number = 0;
  int fields[std::size(kNameTimeFields)];
  for (size_t i = 0; i < std::size(kNameTimeFields); ++i) {
    ScanTwoCharacterNumber(name + kNameTimeFields[i], &number);
    fields[i] = number;
  }
  time->year = static_cast<uint16_t>(fields[0] + kNameYearBase);
  time->month = static_cast<uint16_t>(fields[1]);
  time->day = static_cast<uint16_t>(fields[2]);
  time->hour = static_cast<uint16_t>(fields[3]);
  time->minute = static_cast<uint16_t>(fields[4]);
  time->second = static_cast<uint16_t>(fields[5]);
  return 1;
}

int32_t CFileSearchZKR::GetNameDigit(const char* path, int32_t* digit) {
  const char* name = CheckFileName(path);
  if (name == nullptr) {
    return 0;
  }
  *digit = SignedChar(name[kNameDigitAt]) - '0';
  return 1;
}

}  // namespace quodex
