#include "catalogue/rec_search.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/result_codes.h"
#include "core/trace.h"
#include "platform/platform.h"
#include "reader/rec_file.h"

namespace quodex {

namespace {

constexpr int32_t kMaxFileRecordPaths = 16;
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

}  // namespace

CRecSearch::~CRecSearch() = default;

int32_t CRecSearch::CheckFolder(const char* folder, int32_t, int32_t, int32_t, int32_t, int32_t,
                                int32_t) {
  return catalogue_.LoadFolder(folder) == kSuccess ? kSuccess : kEFail;
}

void CRecSearch::NameHook(const char*) {}

int32_t CRecSearch::FillFileRecord(FileRecord* record) {
  const int32_t count = record->count;
  // paths holds 16 entries; a larger count would read past it.
  if (count <= 0 || count > kMaxFileRecordPaths) {
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    const char* path = record->paths[i];
    int32_t open_code = 0;
    std::unique_ptr<CRecFile> reader(OpenFile(path, record->channels[0], 0, 0, 0, &open_code));
    if (reader == nullptr) {
      return 0;
    }
    FileInfo info{};
    reader->GetFileInfo(&info);
    if (count >= 2 && i != count - 1 && info.durationMs == 0) {
      reader->Close();
      continue;
    }
    reader->GetIOName(&record->ioNames);
    reader->Close();
    reader.reset();
    if (info.startTime.year != 0) {
      record->startTime = info.startTime;
    } else {
      GetNameTime(path, &record->startTime);
    }
    record->durationMs = info.durationMs;
    record->nameFlag = GetNameFlag(path) != 0 ? 1 : 0;
    return 1;
  }
  return 0;
}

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

}  // namespace quodex
