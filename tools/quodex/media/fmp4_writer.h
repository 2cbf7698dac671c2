// One channel's footage as fragmented MP4 for the browser's Media Source
// Extensions: an init segment (ftyp and an empty moov), then media segments
// (moof and mdat per key frame). The video is copied as recorded; the PCM
// audio is encoded to AAC, which the browser can take.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "media/stream_facts.h"
#include "store/library_session.h"

struct AVPacket;

namespace quodex::cli::inline media {

// A frame on its way into a media segment: its bytes copied once from the
// library's buffer into a packet that the muxer takes over as it is, and
// whether it is a key frame, found once.
class MediaFrame {
 public:
  enum class Kind { kVideo, kAudio, kOther };

  // Positions keep only their time: a segment has no use for their bytes.
  explicit MediaFrame(const StreamFrame& frame);
  ~MediaFrame();
  MediaFrame(MediaFrame&& other) noexcept;
  MediaFrame& operator=(MediaFrame&& other) noexcept;
  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  Kind kind() const { return kind_; }
  uint64_t pts() const { return pts_; }
  bool key() const { return key_; }
  std::span<const uint8_t> data() const;

 private:
  friend class Fmp4Writer;
  Kind kind_ = Kind::kOther;
  uint64_t pts_ = 0;
  bool key_ = false;
  AVPacket* packet_ = nullptr;
};

class Fmp4Writer {
 public:
  enum class Part { kInit, kMedia };

  // Time stamps given later count from origin_pts.
  Fmp4Writer(const StreamFacts& facts, Part part, uint64_t origin_pts, ByteSink out);
  ~Fmp4Writer();
  Fmp4Writer(const Fmp4Writer&) = delete;
  Fmp4Writer& operator=(const Fmp4Writer&) = delete;

  // False once the client has gone away; then nothing more is written.
  bool Write(MediaFrame frame);
  bool Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli::inline media
