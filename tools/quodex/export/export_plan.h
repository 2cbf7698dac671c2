// An export resolved once, before anything is opened for writing: per
// channel the fragments, the stretches and gaps between them, the chapters,
// the output and its container, the audio mode; the GPS track and the
// sidecars. Every refusal happens while the plan is made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "export/gps_writers.h"
#include "export/telemetry.h"
#include "media/stream_facts.h"
#include "output/output_kind.h"
#include "store/fragment_select.h"
#include "store/frame_pump.h"
#include "usage_error.h"

namespace quodex::cli {

enum class GapMode { kKeep, kClose };

struct ExportRequest {
  std::string root;
  FragmentQuery query;
  std::string from;
  std::string to;
  std::string day;
  std::string output;
  std::string gps;
  std::string audio = "auto";  // auto, aac, none
  std::string gaps = "keep";   // keep, close
  bool force = false;
  bool telemetry = false;      // a timed-text track in the video
  std::string telemetry_file;  // .srt or .vtt beside it
  std::string units = "metric";
  std::string format;       // of standard output: mkv or ts
  std::string sidecar;      // instead of OUTPUT.json; none for standard output without it
  bool no_sidecar = false;  // no sidecar, so no hashes
  bool one_file = false;
  bool no_crc = false;  // MKV without its CRC-32 elements
  bool mosaic = false;  // the channels side by side in one picture, re-encoded
};

// One source fragment's frames within the range. Times in the plan are
// instants, microseconds since 1970 UTC, as the frame pump hands frames on.
struct Stretch {
  uint64_t first_pts = 0;
  uint64_t end_pts = 0;   // the last video frame's time plus its duration
  uint64_t shift_us = 0;  // taken off its times when gaps are closed
  // Added to its times where it starts while the one before still recorded:
  // it follows that one instead (first_pts and end_pts include it).
  uint64_t placed_us = 0;
};

struct Gap {
  uint64_t from_pts = 0;  // where the recording stops
  uint64_t to_pts = 0;    // where it goes on
};

struct ChannelExport {
  ChannelPlan frames;
  OutputKind kind = OutputKind::kMatroska;
  OutputName output;
  OutputName sidecar;
  AudioMode audio = AudioMode::kNone;
  // Why the recording's audio cannot go into the output, given once a frame
  // of it turns up (an MP4 of a recorder that records none is written).
  std::string audio_refusal;
  uint64_t start_pts = 0;          // of the key frame the channel starts at
  std::vector<Stretch> stretches;  // one per fragment
  std::vector<Gap> gaps;
  std::vector<Chapter> chapters;     // one per fragment, from the output's origin
  std::vector<std::string> sources;  // the data files its fragments lie in
  std::optional<OutputName> telemetry_file;
  TimedTextFormat telemetry_format = TimedTextFormat::kSubRip;
  // What writing needs before the first frame, learnt while planning.
  WaveInfo wave;
  std::vector<uint8_t> start_key_frame;  // for its parameter sets
  uint64_t frame_step_us = 0;            // between its first two pictures
  // The output time of a frame: its own, less what closed gaps took out.
  uint64_t OutputPts(uint64_t pts) const;
};

// The fleet archive's card an export reads, as its catalogue names it.
struct ArchivedCard {
  std::string archive;
  std::string vehicle;
  std::string card;  // its folder under the vehicle's
  std::string zone;  // the one it was ingested in
  std::string folder;
  const StoreLayout* layout = nullptr;  // its read, for the index's bytes
  // The digests recorded at ingest, by file name in the card: a source
  // whose bytes differ now is refused.
  std::map<std::string, std::string> recorded_sha256;
};

struct ExportPlan {
  std::string root;
  std::string index;  // the store's index file
  // The session's read of the store: the sources are hashed from its open
  // files and the index from its bytes.
  const StoreLayout* layout = nullptr;
  // What the user asked for, as typed: from and to, or day; or neither.
  std::string from;
  std::string to;
  std::string day;
  std::string zone;
  GapMode gaps = GapMode::kKeep;
  bool force = false;
  bool crc = true;          // MKV's CRC-32 elements
  uint64_t origin_pts = 0;  // time 0 of every output
  std::vector<ChannelExport> channels;
  std::optional<OutputName> gps;
  GpsFormat gps_format = GpsFormat::kGpx;
  bool telemetry = false;
  Units units = Units::kMetric;
  bool to_stdout = false;
  // Every channel a track of one file, the first channel's output (the
  // others' output and sidecar names are empty).
  bool one_file = false;
  // The channels' pictures side by side in one re-encoded video, in the
  // first channel's output with its audio (the others' names are empty).
  bool mosaic = false;
  // From the fleet archive: its cards read, in time order.
  std::vector<ArchivedCard> archived;
  // Whether a sidecar is written, and so the store's files and the outputs
  // hashed.
  bool Hashed() const;
};

// Throws UsageError or std::runtime_error saying why the request cannot be
// exported. The plan refers to the session, which must outlive it.
ExportPlan PlanExport(const StoreSession& session, const ExportRequest& request);

// A further store an export joins to the session's on one timeline (a
// vehicle's later card): read from its data files, never through the
// library, which holds the session's store only.
struct JoinedStore {
  std::string root;
  const StoreLayout* layout = nullptr;   // outlives the plan
  std::vector<FragmentEntry> fragments;  // with their instants
};
ExportPlan PlanExport(const StoreSession& session, const ExportRequest& request,
                      const std::vector<JoinedStore>& joined);

}  // namespace quodex::cli
