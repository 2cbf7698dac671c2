#include "export/export_plan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "export/gps_writers.h"
#include "h264.h"
#include "times.h"

namespace quodex::cli {

namespace {

std::string PerChannelName(const std::string& output, int channel) {
  const std::filesystem::path path(output);
  return (path.parent_path() /
          (path.stem().string() + "-ch" + std::to_string(channel) + path.extension().string()))
      .string();
}

std::vector<ChannelPlan> RangePlans(const std::vector<FragmentEntry>& all,
                                    const ExportRequest& request) {
  if (request.from.empty() || request.to.empty()) {
    throw std::runtime_error("name a FRAGMENT, or give --from and --to");
  }
  const int64_t from = ParseIso(request.from);
  const int64_t to = ParseIso(request.to);
  if (to <= from) {
    throw std::runtime_error("--to must lie after --from");
  }
  std::set<int> channels(request.query.channels.begin(), request.query.channels.end());
  if (channels.empty()) {
    for (const FragmentEntry& fragment : all) {
      channels.insert(fragment.channel);
    }
  }
  std::vector<ChannelPlan> plans;
  for (int channel : channels) {
    ChannelPlan plan{channel, FragmentsInRange(all, channel, from, to), from, to};
    if (!plan.fragments.empty()) {
      plans.push_back(std::move(plan));
    } else if (!request.query.channels.empty()) {
      throw std::runtime_error("channel " + std::to_string(channel) + " recorded nothing between " +
                               request.from + " and " + request.to);
    }
  }
  if (plans.empty()) {
    throw std::runtime_error("nothing was recorded between " + request.from + " and " + request.to);
  }
  return plans;
}

}  // namespace

OutputKind OutputKindOf(const std::string& path) {
  const std::string ext = Extension(path);
  if (ext == ".mkv") {
    return OutputKind::kMatroska;
  }
  if (ext == ".mp4") {
    return OutputKind::kMp4;
  }
  if (ext == ".mov") {
    return OutputKind::kMov;
  }
  if (ext == ".h264" || ext == ".264") {
    return OutputKind::kRawH264;
  }
  if (ext == ".wav") {
    return OutputKind::kWav;
  }
  throw std::runtime_error(path + ": the output's extension picks the format: .mkv, .mp4, .mov, " +
                           ".h264 or .wav");
}

const char* MuxerName(OutputKind kind) {
  switch (kind) {
    case OutputKind::kMp4:
      return "mp4";
    case OutputKind::kMov:
      return "mov";
    default:
      return "matroska";
  }
}

std::vector<ChannelExport> PlanExport(const std::vector<FragmentEntry>& all,
                                      const ExportRequest& request) {
  std::vector<ChannelPlan> plans;
  const bool names_fragment = !request.query.path.empty() || !request.query.at.empty();
  if (names_fragment && (!request.from.empty() || !request.to.empty())) {
    throw std::runtime_error(
        "give either a FRAGMENT (its path, or --channel and --at) or a time range with --from "
        "and --to, not both");
  }
  if (names_fragment) {
    for (const FragmentEntry& fragment : ResolveFragments(all, request.query)) {
      plans.push_back({fragment.channel, {fragment}, std::nullopt, std::nullopt});
    }
  } else {
    plans = RangePlans(all, request);
  }
  std::vector<ChannelExport> exports;
  for (ChannelPlan& plan : plans) {
    const std::string output =
        plans.size() == 1 ? request.output : PerChannelName(request.output, plan.channel);
    const uint64_t start = FirstKeyFramePts(plan);
    exports.push_back({std::move(plan), output, start});
  }
  return exports;
}

AudioMode AudioModeFor(const ExportRequest& request, OutputKind kind) {
  const bool raw = kind == OutputKind::kRawH264 || kind == OutputKind::kWav;
  if (raw && request.audio == "aac") {
    throw std::runtime_error(request.output +
                             ": --audio aac goes with .mp4 or .mov outputs; a raw stream "
                             "is written as stored");
  }
  if (request.audio == "none" || raw) {
    return AudioMode::kNone;
  }
  if (request.audio == "aac" && kind == OutputKind::kMatroska) {
    // Matroska cannot mark the encoder's priming samples, so the video would
    // be shifted against its own time stamps.
    throw std::runtime_error(request.output +
                             ": --audio aac goes with .mp4 or .mov; .mkv keeps the PCM as it is");
  }
  if (request.audio == "aac") {
    return AudioMode::kAac;
  }
  if (kind == OutputKind::kMp4) {
    throw std::runtime_error(request.output +
                             ": MP4 cannot carry the recording's PCM audio: give --audio aac "
                             "to encode only the audio to AAC (the video stays copied), "
                             "--audio none to leave it out, or export to .mkv or .mov to keep "
                             "the PCM");
  }
  return AudioMode::kPcm;
}

}  // namespace quodex::cli
