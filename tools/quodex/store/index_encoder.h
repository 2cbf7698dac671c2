// An index file written anew, for the store salvage rebuilds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quodex::cli::inline store {

struct IndexEntry {
  std::string file;  // data file name on the card
  int32_t file_no = 0;
  uint8_t channel = 0;
  uint32_t start_time = 0;  // store second counts
  uint32_t end_time = 0;
};

// The index file's bytes for these entries, in their order.
std::vector<uint8_t> EncodeIndex(const std::vector<IndexEntry>& entries);

}  // namespace quodex::cli::inline store
