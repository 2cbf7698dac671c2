// An index file and a data file's trailer region written anew, for the
// store salvage rebuilds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/frame_scan.h"
#include "format/store_formats.h"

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

// A trailer region (1 MiB) to stand at file offset region_at: the table's
// records as they were (their key-frame indexes stay where they lie), then a
// record for each recovered fragment, whose key-frame index follows the
// table, newest first as the recorder writes it. Throws std::length_error
// when they do not fit the region or its offsets.
std::vector<uint8_t> EncodeTrailer(const std::vector<FragmentRecord>& table,
                                   const std::vector<RecoveredFragment>& recovered,
                                   uint64_t region_at);

}  // namespace quodex::cli::inline store
