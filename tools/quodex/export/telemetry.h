// The GPS frames as timed text beside the video: one cue per frame with the
// recorder's local time, the speed and the position, as a subtitle track in
// the container or as a SubRip or WebVTT file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/stream_facts.h"
#include "output/output_file.h"
#include "store/frame_pump.h"

namespace quodex::cli {

enum class Units { kMetric, kImperial };

// Two lines: the local time with its zone; the speed and the position.
std::string CueText(const GpsPoint& point, Units units);

// Each cue lasts until the next GPS frame, so it is complete only once that
// frame has come; a gap in the recording cuts it short.
class CueMaker {
 public:
  explicit CueMaker(Units units) : units_(units) {}
  // at_us: the frame's place on the output's timeline. Gives the cue before.
  std::optional<Cue> Add(int64_t at_us, const GpsPoint& point);
  std::optional<Cue> Finish();

 private:
  int64_t UsualLength() const;

  Units units_;
  std::optional<Cue> pending_;
  int64_t last_length_us_ = 0;
};

enum class TimedTextFormat { kSubRip, kWebVtt };

// By the extension (.srt, .vtt); none for another.
std::optional<TimedTextFormat> TimedTextFormatOf(const std::string& path);

// Writes cues to a file as they come.
class TimedTextWriter {
 public:
  TimedTextWriter(OutputFile& file, TimedTextFormat format);
  void Write(const Cue& cue);

 private:
  OutputFile& file_;
  TimedTextFormat format_;
  int written_ = 0;
};

}  // namespace quodex::cli
