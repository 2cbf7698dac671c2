// The store's index, data files and fragment tables, read directly with the
// library's decoders (read-only), for what the exports cannot tell: which
// data file holds a fragment, and what is damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/store_formats.h"

namespace quodex::cli {

struct DataFileLayout {
  IndexRecord index;
  std::string path;
  bool exists = false;
  uint64_t size = 0;
  bool has_trailer = false;  // at least the 1 MiB trailer region
  uint16_t declared_fragments = 0;
  std::vector<FragmentRecord> fragments;  // the records wholly in the trailer region
};

struct StoreLayout {
  bool index_readable = false;
  uint64_t index_size = 0;
  std::vector<DataFileLayout> files;  // one per used index record
};

StoreLayout ReadStoreLayout(const std::string& root);

// At most size bytes from offset; fewer at the end of the file.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t size);

// The data file that holds a channel's fragment starting at a reduced second.
const DataFileLayout* FileOfFragment(const StoreLayout& layout, int channel, int64_t start_second);

}  // namespace quodex::cli
