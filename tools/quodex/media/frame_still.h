// One picture of a channel as a still: the H.264 decoded from a key frame up
// to the frame shown at a time, at its full size, turned into RGB by
// libavfilter (as the ffmpeg program converts it) and encoded as PNG by
// libavcodec.
#pragma once

#include <cstdint>
#include <vector>

#include "store/library_session.h"

namespace quodex::cli::inline media {

struct FrameStill {
  uint64_t pts = 0;  // the library's time stamp of the frame shown
  int width = 0;
  int height = 0;
  std::vector<uint8_t> png;
};

// The last video frame whose time stamp is at most pts, decoded from the key
// frame at key_pts (the one at or before it). Throws std::runtime_error when
// that frame cannot be read or decoded: an earlier picture is never given in
// its place.
FrameStill DecodeStill(FragmentReader& reader, uint64_t key_pts, uint64_t pts);

}  // namespace quodex::cli::inline media
