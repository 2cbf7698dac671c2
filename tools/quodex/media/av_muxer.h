// Video copied without re-encoding into MKV, MP4 or MOV through libavformat,
// each packet with its own time stamp; the audio copied as PCM, encoded to
// AAC, or left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "media/in_order_io.h"
#include "media/pipe_output.h"
#include "media/stream_facts.h"
#include "output/output_file.h"
#include "store/frame_pump.h"
#include "store/library_session.h"

namespace quodex::cli::inline media {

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
  // A dry run: nothing written but what dry keeps of the container.
  DryOutput* dry = nullptr;
  // What a dry run of the same frames learnt: the file written in order.
  const ContainerFront* front = nullptr;
};

class AvMuxer : public StreamWriter {
 public:
  explicit AvMuxer(MuxSettings settings);
  ~AvMuxer() override;
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override;
  void Audio(uint64_t pts, std::span<const uint8_t> data) override;
  void Gps(const GpsPoint&) override {}
  bool WantsVideoBytes() const override;
  void VideoSize(uint64_t pts, uint64_t size, bool key) override;
  bool WantsAudioBytes() const override;
  void AudioSize(uint64_t pts, uint64_t size) override;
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

}  // namespace quodex::cli::inline media
