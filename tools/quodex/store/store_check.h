// The integrity check: what a damaged card shows, per data file and fragment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "progress.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct Finding {
  std::string file;
  int fragment = -1;  // index in the fragment table, or -1 for the whole file
  std::string problem;
};

struct FileSummary {
  std::string file;
  int channel = 0;
  uint64_t size = 0;
  size_t fragments = 0;
  uint64_t frames = 0;
  uint64_t key_frames = 0;
  size_t problems = 0;
};

struct CheckReport {
  bool unreadable = false;
  std::string unreadable_reason;
  std::vector<FileSummary> files;
  std::vector<Finding> findings;
  int ExitCode() const { return unreadable ? 2 : findings.empty() ? 0 : 1; }
};

CheckReport CheckStore(const StoreLayout& layout, const std::string& root, Progress& progress);

// CheckStore over the whole layout with a bar of its bytes, then whether the
// library itself can load the store (it is unreadable when it cannot).
CheckReport CheckCard(const StoreLayout& layout, const std::string& root, ProgressMode mode);

}  // namespace quodex::cli::inline store
