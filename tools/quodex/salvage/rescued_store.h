// The new store salvage writes: the placed data files, copied or hard-linked
// from the card, and an index naming them. It is built under a temporary
// name beside its final one and renamed only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "progress.h"

namespace quodex::cli::salvage {

struct IndexEntry {
  std::string file;  // data file name on the card
  int32_t file_no = 0;
  uint8_t channel = 0;
  uint32_t start_time = 0;  // store second counts
  uint32_t end_time = 0;
};

// The index file's bytes for these entries, in their order.
std::vector<uint8_t> EncodeIndex(const std::vector<IndexEntry>& entries);

// Refuses (throws) a rescued path that exists and is not an empty folder,
// that lies inside the card, or whose folder does not exist.
void CheckRescuedPath(const std::string& rescued, const std::string& card);

struct WriteOptions {
  bool link = false;  // hard links to the card's files instead of copies
};

void WriteRescuedStore(const std::string& card, const std::string& rescued,
                       const std::vector<IndexEntry>& entries, const WriteOptions& options,
                       Progress& progress);

}  // namespace quodex::cli::salvage
