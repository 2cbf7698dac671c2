// What a host does to play a store through the exports, shared by the native
// benchmarks and the Windows bench host: list every fragment of a loaded
// store, then open each, read it frame by frame to the end and close it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quodex.h"

namespace quodex::bench {

struct VirtualFile {
  std::string path;
  int32_t channel = 0;
};

struct PlaybackTotals {
  uint64_t frames = 0;
  uint64_t bytes = 0;     // delivered frame data
  uint64_t checksum = 0;  // each frame's last byte, so that every frame is touched
};

namespace detail {

struct Listing {
  std::vector<std::string> days;
  std::vector<VirtualFile> files;
};

inline void QUODEX_CALL OnDay(const DayRecord* record, uintptr_t user) {
  reinterpret_cast<Listing*>(user)->days.emplace_back(record->path);
}

inline void QUODEX_CALL OnFile(const FileRecord* record, uintptr_t user) {
  if (record->count > 0) {
    reinterpret_cast<Listing*>(user)->files.push_back({record->paths[0], record->channels[0]});
  }
}

}  // namespace detail

// The fragments of the loaded store on the given channel, in catalogue order.
inline std::vector<VirtualFile> ListFragments(const std::string& root, int32_t channel) {
  detail::Listing listing;
  // Virtual paths always use backslashes, whatever the system's separator.
  const std::string prefix = root + "\\";
  QUODEX_SearchDay(prefix.c_str(), reinterpret_cast<uintptr_t>(&listing), detail::OnDay);
  for (const std::string& day : listing.days) {
    QUODEX_SearchFile(day.c_str(), reinterpret_cast<uintptr_t>(&listing), detail::OnFile);
  }
  std::vector<VirtualFile> on_channel;
  for (const VirtualFile& file : listing.files) {
    if (file.channel == channel) {
      on_channel.push_back(file);
    }
  }
  return on_channel;
}

inline bool PlayFragment(const VirtualFile& file, PlaybackTotals* totals) {
  ReaderHandle handle = 0;
  if (QUODEX_FEOpenFile(file.path.c_str(), file.channel, 0, 0, 0, &handle) != QUODEX_OK) {
    return false;
  }
  FrameInfo info{};
  while (QUODEX_FEReadFrame(handle, &info, 0) == QUODEX_OK) {
    const int32_t size = info.dataSize;
    ++totals->frames;
    totals->bytes += static_cast<uint64_t>(size);
    if (size > 0) {
      totals->checksum += info.data[size - 1];
    }
  }
  QUODEX_FECloseFile(handle);
  return true;
}

inline bool PlayAll(const std::vector<VirtualFile>& files, PlaybackTotals* totals) {
  for (const VirtualFile& file : files) {
    if (!PlayFragment(file, totals)) {
      return false;
    }
  }
  return true;
}

}  // namespace quodex::bench
