// What the case-file report shows of a card, gathered once: the files and
// their digests, the days with their fragments and tracks, and the check's
// findings. The page is drawn from these alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "progress.h"

namespace quodex::cli::report {

struct StoreFile {
  std::string role;  // "index" or "data, channel N"
  std::string path;
  bool exists = false;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex; empty when the file cannot be read
};

struct FragmentFacts {
  std::string id;  // as 'quodex ls' prints it, for 'quodex export'
  int channel = 0;
  int64_t start_s = 0;  // seconds since 1970 UTC
  int64_t end_s = 0;
  uint32_t duration_ms = 0;
  std::optional<int64_t> gap_before_s;  // to the channel's previous fragment
  std::string data_file;                // empty when no data file's table names it
  std::vector<std::string> problems;    // the check's findings on this fragment
};

struct TrackPoint {
  int64_t utc_us = 0;
  double latitude = 0;
  double longitude = 0;
  double speed_kmh = 0;
};

// Points split where the recording stops for a while.
using TrackSegments = std::vector<std::vector<TrackPoint>>;

// A day on the recorder's clock, as 'quodex days' counts them.
struct DayFacts {
  std::string id;                        // "20210125"
  std::string title;                     // "2021-01-25"
  std::vector<FragmentFacts> fragments;  // by start, then channel
  std::optional<int> track_channel;      // the channel whose position frames make the track
  TrackSegments track;
  size_t track_points_without_fix = 0;
};

struct CheckFinding {
  std::string file;
  std::optional<int> fragment;  // the fragment table's index, none for the whole file
  std::string problem;
};

struct CardFacts {
  std::string root;
  std::string zone;
  std::string tool_version;
  std::string generated_utc;
  std::vector<StoreFile> files;
  std::vector<DayFacts> days;
  std::vector<int> channels;  // every channel of any day, ascending
  std::string verdict;        // "clean", "damaged" or "unreadable"
  std::string unreadable_reason;
  std::vector<CheckFinding> findings;
};

// Local wall-clock texts in the zone assumed: "08:00:20" and
// "2021-01-25T08:00:20+01:00", for seconds since 1970 UTC.
std::string LocalClock(int64_t seconds);
std::string LocalStamp(int64_t seconds);
// "0:04:40".
std::string DurationText(double seconds);

// Reads the whole card (hashing, checking and reading every fragment's
// position frames); throws std::runtime_error when the library cannot load it.
CardFacts GatherCardFacts(const std::string& root, ProgressMode progress);

}  // namespace quodex::cli::report
