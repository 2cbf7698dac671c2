// What every fuzz target shares: a catalogue of its own for each input,
// trace lines formatted and dropped, and the store's files in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "quodex.h"
#include "support/memory_file_system.h"

namespace quodex::fuzz {

// While it lives, GetSearchService answers with service; with traces, every
// trace line is formatted (as for a listening debugger) and dropped.
class ScopedService {
 public:
  explicit ScopedService(CFileSearchZKR& service, bool traces = true);
  ~ScopedService();
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
};

// The virtual files of every day of the loaded catalogue, with their
// channels, as a host collects them through the search exports.
struct VirtualFile {
  std::string path;
  int32_t channel;
};
std::vector<VirtualFile> BrowseAll(const char* root);

// Opens the file through the exports and reads it to the end, back from the
// start, and from a key frame; a bounded number of frames in all.
void PlayThrough(const VirtualFile& file);

}  // namespace quodex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
