// The new store salvage writes: the placed data files, copied or hard-linked
// from the card, and an index naming them. It is built under a temporary
// name beside its final one and renamed only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "progress.h"
#include "store/index_encoder.h"

namespace quodex::cli::salvage {

// Refuses (throws) a rescued path that exists and is not an empty folder,
// that lies inside the card, or whose folder does not exist.
void CheckRescuedPath(const std::string& rescued, const std::string& card);

struct WriteOptions {
  bool link = false;  // hard links to the card's files instead of copies
  // By data file name: a trailer region appended to the file's copy, which
  // lists what its own trailer did not (such a file is copied, never linked).
  std::map<std::string, std::vector<uint8_t>> trailers;
};

void WriteRescuedStore(const std::string& card, const std::string& rescued,
                       const std::vector<IndexEntry>& entries, const WriteOptions& options,
                       Progress& progress);

}  // namespace quodex::cli::salvage
