// One channel's footage as fragmented MP4 for the browser's Media Source
// Extensions: an init segment (ftyp and an empty moov), then media segments
// (moof and mdat per key frame). The video is copied as recorded; the PCM
// audio is encoded to AAC, which the browser can take.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "media/stream_facts.h"

namespace quodex::cli {

class Fmp4Writer {
 public:
  enum class Part { kInit, kMedia };

  // Time stamps given later count from origin_pts.
  Fmp4Writer(const StreamFacts& facts, Part part, uint64_t origin_pts, ByteSink out);
  ~Fmp4Writer();
  Fmp4Writer(const Fmp4Writer&) = delete;
  Fmp4Writer& operator=(const Fmp4Writer&) = delete;

  // False once the client has gone away; then nothing more is written.
  bool Video(uint64_t pts, std::span<const uint8_t> data, bool key);
  bool Audio(uint64_t pts, std::span<const uint8_t> pcm);
  bool Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quodex::cli
