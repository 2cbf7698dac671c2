// Writes a store of four channels recording the same H.264 stream from
// 2021-01-25 08:00:00 on the recorder's clock for two seconds, but channel 4
// from 08:00:01 for one: for the mosaic's grid.
//   quodex-mosaic-stores H264 OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "h264.h"
#include "store_builder.h"

namespace sb = quodex::storebuilder;

namespace {

constexpr uint32_t kStart = 1611561600;
constexpr uint32_t kFrameMicros = 40000;
// 50 frames of 40000 microseconds make the two seconds of a full recording.
constexpr size_t kFrames = 50;

// Stamps the first access units at a steady 25 frames per second from start, and lists the key
// frames among them.
sb::FragmentSpec Fragment(const std::vector<std::span<const uint8_t>>& units, uint32_t start,
                          size_t frames) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  // Whole seconds only: 50 frames give 2 and 25 give 1, while a remainder would be dropped.
  fragment.end_time = start + static_cast<uint32_t>(frames * kFrameMicros / 1000000);
  for (size_t i = 0; i < frames && i < units.size(); ++i) {
    // Needs 64 bits, since the start in microseconds is far beyond 32. Frame 30 lies 1200000 after
    // it, so it is stamped start + 1 with 200000 microseconds.
    const uint64_t micros = uint64_t{start} * 1000000 + i * kFrameMicros;
    const bool key = quodex::h264::IsKeyFrame(units[i]);
    sb::FrameSpec frame;
    frame.frame_type = key ? 1 : 2;
    frame.seconds = static_cast<uint32_t>(micros / 1000000);
    frame.microseconds = static_cast<uint32_t>(micros % 1000000);
    frame.payload.assign(units[i].begin(), units[i].end());
    if (key) {
      // Must come before the push below: the current size is the index this frame is about to
      // take, and the move empties frame's payload.
      fragment.key_frames.push_back(
          {static_cast<int>(fragment.frames.size()), 0, frame.seconds, frame.microseconds / 1000});
    }
    fragment.frames.push_back(std::move(frame));
  }
  return fragment;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s H264 OUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // A file that cannot be opened raises no error here but leaves the vector empty.
  const std::vector<uint8_t> video{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  const auto units = quodex::h264::AccessUnits(video);
  // With at least 50 units at hand, the size check in Fragment never cuts a recording short.
  if (units.size() < kFrames) {
    std::fprintf(stderr, "%s: fewer than %zu frames\n", argv[1], kFrames);
    return 1;
  }
  sb::StoreSpec layout;
  for (uint8_t channel = 1; channel <= 4; ++channel) {
    const bool late = channel == 4;
    const uint32_t start = kStart + (late ? 1 : 0);
    sb::DataFileSpec file;
    file.file_no = channel;
    // Channel 4 starts a second late with 25 frames, again from the first unit, and so ends
    // together with the others.
    file.fragments.push_back(Fragment(units, start, late ? kFrames / 2 : kFrames));
    // Reads the end time from file, so it has to precede the move.
    layout.index.push_back({channel, channel, start, file.fragments.back().end_time});
    layout.data_files.push_back(std::move(file));
  }
  if (!sb::WriteStore(layout, argv[2])) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
