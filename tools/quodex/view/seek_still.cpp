/*
 * Cuts a key-frame interval down to what decoding one picture needs: StillFrames finds where to
 * stop and asks Unreferenced which earlier pictures can go.
 */
#include "view/seek_still.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "h264.h"

namespace quodex::cli::view {

bool Unreferenced(std::span<const uint8_t> access_unit) {
  for (const h264::NalUnit& unit : h264::NalUnits(access_unit)) {
    if (unit.type >= 1 && unit.type <= h264::kIdrSlice && unit.payload < access_unit.size()) {
      return (access_unit[unit.payload] & 0x60) == 0;
    }
  }
  // Without a slice to read, the picture counts as referenced and so is kept.
  return false;
}

std::vector<cli::MediaFrame> StillFrames(std::vector<cli::MediaFrame> group, uint64_t shown) {
  const auto video = [&group](size_t i) {
    return group[i].kind() == cli::MediaFrame::Kind::kVideo;
  };
  // A picture is left out once the next one also starts before the time
  // shown; the frames past the picture shown go.
  std::vector<bool> out(group.size(), false);
  std::optional<size_t> before;
  size_t end = group.size();
  for (size_t i = 0; i < group.size(); ++i) {
    if (!video(i)) {
      continue;
    }
    if (group[i].pts() > shown + kShownSlackUs) {
      end = i;
      break;
    }
    // With pictures every 40000 from 0 and shown at 100000, the one at 80000 drops an unreferenced
    // one at 40000, and the one at 120000 ends the loop.
    if (group[i].pts() + kShownSlackUs <= shown && before) {
      out[*before] = !group[*before].key() && Unreferenced(group[*before].data());
    }
    before = i;
  }
  std::vector<cli::MediaFrame> kept;
  kept.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    if (!out[i]) {
      kept.push_back(std::move(group[i]));
    }
  }
  return kept;
}

}  // namespace quodex::cli::view
