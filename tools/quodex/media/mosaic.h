// Several channels as one picture, side by side: each channel's H.264
// decoded, the pictures stacked by libavfilter (hstack for up to three, a
// grid through xstack from four on), the result encoded with libx264 and
// handed to a muxer. The only export that re-encodes the video.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/av_muxer.h"
#include "store/frame_pump.h"

namespace quodex::cli::inline media {

// A stretch of the output's timeline, in microseconds on the store's clock.
struct Covered {
  uint64_t from_pts = 0;
  uint64_t to_pts = 0;
};

struct MosaicInput {
  std::string name;                // "channel N", in messages
  std::vector<uint8_t> key_frame;  // the one it starts at: its picture size
  std::vector<Covered> covered;    // where it has footage; black elsewhere
};

struct MosaicSettings {
  MuxSettings mux;  // the container; its one track carries the first input's audio
  std::vector<MosaicInput> inputs;
  uint64_t frame_us = 40000;  // one picture every frame_us where any input has footage
};

// What was written, for the sidecar.
struct MosaicFacts {
  std::string layout;  // hstack, xstack, or single
  int width = 0;
  int height = 0;
  uint64_t frames = 0;
  std::vector<uint64_t> undecodable;  // per input: frames the decoder refused
};

inline constexpr const char* kMosaicEncoder = "libx264";
inline constexpr const char* kMosaicPreset = "veryfast";
inline constexpr int kMosaicCrf = 23;

class Mosaic {
 public:
  // Throws when a channel's first key frame cannot be decoded or libx264 is
  // missing.
  explicit Mosaic(MosaicSettings settings);
  ~Mosaic();
  Mosaic(const Mosaic&) = delete;
  Mosaic& operator=(const Mosaic&) = delete;

  // Input i's frames, times on the output's timeline, all inputs' frames
  // together in time order; the first input's audio goes into the file.
  FrameSink& Input(size_t index);
  AvMuxer& muxer();
  // Encodes the pictures still due and finishes the container.
  void Finish();
  MosaicFacts facts() const;

 private:
  struct State;
  class InputSink;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli::inline media
