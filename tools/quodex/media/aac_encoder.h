// The recording's PCM audio encoded to AAC with libavcodec's native encoder,
// for containers that cannot carry PCM (MP4). Only the audio is encoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "media/av_library.h"
#include "store/library_session.h"

namespace quodex::cli::inline media {

class AacEncoder {
 public:
  using PacketSink = std::function<void(AVPacket*)>;

  // Throws naming the output when the audio is not linear PCM the encoder
  // can take.
  AacEncoder(const WaveFormat& wave, bool global_header, const std::string& output);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  void CopyParameters(AVCodecParameters* parameters) const;
  AVRational TimeBase() const;
  // pts_us is the chunk's time from the output's origin. A chunk that comes
  // later than the audio so far ends is preceded by silence, so that the
  // audio stays with the video across gaps.
  void Add(int64_t pts_us, std::span<const uint8_t> pcm, const PacketSink& sink);
  // Encodes what is still queued and drains the encoder.
  void Finish(const PacketSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli::inline media
