// export: fragments or a time range into MKV/MP4/MOV or raw streams, with the
// GPS track and a JSON sidecar.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "check/store_layout.h"
#include "commands.h"
#include "export/av_muxer.h"
#include "export/export_plan.h"
#include "export/gps_writers.h"
#include "export/output_guard.h"
#include "export/raw_writers.h"
#include "export/sidecar.h"
#include "times.h"
#include "version.h"

namespace quodex::cli {

namespace {

// Hands every frame to each of its sinks.
class TeeSink : public FrameSink {
 public:
  explicit TeeSink(std::vector<FrameSink*> sinks) : sinks_(std::move(sinks)) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override {
    for (FrameSink* sink : sinks_) {
      sink->Video(pts, data, key);
    }
  }
  void Audio(uint64_t pts, std::span<const uint8_t> data) override {
    for (FrameSink* sink : sinks_) {
      sink->Audio(pts, data);
    }
  }
  void Gps(const GpsPoint& point) override {
    for (FrameSink* sink : sinks_) {
      sink->Gps(point);
    }
  }

 private:
  std::vector<FrameSink*> sinks_;
};

struct ChannelResult {
  PumpCounts counts;
  std::vector<GpsPoint> gps;
};

WaveInfo WaveOf(const ChannelPlan& plan) {
  return FragmentReader(plan.fragments.front()).Wave();
}

ChannelResult ExportChannel(const ChannelExport& channel, const ExportRequest& request,
                            uint64_t origin, ProgressMode mode) {
  const OutputKind kind = OutputKindOf(channel.output);
  GpsCollector gps;
  std::unique_ptr<AvMuxer> muxer;
  std::unique_ptr<RawVideoWriter> raw_video;
  std::unique_ptr<WavWriter> wav;
  std::vector<FrameSink*> sinks{&gps};
  if (kind == OutputKind::kRawH264) {
    raw_video = std::make_unique<RawVideoWriter>(channel.output);
    sinks.push_back(raw_video.get());
  } else if (kind == OutputKind::kWav) {
    wav = std::make_unique<WavWriter>(channel.output, WaveOf(channel.plan).format);
    sinks.push_back(wav.get());
  } else {
    muxer = std::make_unique<AvMuxer>(MuxSettings{channel.output, MuxerName(kind),
                                                  AudioModeFor(request, kind), WaveOf(channel.plan),
                                                  origin});
    sinks.push_back(muxer.get());
  }
  TeeSink tee(sinks);
  const auto& fragments = channel.plan.fragments;
  const double total = static_cast<double>(
      (channel.plan.to_us ? *channel.plan.to_us / 1000000 : fragments.back().EndSecond()) -
      static_cast<int64_t>(channel.start_pts / 1000000));
  Progress progress(mode, "channel " + std::to_string(channel.plan.channel), total, "s");
  ChannelResult result{PumpFrames(channel.plan, tee, progress), gps.points()};
  if (muxer) {
    muxer->Finish();
  } else if (raw_video) {
    raw_video->Finish();
  } else {
    wav->Finish();
  }
  return result;
}

nlohmann::json SourcesJson(const ChannelPlan& plan, const StoreLayout& layout, ProgressMode mode) {
  std::set<std::string> paths;
  for (const FragmentEntry& fragment : plan.fragments) {
    const DataFileLayout* file = FileOfFragment(layout, fragment.channel, fragment.start_second);
    if (file != nullptr) {
      paths.insert(file->path);
    }
  }
  nlohmann::json sources = nlohmann::json::array();
  for (const std::string& path : paths) {
    Progress progress(mode, "sha-256", 0, "B");
    const std::string sha = Sha256OfFile(path, progress);
    sources.push_back(
        {{"file", path}, {"bytes", std::filesystem::file_size(path)}, {"sha256", sha}});
  }
  return sources;
}

nlohmann::json SidecarJson(const ChannelExport& channel, const ChannelResult& result,
                           const ExportRequest& request, uint64_t origin, nlohmann::json sources) {
  nlohmann::json fragments = nlohmann::json::array();
  for (const FragmentEntry& fragment : channel.plan.fragments) {
    fragments.push_back({{"path", fragment.path}, {"start", LocalIso(fragment.start_second)}});
  }
  const PumpCounts& counts = result.counts;
  const uint64_t first = counts.first_pts.value_or(channel.start_pts);
  nlohmann::json requested = nlohmann::json::object();
  if (channel.plan.from_us) {
    requested = {{"from", request.from}, {"to", request.to}};
  }
  return {{"tool", {{"name", "quodex"}, {"version", kToolVersion}}},
          {"store", request.root},
          {"output", channel.output},
          {"gps", request.gps.empty() ? nlohmann::json(nullptr) : nlohmann::json(request.gps)},
          {"channel", channel.plan.channel},
          {"fragments", fragments},
          {"sources", std::move(sources)},
          {"requested", requested},
          {"start", LocalIsoUs(first)},
          {"end", LocalIsoUs(counts.last_pts)},
          {"start_pts", first},
          {"end_pts", counts.last_pts},
          {"time_origin_pts", origin},
          {"frames",
           {{"video", counts.video},
            {"key", counts.key_frames},
            {"audio", counts.audio},
            {"gps", counts.gps}}}};
}

// One file the export writes; refuses it when another output is the same.
void CheckOutput(const std::string& path, const ExportRequest& request,
                 std::set<std::filesystem::path>* written) {
  CheckOutputPath(path, request.root, request.force);
  if (!written->insert(std::filesystem::weakly_canonical(std::filesystem::absolute(path))).second) {
    throw std::runtime_error(path + ": named for two outputs of this export");
  }
}

void CheckOutputs(const std::vector<ChannelExport>& exports, const ExportRequest& request) {
  std::set<std::filesystem::path> written;
  for (const ChannelExport& channel : exports) {
    AudioModeFor(request, OutputKindOf(channel.output));
    CheckOutput(channel.output, request, &written);
    CheckOutput(channel.output + ".json", request, &written);
  }
  if (!request.gps.empty()) {
    if (!IsGpsTrackPath(request.gps)) {
      throw std::runtime_error(request.gps +
                               ": the GPS track is written as .gpx, .geojson or .csv");
    }
    CheckOutput(request.gps, request, &written);
  }
}

void ReportStart(const ChannelExport& channel) {
  std::printf("channel %d: starts at %s (the key frame at or before the start)\n",
              channel.plan.channel, LocalIsoUs(channel.start_pts).c_str());
}

int RunExport(const ExportRequest& request, ProgressMode mode) {
  const StoreSession session(request.root);
  const auto exports = PlanExport(session.AllFragments(), request);
  CheckOutputs(exports, request);
  uint64_t origin = UINT64_MAX;
  for (const ChannelExport& channel : exports) {
    origin = std::min(origin, channel.start_pts);
  }
  const StoreLayout layout = ReadStoreLayout(request.root);
  std::vector<GpsPoint> track;
  for (const ChannelExport& channel : exports) {
    ReportStart(channel);
    const ChannelResult result = ExportChannel(channel, request, origin, mode);
    track = track.empty() ? result.gps : track;
    WriteSidecar(channel.output + ".json", SidecarJson(channel, result, request, origin,
                                                       SourcesJson(channel.plan, layout, mode)));
    std::printf("channel %d: wrote %s: %llu video frames (%llu key), %llu audio, %llu gps\n",
                channel.plan.channel, channel.output.c_str(),
                static_cast<unsigned long long>(result.counts.video),
                static_cast<unsigned long long>(result.counts.key_frames),
                static_cast<unsigned long long>(result.counts.audio),
                static_cast<unsigned long long>(result.counts.gps));
  }
  if (!request.gps.empty()) {
    WriteGpsTrack(request.gps, track, "quodex export of " + request.root);
    std::printf("gps: wrote %s: %zu points\n", request.gps.c_str(), track.size());
  }
  return 0;
}

}  // namespace

void AddExportCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "export",
      "Copy a fragment, or a time range of one or more channels, out of the store without "
      "re-encoding: MKV by default (H.264 and PCM kept as they are), MP4 or MOV by the output's "
      "extension, or the raw .h264 or .wav stream; the GPS track as GPX, GeoJSON or CSV; and a "
      "JSON sidecar (OUTPUT.json) with the source files' SHA-256");
  auto request = std::make_shared<ExportRequest>();
  command->add_option("ROOT", request->root, "The store's root folder")->required();
  AddFragmentOptions(*command, &request->query, true);
  command->add_option("--from", request->from,
                      "Start of a time range (ISO 8601, local unless it carries an offset); "
                      "the export starts at the key frame at or before it");
  command->add_option("--to", request->to, "End of the time range (ISO 8601)");
  AddDayOption(*command, &request->from, &request->to);
  command
      ->add_option("-o,--output", request->output,
                   "Output file (.mkv, .mp4, .mov, .h264, .wav); with several channels one "
                   "file per channel, NAME-chN.EXT")
      ->required();
  command->add_option("--gps", request->gps, "Write the GPS track to this .gpx, .geojson or .csv");
  command
      ->add_option("--audio", request->audio,
                   "auto (PCM copied into MKV and MOV; refused for MP4), none (leave audio "
                   "out) or aac (for .mp4 and .mov: encode only the audio to AAC; the "
                   "video stays copied)")
      ->check(CLI::IsMember({"auto", "aac", "none"}));
  command->add_flag("--force", request->force, "Overwrite existing output files");
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunExport(*request, ParseProgressMode(globals.progress)); };
  });
}

}  // namespace quodex::cli
