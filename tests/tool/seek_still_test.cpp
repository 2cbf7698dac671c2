// A paused seek's still: the frames up to the picture shown, and before it
// only the pictures that others refer to, with a margin for the browser's
// rounding of the time it is sent to; the audio up to the cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "view/seek_still.h"

namespace quodex::cli::view {
namespace {

// Annex B access units: an access unit delimiter, then one slice whose NAL
// header byte is given (0x65 IDR, 0x41 referenced, 0x01 referred to by none).
std::vector<uint8_t> Unit(uint8_t slice_header) {
  return {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, slice_header, 0x88, 0x84, 0x00};
}

struct Planned {
  char kind;  // K key, R referenced, n unreferenced, a audio
  uint64_t pts;
};

// An interval of 40 ms pictures: K R n n R n R, and audio after the third.
const std::vector<Planned> kGroup = {{'K', 0},      {'R', 40000},  {'n', 80000},  {'a', 100000},
                                     {'n', 120000}, {'R', 160000}, {'n', 200000}, {'R', 240000}};

std::string Kept(uint64_t shown) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const Planned& p : kGroup) {
    bytes.push_back(p.kind == 'a' ? std::vector<uint8_t>{1, 2, 3, 4}
                                  : Unit(p.kind == 'K'   ? 0x65
                                         : p.kind == 'R' ? 0x41
                                                         : 0x01));
  }
  std::vector<cli::MediaFrame> group;
  for (size_t i = 0; i < kGroup.size(); ++i) {
    cli::StreamFrame frame;
    frame.pts = kGroup[i].pts;
    frame.kind = kGroup[i].kind == 'a'   ? QUODEX_FRAME_AUDIO
                 : kGroup[i].kind == 'K' ? QUODEX_FRAME_VIDEO_KEY
                                         : QUODEX_FRAME_VIDEO;
    frame.data = bytes[i].data();
    frame.size = bytes[i].size();
    group.emplace_back(frame);
  }
  std::string kept;
  for (const cli::MediaFrame& frame : StillFrames(std::move(group), shown)) {
    if (!kept.empty()) {
      kept += ' ';
    }
    kept += std::to_string(frame.pts() / 1000);
  }
  return kept;
}

TEST(SeekStill, EndsWithThePictureShownAndKeepsOnlyWhatItNeeds) {
  const struct {
    uint64_t shown;
    const char* kept;
  } cases[] = {
      {0, "0"},                       // the key frame alone
      {210000, "0 40 100 160 200"},   // inside a picture no other needs
      {160000, "0 40 100 120 160"},   // at a picture's start: the one before may show
      {159500, "0 40 100 120 160"},   // just before it: either may show
      {80000 + 500, "0 40 80 100"},   // the unreferenced picture shown itself
      {1000000, "0 40 100 160 240"},  // past the interval: its last picture
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kept(c.shown), c.kept) << "shown at " << c.shown;
  }
}

TEST(SeekStill, TellsPicturesNoOtherRefersTo) {
  EXPECT_TRUE(Unreferenced(Unit(0x01)));
  EXPECT_FALSE(Unreferenced(Unit(0x41)));
  EXPECT_FALSE(Unreferenced(Unit(0x65)));
  // No slice at all: kept, as if referred to.
  EXPECT_FALSE(Unreferenced(std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0}));
}

}  // namespace
}  // namespace quodex::cli::view
