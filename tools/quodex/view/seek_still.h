// What a paused seek's segment holds: the frames from the key frame to the
// picture shown, without those before it that no other picture refers to.
// The browser decodes every picture from the key frame before it shows one,
// and the left-out ones it would decode only to throw away.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/fmp4_writer.h"

namespace quodex::cli::view {

// The browser may round a time it is sent to by a microsecond or so: a
// picture that ends or starts this close to the time shown stays in.
inline constexpr uint64_t kShownSlackUs = 1000;

// A picture that no other refers to: its slices' nal_ref_idc is 0 (all
// slices of a picture share it, so the first one tells).
bool Unreferenced(std::span<const uint8_t> access_unit);

// A key-frame interval's frames (the key frame first) cut to a still of the
// picture shown at `shown`: up to that picture, and before it only the
// pictures others refer to. The picture before each left out stays on for
// its time.
std::vector<cli::MediaFrame> StillFrames(std::vector<cli::MediaFrame> group, uint64_t shown);

}  // namespace quodex::cli::view
