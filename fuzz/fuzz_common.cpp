#include "fuzz_common.h"

#include "platform/platform.h"

namespace quodex::fuzz {

namespace {

// Enough for every frame of a fragment that fits in a fuzz input.
constexpr int kMaxFramesPerPass = 4096;
// After a seek, a few frames show where it went; reading on repeats the
// first pass.
constexpr int kFramesAfterSeek = 3;

void DropLine(const char*, void*) {}

void QUODEX_CALL CollectDay(const DayRecord* record, uintptr_t user) {
  reinterpret_cast<std::vector<std::string>*>(user)->push_back(record->path);
}

void QUODEX_CALL CollectFile(const FileRecord* record, uintptr_t user) {
  reinterpret_cast<std::vector<VirtualFile>*>(user)->push_back(
      {record->paths[0], record->channels[0]});
}

// Returns the pts of the last frame delivered, or 0.
uint64_t ReadPass(ReaderHandle handle, int frames) {
  uint64_t last = 0;
  for (int i = 0; i < frames; ++i) {
    alignas(8) FrameInfo info{};
    if (QUODEX_FEReadFrame(handle, &info, 0) != 0) {
      break;
    }
    // Touch every delivered byte, so that a pointer or size that is off shows.
    volatile uint8_t sum = 0;
    for (int32_t b = 0; b < info.dataSize; ++b) {
      sum = static_cast<uint8_t>(sum + info.data[b]);
    }
    last = info.pts;
  }
  return last;
}

}  // namespace

ScopedService::ScopedService(CFileSearchZKR& service, bool traces) {
  platform::SetDebugListener(traces ? DropLine : nullptr, nullptr);
  ReplaceSearchServiceForTesting(&service);
}

ScopedService::~ScopedService() {
  ReplaceSearchServiceForTesting(nullptr);
  platform::SetDebugListener(nullptr, nullptr);
}

std::vector<VirtualFile> BrowseAll(const char* root) {
  std::vector<std::string> days;
  QUODEX_SearchDay(root, reinterpret_cast<uintptr_t>(&days), CollectDay);
  std::vector<VirtualFile> files;
  for (const std::string& day : days) {
    QUODEX_SearchFile(day.c_str(), reinterpret_cast<uintptr_t>(&files), CollectFile);
  }
  return files;
}

void PlayThrough(const VirtualFile& file) {
  ReaderHandle handle = 0;
  if (QUODEX_FEOpenFile(file.path.c_str(), file.channel, 0, 0, 0, &handle) != 0) {
    return;
  }
  alignas(8) FileInfo info{};
  QUODEX_FEGetFileInfo(handle, &info);
  const uint64_t last = ReadPass(handle, kMaxFramesPerPass);
  QUODEX_FESeekBegin(handle);
  ReadPass(handle, kFramesAfterSeek);
  for (const uint64_t time : {uint64_t{info.startPts}, last, last + 1}) {
    if (QUODEX_FESeekIFrame(handle, time) == 0) {
      ReadPass(handle, kFramesAfterSeek);
    }
  }
  QUODEX_FECloseFile(handle);
}

}  // namespace quodex::fuzz
