// export: fragments, a day or a time range into MKV/MP4/MOV or raw streams,
// with the GPS track and a JSON sidecar. The request becomes a plan, which
// refuses what cannot be done; then every output is written to a temporary
// file and all are put in place together at the end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "commands.h"
#include "export/av_muxer.h"
#include "export/export_plan.h"
#include "export/file_hashes.h"
#include "export/gps_writers.h"
#include "export/output_sink.h"
#include "export/raw_writers.h"
#include "export/sidecar.h"
#include "export/signals.h"
#include "json_text.h"
#include "times.h"

namespace quodex::cli {

namespace {

// Between the frame pump and a channel's writer: puts the frames on the
// output's timeline, passes on what the output keeps, counts it, and stops
// at Ctrl-C. The GPS track keeps the real times.
class ChannelSink : public FrameSink {
 public:
  ChannelSink(const ChannelExport& channel, FrameSink& writer, ChannelResult& result)
      : channel_(channel), writer_(writer), result_(result) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override {
    StopIfInterrupted();
    if (channel_.kind != OutputKind::kWav) {
      writer_.Video(channel_.OutputPts(pts), data, key);
      ++result_.video;
      result_.key_frames += key ? 1 : 0;
    }
    video_started_ = true;
  }
  // A container starts with its first video frame: audio before it is left
  // out there, and so not counted.
  void Audio(uint64_t pts, std::span<const uint8_t> data) override {
    if (channel_.audio != AudioMode::kNone &&
        (video_started_ || channel_.kind == OutputKind::kWav)) {
      writer_.Audio(channel_.OutputPts(pts), data);
      ++result_.audio;
    }
  }
  void Gps(const GpsPoint& point) override { result_.gps.push_back(point); }

 private:
  const ChannelExport& channel_;
  FrameSink& writer_;
  ChannelResult& result_;
  bool video_started_ = false;
};

WaveInfo WaveOf(const ChannelExport& channel) {
  return FragmentReader(channel.frames.fragments.front()).Wave();
}

std::unique_ptr<StreamWriter> MakeWriter(const ExportPlan& plan, const ChannelExport& channel,
                                         OutputFile& file) {
  if (channel.kind == OutputKind::kRawH264) {
    return std::make_unique<RawVideoWriter>(file);
  }
  if (channel.kind == OutputKind::kWav) {
    return std::make_unique<WavWriter>(file, WaveOf(channel).format);
  }
  return std::make_unique<AvMuxer>(
      MuxSettings{&file, MuxerName(channel.kind), channel.audio, WaveOf(channel), plan.origin_pts,
                  UtcIsoUs(plan.origin_pts), channel.chapters, plan.crc});
}

ChannelResult WriteChannel(const ExportPlan& plan, const ChannelExport& channel, OutputFile& file,
                           ProgressMode mode) {
  const std::unique_ptr<StreamWriter> writer = MakeWriter(plan, channel, file);
  ChannelResult result;
  ChannelSink sink(channel, *writer, result);
  const auto& fragments = channel.frames.fragments;
  const int64_t end =
      channel.frames.to_us ? *channel.frames.to_us / 1000000 : fragments.back().EndSecond();
  const double total = static_cast<double>(end - static_cast<int64_t>(channel.start_pts / 1000000));
  Progress progress(mode, "channel " + std::to_string(channel.frames.channel), total, "s");
  result.counts = PumpFrames(channel.frames, sink, progress);
  writer->Finish();
  return result;
}

// Store files by their hashes, taken once per run however many channels
// they hold.
SourceFile SourceOf(const std::string& path, FileHashes& hashes) {
  return {path, std::filesystem::file_size(path), hashes.Hex(path)};
}

// Every store file the plan reads, queued for hashing while the frames are
// copied.
void StartHashing(const ExportPlan& plan, FileHashes& hashes) {
  for (const ChannelExport& channel : plan.channels) {
    for (const std::string& path : channel.sources) {
      hashes.Start(path);
    }
  }
  hashes.Start(plan.index);
}

std::vector<SourceFile> SourcesOf(const ChannelExport& channel, FileHashes& hashes) {
  std::vector<SourceFile> sources;
  for (const std::string& path : channel.sources) {
    sources.push_back(SourceOf(path, hashes));
  }
  return sources;
}

// Every file this export writes, in the order they are put in place.
class Outputs {
 public:
  Outputs(bool force, ProgressMode mode) : force_(force), mode_(mode) {}
  OutputFile& Add(const OutputName& name) {
    files_.push_back(std::make_unique<OutputFile>(name, force_));
    return *files_.back();
  }
  const WrittenFile& Finish(OutputFile& file) { return file.Finish(mode_); }
  // All or none: when one cannot be put in place, those put before it under
  // new names are taken back.
  void PublishAll() {
    size_t published = 0;
    try {
      for (; published < files_.size(); ++published) {
        files_[published]->Publish();
      }
    } catch (...) {
      while (published-- > 0) {
        files_[published]->Withdraw();
      }
      throw;
    }
  }

 private:
  bool force_;
  ProgressMode mode_;
  std::vector<std::unique_ptr<OutputFile>> files_;
};

void WriteGps(const std::string& root, const std::vector<GpsPoint>& track, OutputFile& file) {
  const std::optional<GpsFormat> format = GpsFormatOf(file.final_path());
  try {
    // The plan refused every other extension.
    WriteGpsTrack(file.Stream(), format.value_or(GpsFormat::kGpx), track,
                  "quodex export of " + root);
  } catch (const std::exception&) {
    // Finishing names the file and the system's reason when a write failed.
    file.Finish(ProgressMode::kNone);
    throw;
  }
}

void ReportWritten(const ChannelExport& channel, const ChannelResult& result, GapMode mode) {
  std::printf("channel %d: wrote %s: %llu video frames (%llu key), %llu audio\n",
              channel.frames.channel, channel.output.path.c_str(),
              static_cast<unsigned long long>(result.video),
              static_cast<unsigned long long>(result.key_frames),
              static_cast<unsigned long long>(result.audio));
  if (channel.gaps.empty()) {
    return;
  }
  if (IsRaw(channel.kind)) {
    std::printf("channel %d: a raw stream carries no times: %zu gap(s) joined end to end\n",
                channel.frames.channel, channel.gaps.size());
  } else {
    std::printf("channel %d: %zu gap(s) %s, a chapter at each fragment\n", channel.frames.channel,
                channel.gaps.size(), mode == GapMode::kClose ? "closed" : "kept");
  }
}

void WriteSidecars(const ExportPlan& plan, const std::vector<ChannelResult>& results,
                   const std::vector<WrittenFile>& written, const std::optional<WrittenFile>& gps,
                   Outputs& outputs, FileHashes& hashes) {
  const SourceFile index = SourceOf(plan.index, hashes);
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    const ChannelExport& channel = plan.channels[i];
    SidecarFacts facts{plan, channel, results[i], index, SourcesOf(channel, hashes), {written[i]}};
    if (gps) {
      facts.outputs.push_back(*gps);
    }
    OutputFile& file = outputs.Add(channel.sidecar);
    file.Write(DumpJson(SidecarJson(facts)) + "\n");
    outputs.Finish(file);
  }
}

// The channels record one receiver: the first channel with points has the track.
const std::vector<GpsPoint>& TrackOf(const std::vector<ChannelResult>& results) {
  for (const ChannelResult& result : results) {
    if (!result.gps.empty()) {
      return result.gps;
    }
  }
  return results.front().gps;
}

int RunExport(const ExportRequest& request, ProgressMode mode) {
  InstallInterruptHandlers();
  const StoreSession session(request.root);
  const ExportPlan plan = PlanExport(session.AllFragments(), request);
  Outputs outputs(plan.force, mode);
  // After the outputs: its threads stop before the temporary files go.
  FileHashes hashes(mode);
  StartHashing(plan, hashes);
  std::vector<ChannelResult> results;
  std::vector<WrittenFile> written;
  for (const ChannelExport& channel : plan.channels) {
    std::printf("channel %d: starts at %s (the key frame at or before the start)\n",
                channel.frames.channel, LocalIsoUs(channel.start_pts).c_str());
    OutputFile& file = outputs.Add(channel.output);
    results.push_back(WriteChannel(plan, channel, file, mode));
    written.push_back(file.Finish(hashes));
  }
  const std::vector<GpsPoint>& track = TrackOf(results);
  std::optional<WrittenFile> gps;
  if (plan.gps) {
    OutputFile& file = outputs.Add(*plan.gps);
    WriteGps(plan.root, track, file);
    gps = outputs.Finish(file);
  }
  for (WrittenFile& file : written) {
    file.Complete(hashes);
  }
  WriteSidecars(plan, results, written, gps, outputs, hashes);
  outputs.PublishAll();
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    ReportWritten(plan.channels[i], results[i], plan.gaps);
  }
  if (gps) {
    std::printf("gps: wrote %s: %zu points\n", plan.gps->path.c_str(), track.size());
  }
  return 0;
}

int RunExportCommand(const ExportRequest& request, ProgressMode mode) {
  try {
    return RunExport(request, mode);
  } catch (const UsageError& usage) {
    std::fprintf(stderr, "quodex export: %s\n", usage.what());
    return 2;
  } catch (const Interrupted& stop) {
    std::fprintf(stderr, "quodex: %s\n", stop.what());
    return InterruptExitCode();
  }
}

}  // namespace

void AddExportCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "export",
      "Copy a fragment, a recorded day, or a time range of one or more channels, out of the "
      "store without re-encoding: MKV by default (H.264 and PCM kept as they are), MP4 or MOV "
      "by the output's extension, or the raw .h264 or .wav stream; the GPS track as GPX, "
      "GeoJSON or CSV; and a JSON sidecar (OUTPUT.json) with the source files' and the "
      "outputs' SHA-256. Every file is written under a temporary name and put in place only "
      "when the whole export succeeded");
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
  command->add_option("--gps", request->gps,
                      "Write the GPS track to this .gpx, .kml, .geojson or .csv");
  command
      ->add_option("--audio", request->audio,
                   "auto (PCM copied into MKV and MOV; refused for MP4), none (leave audio "
                   "out) or aac (for .mp4 and .mov: encode only the audio to AAC; the "
                   "video stays copied)")
      ->check(CLI::IsMember({"auto", "aac", "none"}));
  command
      ->add_option("--gaps", request->gaps,
                   "keep (default: video, audio and GPS keep their real times, the gap stays "
                   "in the timeline; MP4/MOV refuse gaps over 30 minutes) or close (the "
                   "recordings joined end to end). Either way a chapter marks each fragment. "
                   "Raw .h264/.wav streams are always joined")
      ->check(CLI::IsMember({"keep", "close"}));
  command->add_flag("--no-crc", request->no_crc,
                    "MKV: leave out the CRC-32 checksums of the file's parts, which let a "
                    "damaged copy be told, for an export about a third faster");
  command->add_flag("--force", request->force,
                    "Replace existing output files (only once the export has succeeded)");
  command->callback([=, &globals] {
    *run = [=, &globals] {
      return RunExportCommand(*request, ParseProgressMode(globals.progress));
    };
  });
}

}  // namespace quodex::cli
