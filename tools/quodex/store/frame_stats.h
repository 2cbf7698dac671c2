// Counts and time stamps over the frames of one open fragment.
#pragma once

#include <cstdint>

#include "progress.h"
#include "store/library_session.h"

namespace quodex::cli::inline store {

struct FrameStats {
  uint64_t video = 0;
  uint64_t key_frames = 0;
  uint64_t audio = 0;
  uint64_t gps = 0;
  uint64_t video_bytes = 0;
  uint64_t audio_bytes = 0;
  bool any = false;
  uint64_t first_pts = 0;
  uint64_t last_pts = 0;
  void Add(const StreamFrame& frame);
};

// Reads the fragment from its start to its end.
FrameStats CountFrames(FragmentReader& reader, Progress& progress);

// Stream time of a frame relative to the fragment's first, in seconds.
double SecondsSince(uint64_t pts, uint64_t origin);

}  // namespace quodex::cli::inline store
