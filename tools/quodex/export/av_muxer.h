// Video copied without re-encoding into MKV, MP4 or MOV through libavformat,
// each packet with its own time stamp; the audio copied as PCM, encoded to
// AAC, or left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "export/frame_pump.h"
#include "export/output_sink.h"
#include "export/pipe_output.h"
#include "export/telemetry.h"
#include "library_host.h"

namespace quodex::cli {

enum class AudioMode { kNone, kPcm, kAac };

struct Chapter {
  int64_t start_us = 0;  // from the output's origin
  int64_t end_us = 0;
  std::string title;
};

// One channel's tracks in a file that holds several.
struct MuxTrack {
  AudioMode audio = AudioMode::kPcm;
  WaveInfo wave;
  std::string title;               // "channel N"
  std::vector<uint8_t> key_frame;  // the one it starts at, for its parameter sets
};

struct MuxSettings {
  OutputFile* file = nullptr;
  std::string format;  // libavformat's name: matroska, mp4, mov, mpegts
  AudioMode audio = AudioMode::kPcm;
  WaveInfo wave;
  uint64_t origin_pts = 0;    // time 0 of the output
  std::string creation_time;  // UTC, ISO 8601
  std::vector<Chapter> chapters;
  PipeOutput* pipe = nullptr;  // written there instead of to the file
  bool telemetry = false;      // with a timed-text track for Text's cues
  // Several channels' tracks, fed through Track(i); audio and wave above
  // make the one track when empty.
  std::vector<MuxTrack> tracks;
  bool crc = true;  // Matroska's CRC-32 elements
};

class AvMuxer : public StreamWriter {
 public:
  explicit AvMuxer(MuxSettings settings);
  ~AvMuxer() override;
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override;
  void Audio(uint64_t pts, std::span<const uint8_t> data) override;
  void Gps(const GpsPoint&) override {}
  // A cue of the timed-text track, times from the output's origin.
  void Text(const Cue& cue, size_t track = 0);
  // Where the frames of tracks[index] go; Video and Audio feed the first.
  FrameSink& Track(size_t index);
  // Writes what is held back and the container's trailer; throws on errors.
  void Finish() override;

 private:
  struct State;
  class TrackSink;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli
