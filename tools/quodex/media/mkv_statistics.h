// The statistics tags mkvmerge gives each Matroska track (frames, bytes, bit
// rate), which mediainfo and players take over duration × frame rate: a
// kept gap would otherwise count as frames. libavformat writes a track's
// tags with the header, before the counts are known, so the header carries
// placeholders of a fixed width that Fill overwrites in the finished file,
// the shorter value ended with zero bytes as EBML allows. Its own DURATION
// tag, completed at the trailer, is the statistics' duration.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "media/av_library.h"
#include "output/output_file.h"

namespace quodex::cli::inline media {

class MkvStatistics {
 public:
  // Before the header: the placeholders in each stream's tags. date is the
  // file's DateUTC as "YYYY-MM-DD HH:MM:SS", which mediainfo wants the
  // statistics' date to match before it trusts them.
  void Reserve(AVFormatContext* context, const std::string& date);
  bool reserved() const { return !tracks_.empty(); }
  // A frame as the muxer is given it; end_us is where it ends on the
  // output's timeline.
  void Count(const AVStream* stream, std::span<const uint8_t> data, int64_t end_us);
  // After the trailer, with everything in file: the counts over the
  // placeholders. Throws when the file does not have them where expected.
  void Fill(OutputFile& file) const;
  // The same over the file's head held in memory, named name in errors.
  void Fill(std::vector<uint8_t>& head, const std::string& name) const;

 private:
  // Each placeholder's value.
  std::map<std::string, std::string> Values() const;
  struct Track {
    bool avcc = false;  // H.264 the muxer stores with lengths for start codes
    uint64_t frames = 0;
    uint64_t bytes = 0;
    int64_t end_us = 0;
  };
  std::vector<Track> tracks_;
};

}  // namespace quodex::cli::inline media
