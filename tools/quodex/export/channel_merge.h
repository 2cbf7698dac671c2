// Several channels read at once for one file: their frames handed on in
// the order of their times on the output's timeline, so that the container
// is written in order without holding a channel back in memory.
#pragma once

#include <vector>

#include "export/export_plan.h"
#include "progress.h"
#include "store/frame_pump.h"

namespace quodex::cli {

struct MergedChannel {
  const ChannelExport* channel = nullptr;
  FrameSink* sink = nullptr;
  Progress* progress = nullptr;
};

// Each channel's frame pump runs on a thread of its own, but only one runs
// at any time (the library takes one call at a time): the one whose next
// frame comes first. Gives each channel's counts; rethrows the first error.
std::vector<PumpCounts> PumpMerged(const std::vector<MergedChannel>& channels);

}  // namespace quodex::cli
