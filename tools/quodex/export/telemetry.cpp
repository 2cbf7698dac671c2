/*
 * Turns GPS points placed on the output's timeline into timed text cues and writes them as SubRip
 * or WebVTT. CueMaker holds one cue back, since its end is known only when the next point arrives:
 * Add closes the held cue and hands it out, and Finish gives up the last one, so a caller that
 * skips Finish loses it. TimedTextWriter numbers the cues in the order they come and writes the
 * clock as the format wants it.
 */
#include "export/telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "export/gps_writers.h"
#include "export/gps_xml.h"
#include "times.h"

namespace quodex::cli {

namespace {

constexpr double kKmPerMile = 1.609344;
// A receiver that reports more rarely than this has lost its fix.
constexpr int64_t kLongestCueUs = 5000000;
constexpr int64_t kUsualCueUs = 1000000;
constexpr int64_t kShortestCueUs = 1000;

bool HasFix(const GpsPoint& p) {
  return std::isfinite(p.latitude) && std::isfinite(p.longitude) && std::abs(p.latitude) <= 90 &&
         std::abs(p.longitude) <= 180;
}

std::string Position(const GpsPoint& p) {
  if (!HasFix(p)) {
    return "no position";
  }
  return std::string(p.latitude < 0 ? "S " : "N ") + Fixed(6, std::abs(p.latitude)) + "\u00b0 " +
         (p.longitude < 0 ? "W " : "E ") + Fixed(6, std::abs(p.longitude)) + "\u00b0";
}

std::string Speed(const GpsPoint& p, Units units) {
  return units == Units::kImperial ? Fixed(0, p.speed_kmh / kKmPerMile) + " mph"
                                   : Fixed(0, p.speed_kmh) + " km/h";
}

// An offset names itself; a zone's name is added to the offset.
std::string LocalTime(uint64_t pts) {
  const std::string zone = ZoneName();
  const std::string time = cli::LocalText(static_cast<int64_t>(pts));
  return zone.empty() || zone[0] == '+' || zone[0] == '-' ? time : time + " " + zone;
}

// "01:02:03,456" for SubRip, "01:02:03.456" for WebVTT.
std::string Clock(int64_t us, char separator) {
  // Times before zero count as zero, and microseconds are cut off, not rounded: 3723456789 us is
  // 3723456 ms, which gives 01:02:03 and 456.
  const int64_t ms = std::max<int64_t>(us, 0) / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace

std::string CueText(const GpsPoint& point, Units units) {
  return LocalTime(point.pts) + "\n" + Speed(point, units) + "  " + Position(point);
}

std::optional<Cue> CueMaker::Add(int64_t at_us, const GpsPoint& point) {
  std::optional<Cue> done;
  if (pending_) {
    // A point 1 s after the held start ends the cue there, and 1 s becomes the usual length. One 8
    // s later is past the 5 s limit, so the cue gets the last good length instead; one at the same
    // or an earlier time leaves it 1 ms.
    const int64_t length = at_us - pending_->start_us;
    if (length > 0 && length <= kLongestCueUs) {
      last_length_us_ = length;
      pending_->end_us = at_us;
    } else {
      // Across a gap the cue lasts as long as the ones before it.
      pending_->end_us = pending_->start_us + (length > 0 ? UsualLength() : kShortestCueUs);
    }
    done = std::move(pending_);
  }
  // The end is provisional; Add or Finish sets it before the cue is handed out.
  pending_ = Cue{at_us, at_us, CueText(point, units_)};
  return done;
}

std::optional<Cue> CueMaker::Finish() {
  if (pending_) {
    pending_->end_us = pending_->start_us + UsualLength();
  }
  std::optional<Cue> done = std::move(pending_);
  pending_.reset();
  return done;
}

// Until a length has been measured, one second stands in.
int64_t CueMaker::UsualLength() const {
  return last_length_us_ > 0 ? last_length_us_ : kUsualCueUs;
}

std::optional<TimedTextFormat> TimedTextFormatOf(const std::string& path) {
  const std::string ext = Extension(path);
  if (ext == ".srt") {
    return TimedTextFormat::kSubRip;
  }
  if (ext == ".vtt") {
    return TimedTextFormat::kWebVtt;
  }
  return std::nullopt;
}

TimedTextWriter::TimedTextWriter(OutputFile& file, TimedTextFormat format)
    : file_(file), format_(format) {
  if (format_ == TimedTextFormat::kWebVtt) {
    file_.Write("WEBVTT\n\n");
  }
}

void TimedTextWriter::Write(const Cue& cue) {
  const char separator = format_ == TimedTextFormat::kSubRip ? ',' : '.';
  file_.Write(std::to_string(++written_) + "\n" + Clock(cue.start_us, separator) + " --> " +
              Clock(cue.end_us, separator) + "\n" + cue.text + "\n\n");
}

}  // namespace quodex::cli
