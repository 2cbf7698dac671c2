// Completing a FileRecord from its recordings opens readers, so it is
// defined beside them; it belongs to the name-form scan, which no export
// reaches (hosts reach it through the internal interface only).
#include <memory>

#include "catalogue/rec_search.h"
#include "quodex.h"
#include "reader/rec_file.h"

namespace quodex {

namespace {

constexpr int32_t kMaxFileRecordPaths = 16;

}  // namespace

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

}  // namespace quodex
