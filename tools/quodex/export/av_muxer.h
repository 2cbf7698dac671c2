// Video copied without re-encoding into MKV, MP4 or MOV through libavformat,
// each packet with its own time stamp; the audio copied as PCM, encoded to
// AAC, or left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "export/frame_pump.h"
#include "library_host.h"

namespace quodex::cli {

enum class AudioMode { kNone, kPcm, kAac };

struct MuxSettings {
  std::string path;
  std::string format;  // libavformat's name: matroska, mp4, mov
  AudioMode audio = AudioMode::kPcm;
  WaveInfo wave;
  uint64_t origin_pts = 0;  // time 0 of the output
};

class AvMuxer : public FrameSink {
 public:
  explicit AvMuxer(MuxSettings settings);
  ~AvMuxer() override;
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override;
  void Audio(uint64_t pts, std::span<const uint8_t> data) override;
  void Gps(const GpsPoint&) override {}
  // Writes what is held back and the container's trailer; throws on errors.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli
