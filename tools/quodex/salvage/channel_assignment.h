// Which channel each data file belongs to. The channel lives only in the
// index, so it comes from an intact index record, else from the user, else
// from grouping files whose video has the same H.264 parameter sets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/card_scan.h"

namespace quodex::cli::salvage {

enum class ChannelSource { kIndex, kOption, kInferred };

const char* ChannelSourceName(ChannelSource source);

struct Placement {
  const ScannedFile* file = nullptr;
  int channel = 0;
  ChannelSource source = ChannelSource::kIndex;
  std::string why;  // for inferred channels
};

struct Unplaced {
  std::string file;
  int fragment = -1;  // in the fragment table, or -1 for the whole file
  std::string reason;
};

struct Assignment {
  std::vector<Placement> placements;  // ascending file numbers
  std::vector<Unplaced> unplaced;
  std::vector<std::string> warnings;
};

// channel_of: data file name to channel, from the command line; names that
// are not on the card are refused (throws).
Assignment AssignChannels(const CardScan& scan, const std::map<std::string, int>& channel_of);

}  // namespace quodex::cli::salvage
