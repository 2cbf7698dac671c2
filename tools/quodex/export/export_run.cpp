#include "export/export_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "export/channel_merge.h"
#include "export/export_plan.h"
#include "export/gps_writers.h"
#include "export/raw_writers.h"
#include "export/sidecar.h"
#include "export/telemetry.h"
#include "h264.h"
#include "json_text.h"
#include "media/av_library.h"
#include "media/av_muxer.h"
#include "media/h264_stream.h"
#include "media/mosaic.h"
#include "media/pipe_output.h"
#include "output/file_hashes.h"
#include "output/output_file.h"
#include "output/signals.h"
#include "times.h"
#include "usage_error.h"

namespace quodex::cli {

namespace {

// Where the telemetry cues of a channel go: its video's text track, a
// file beside it, or both.
struct CueTargets {
  AvMuxer* track = nullptr;
  size_t index = 0;  // of the channel's tracks in the muxer
  std::unique_ptr<TimedTextWriter> file;
  bool Any() const { return track != nullptr || file != nullptr; }
  void Put(const std::optional<Cue>& cue) const {
    if (cue && track != nullptr) {
      track->Text(*cue, index);
    }
    if (cue && file != nullptr) {
      file->Write(*cue);
    }
  }
};

// Between the frame pump and a channel's writer: puts the frames on the
// output's timeline, passes on what the output keeps, counts it, and stops
// at Ctrl-C. The GPS track keeps the real times; the cues are on the
// video's.
class ChannelSink : public FrameSink {
 public:
  ChannelSink(const ExportPlan& plan, const ChannelExport& channel, FrameSink& writer,
              ChannelResult& result, const CueTargets& cues)
      : channel_(channel),
        writer_(writer),
        result_(result),
        cues_(cues),
        cue_maker_(plan.units),
        origin_pts_(plan.origin_pts) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override {
    TakeVideo(key, [&] { writer_.Video(channel_.OutputPts(pts), data, key); });
  }
  bool WantsVideoBytes() const override { return writer_.WantsVideoBytes(); }
  void VideoSize(uint64_t pts, uint64_t size, bool key) override {
    TakeVideo(key, [&] { writer_.VideoSize(channel_.OutputPts(pts), size, key); });
  }
  // A container starts with its first video frame: audio before it is left
  // out there, and so not counted.
  void Audio(uint64_t pts, std::span<const uint8_t> data) override {
    TakeAudio([&] { writer_.Audio(channel_.OutputPts(pts), data); });
  }
  bool WantsAudioBytes() const override { return writer_.WantsAudioBytes(); }
  void AudioSize(uint64_t pts, uint64_t size) override {
    TakeAudio([&] { writer_.AudioSize(channel_.OutputPts(pts), size); });
  }
  void Gps(const GpsPoint& point) override {
    result_.gps.push_back(point);
    if (cues_.Any()) {
      const uint64_t at = channel_.OutputPts(point.pts + static_cast<uint64_t>(point.placed_us));
      cues_.Put(cue_maker_.Add(static_cast<int64_t>(at - std::min(at, origin_pts_)), point));
    }
  }
  void FinishCues() { cues_.Put(cue_maker_.Finish()); }

 private:
  template <typename Write>
  void TakeAudio(const Write& write) {
    if (!channel_.audio_refusal.empty()) {
      throw UsageError(channel_.audio_refusal);
    }
    if (channel_.audio != AudioMode::kNone &&
        (video_started_ || channel_.kind == OutputKind::kWav)) {
      write();
      ++result_.audio;
    }
  }

  template <typename Write>
  void TakeVideo(bool key, const Write& write) {
    StopIfInterrupted();
    if (channel_.kind != OutputKind::kWav) {
      write();
      ++result_.video;
      result_.key_frames += key ? 1 : 0;
    }
    video_started_ = true;
  }

  const ChannelExport& channel_;
  FrameSink& writer_;
  ChannelResult& result_;
  const CueTargets& cues_;
  CueMaker cue_maker_;
  uint64_t origin_pts_;
  bool video_started_ = false;
};

// Where a channel's container goes: a file, or a pipe; or nowhere, in a
// dry run.
struct Target {
  OutputFile* file = nullptr;
  PipeOutput* pipe = nullptr;
  DryOutput* dry = nullptr;
  const ContainerFront* front = nullptr;  // the dry run's, for the file
};

MuxSettings MuxSettingsOf(const ExportPlan& plan, const ChannelExport& channel,
                          const Target& target) {
  MuxSettings settings{target.file,      MuxerName(channel.kind),
                       channel.audio,    channel.wave,
                       plan.origin_pts,  UtcTextMs(static_cast<int64_t>(plan.origin_pts)),
                       channel.chapters, target.pipe,
                       plan.telemetry,   {}};
  settings.crc = plan.crc;
  settings.dry = target.dry;
  settings.front = target.front;
  return settings;
}

std::unique_ptr<StreamWriter> MakeWriter(const ExportPlan& plan, const ChannelExport& channel,
                                         const Target& target) {
  if (channel.kind == OutputKind::kRawH264) {
    return std::make_unique<RawVideoWriter>(*target.file);
  }
  if (channel.kind == OutputKind::kWav) {
    return std::make_unique<WavWriter>(*target.file, channel.wave.format);
  }
  return std::make_unique<AvMuxer>(MuxSettingsOf(plan, channel, target));
}

CueTargets CuesOf(const ExportPlan& plan, const ChannelExport& channel, StreamWriter& writer,
                  size_t index, OutputFile* cue_file) {
  CueTargets cues;
  if (plan.telemetry) {
    cues.track = static_cast<AvMuxer*>(&writer);
    cues.index = index;
  }
  if (cue_file != nullptr) {
    cues.file = std::make_unique<TimedTextWriter>(*cue_file, channel.telemetry_format);
  }
  return cues;
}

std::unique_ptr<Progress> ProgressOf(const ChannelExport& channel, ProgressMode mode) {
  const auto& fragments = channel.frames.fragments;
  const int64_t end = channel.frames.to_us.value_or(fragments.back().EndUtcUs());
  const double total = static_cast<double>(end - static_cast<int64_t>(channel.start_pts)) / 1e6;
  return std::make_unique<Progress>(mode, "channel " + std::to_string(channel.frames.channel),
                                    total, "s");
}

// Standard error put aside for a while: a dry run's warnings are the real
// run's, said there.
class QuietStderr {
 public:
  QuietStderr() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) {
      std::fflush(stderr);
      dup2(null, STDERR_FILENO);
    }
    if (null >= 0) {
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// A hashed MKV (without CRC-32 elements), MP4 or MOV file is written in
// order, its hash taken on the way, from the front a dry run of the same
// frames learns first.
std::optional<FrontLayout> InOrderLayout(const ExportPlan& plan, OutputKind kind,
                                         const Target& target) {
  if (!plan.Hashed() || target.file == nullptr) {
    return std::nullopt;
  }
  // With CRC-32 elements the dry run would checksum every cluster too, which
  // costs more than hashing the finished file.
  if (kind == OutputKind::kMatroska && !plan.crc) {
    return FrontLayout::kAsWritten;
  }
  if (kind == OutputKind::kMp4 || kind == OutputKind::kMov) {
    return FrontLayout::kIndexFirst;
  }
  return std::nullopt;
}

// Runs write into a dry run, for the real run's target; the target as it
// is when the dry run cannot foresee the file or fails (the real run then
// meets the failure, and says so).
template <typename Write>
auto WriteInOrder(const Target& target, std::optional<FrontLayout> layout, const Write& write) {
  if (!layout) {
    return write(target, true);
  }
  std::optional<ContainerFront> front;
  // Laid out from the sizes first; through the muxer where that declines.
  for (const bool lay_out : {true, false}) {
    DryOutput dry(*layout, lay_out);
    try {
      const QuietStderr quiet;
      write(Target{nullptr, nullptr, &dry, nullptr}, false);
      front = dry.Front();
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      front.reset();
    }
    if (front || !dry.declined()) {
      break;
    }
  }
  Target real = target;
  real.front = front ? &*front : nullptr;
  return write(real, true);
}

ChannelResult WriteChannelOnce(const ExportPlan& plan, const ChannelExport& channel,
                               const Target& target, OutputFile* cue_file, ProgressMode mode) {
  const std::unique_ptr<StreamWriter> writer = MakeWriter(plan, channel, target);
  ChannelResult result;
  const CueTargets cues = CuesOf(plan, channel, *writer, 0, cue_file);
  ChannelSink sink(plan, channel, *writer, result, cues);
  const std::unique_ptr<Progress> progress = ProgressOf(channel, mode);
  // A dry run lays the file out by sizes, read ahead on threads of their
  // own. FFmpeg's libraries load once those run: glibc's dlopen holds the
  // lock every new thread's TLS waits for, so loading them earlier would
  // hold back the readers' start.
  std::optional<std::jthread> loading;
  const auto load = [&loading] {
    loading.emplace([] {
      try {
        LoadAvLibraries();
      } catch (const std::exception&) {
        // the muxer meets it again, and says so
      }
    });
  };
  result.counts = target.dry == nullptr
                      ? PumpFrames(channel.frames, sink, *progress)
                      : PumpSizes(channel.frames, sink, *progress, LengthPrefixedSize, load);
  sink.FinishCues();
  writer->Finish();
  return result;
}

ChannelResult WriteChannel(const ExportPlan& plan, const ChannelExport& channel,
                           const Target& target, OutputFile* cue_file, ProgressMode mode) {
  return WriteInOrder(target, InOrderLayout(plan, channel.kind, target),
                      [&](const Target& to, bool real) {
                        return WriteChannelOnce(plan, channel, to, real ? cue_file : nullptr,
                                                real ? mode : ProgressMode::kNone);
                      });
}

// Every channel's chapters, in order; a start that several share once.
std::vector<Chapter> AllChapters(const ExportPlan& plan) {
  std::vector<Chapter> chapters;
  for (const ChannelExport& channel : plan.channels) {
    chapters.insert(chapters.end(), channel.chapters.begin(), channel.chapters.end());
  }
  std::stable_sort(chapters.begin(), chapters.end(),
                   [](const Chapter& a, const Chapter& b) { return a.start_us < b.start_us; });
  chapters.erase(std::unique(chapters.begin(), chapters.end(),
                             [](const Chapter& a, const Chapter& b) {
                               return a.start_us == b.start_us && a.title == b.title;
                             }),
                 chapters.end());
  return chapters;
}

MuxSettings OneFileSettings(const ExportPlan& plan, const Target& target) {
  MuxSettings settings = MuxSettingsOf(plan, plan.channels.front(), target);
  settings.chapters = AllChapters(plan);
  for (const ChannelExport& channel : plan.channels) {
    settings.tracks.push_back({channel.audio, channel.wave,
                               "channel " + std::to_string(channel.frames.channel),
                               channel.start_key_frame});
  }
  return settings;
}

// Every channel read side by side into its input of one file, with one
// progress bar: the channels advance together.
std::vector<ChannelResult> PumpChannels(const ExportPlan& plan,
                                        const std::vector<FrameSink*>& inputs,
                                        const std::vector<CueTargets>& cues, ProgressMode mode) {
  const size_t count = plan.channels.size();
  std::vector<ChannelResult> results(count);
  std::vector<std::unique_ptr<ChannelSink>> sinks;
  std::vector<std::unique_ptr<Progress>> progress;
  std::vector<MergedChannel> merged;
  for (size_t i = 0; i < count; ++i) {
    const ChannelExport& channel = plan.channels[i];
    sinks.push_back(std::make_unique<ChannelSink>(plan, channel, *inputs[i], results[i], cues[i]));
    progress.push_back(ProgressOf(channel, i == 0 ? mode : ProgressMode::kNone));
    merged.push_back({&channel, sinks.back().get(), progress.back().get()});
  }
  const std::vector<PumpCounts> counts = PumpMerged(merged);
  for (size_t i = 0; i < count; ++i) {
    results[i].counts = counts[i];
    sinks[i]->FinishCues();
  }
  return results;
}

// Every channel a track of one container, read side by side.
std::vector<ChannelResult> WriteOneFileOnce(const ExportPlan& plan, const Target& target,
                                            const std::vector<OutputFile*>& cue_files,
                                            ProgressMode mode) {
  AvMuxer muxer(OneFileSettings(plan, target));
  std::vector<CueTargets> cues;
  std::vector<FrameSink*> inputs;
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    cues.push_back(CuesOf(plan, plan.channels[i], muxer, i, cue_files[i]));
    inputs.push_back(&muxer.Track(i));
  }
  std::vector<ChannelResult> results = PumpChannels(plan, inputs, cues, mode);
  muxer.Finish();
  return results;
}

std::vector<ChannelResult> WriteOneFile(const ExportPlan& plan, const Target& target,
                                        const std::vector<OutputFile*>& cue_files,
                                        ProgressMode mode) {
  const std::vector<OutputFile*> none(cue_files.size(), nullptr);
  return WriteInOrder(target, InOrderLayout(plan, plan.channels.front().kind, target),
                      [&](const Target& to, bool real) {
                        return WriteOneFileOnce(plan, to, real ? cue_files : none,
                                                real ? mode : ProgressMode::kNone);
                      });
}

// Where a channel has footage on the output's timeline: its stretches, cut
// at the range's end.
std::vector<Covered> CoveredOf(const ChannelExport& channel) {
  std::vector<Covered> covered;
  for (const Stretch& stretch : channel.stretches) {
    uint64_t end = stretch.end_pts;
    if (channel.frames.to_us) {
      end = std::min(end, static_cast<uint64_t>(*channel.frames.to_us));
    }
    if (end > stretch.first_pts) {
      covered.push_back({stretch.first_pts - stretch.shift_us, end - stretch.shift_us});
    }
  }
  return covered;
}

MosaicSettings MosaicSettingsOf(const ExportPlan& plan, const Target& target) {
  MosaicSettings settings{
      MuxSettingsOf(plan, plan.channels.front(), target), {}, plan.channels.front().frame_step_us};
  settings.mux.chapters = AllChapters(plan);
  for (const ChannelExport& channel : plan.channels) {
    settings.inputs.push_back({"channel " + std::to_string(channel.frames.channel),
                               channel.start_key_frame, CoveredOf(channel)});
  }
  return settings;
}

// Every channel's picture in one, read side by side; the text track's cues
// from the first.
std::vector<ChannelResult> WriteMosaic(const ExportPlan& plan, const Target& target,
                                       const std::vector<OutputFile*>& cue_files, ProgressMode mode,
                                       MosaicFacts& facts) {
  Mosaic mosaic(MosaicSettingsOf(plan, target));
  std::vector<CueTargets> cues;
  std::vector<FrameSink*> inputs;
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    cues.push_back(CuesOf(plan, plan.channels[i], mosaic.muxer(), 0, cue_files[i]));
    cues.back().track = i == 0 ? cues.back().track : nullptr;
    inputs.push_back(&mosaic.Input(i));
  }
  std::vector<ChannelResult> results = PumpChannels(plan, inputs, cues, mode);
  mosaic.Finish();
  facts = mosaic.facts();
  return results;
}

// Every file this export writes, in the order they are put in place.
class Outputs {
 public:
  Outputs(bool force, bool hashed, ProgressMode mode)
      : force_(force), hashed_(hashed), mode_(mode) {}
  OutputFile& Add(const OutputName& name) {
    files_.push_back(std::make_unique<OutputFile>(name, force_, hashed_));
    return *files_.back();
  }
  // A file written by a muxer is hashed on the hashing threads, while the
  // next is muxed; its WrittenFile is completed before the sidecars.
  void HashWith(FileHashes* hashes) { hashes_ = hashes; }
  const WrittenFile& Finish(OutputFile& file) {
    return hashes_ != nullptr ? file.Finish(*hashes_) : file.Finish(mode_);
  }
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
  bool hashed_;
  ProgressMode mode_;
  FileHashes* hashes_ = nullptr;
  std::vector<std::unique_ptr<OutputFile>> files_;
};

void WriteGps(const ExportPlan& plan, const std::vector<GpsPoint>& track, OutputFile& file) {
  try {
    WriteGpsTrack(file.Stream(), plan.gps_format, track, "quodex export of " + plan.root);
  } catch (const std::exception&) {
    // Finishing names the file and the system's reason when a write failed.
    file.Finish(ProgressMode::kNone);
    throw;
  }
}

void ReportWritten(std::FILE* said, const std::string& output, const ChannelExport& channel,
                   const ChannelResult& result, GapMode mode) {
  std::fprintf(said, "channel %d: wrote %s: %llu video frames (%llu key), %llu audio\n",
               channel.frames.channel, output.c_str(),
               static_cast<unsigned long long>(result.video),
               static_cast<unsigned long long>(result.key_frames),
               static_cast<unsigned long long>(result.audio));
  if (channel.gaps.empty()) {
    return;
  }
  if (IsRaw(channel.kind)) {
    std::fprintf(said, "channel %d: a raw stream carries no times: %zu gap(s) joined end to end\n",
                 channel.frames.channel, channel.gaps.size());
  } else {
    std::fprintf(said, "channel %d: %zu gap(s) %s, a chapter at each fragment\n",
                 channel.frames.channel, channel.gaps.size(),
                 mode == GapMode::kClose ? "closed" : "kept");
  }
}

// Frames left out and lost, in one line, when the store's damage cost any.
void ReportDamage(std::FILE* said, const ChannelExport& channel, const PumpCounts& counts) {
  if (counts.dropped == 0 && counts.lost.empty()) {
    return;
  }
  std::string text = "channel " + std::to_string(channel.frames.channel) + ": damage: ";
  if (counts.dropped > 0) {
    text +=
        std::to_string(counts.dropped) + (counts.dropped == 1 ? " frame" : " frames") + " dropped";
  }
  if (!counts.lost.empty()) {
    text += std::string(counts.dropped > 0 ? "; " : "") + LostText(counts.Lost(), counts.LostUs()) +
            " in " + std::to_string(counts.lost.size()) + " unreadable " +
            (counts.lost.size() == 1 ? "stretch" : "stretches");
  }
  std::fprintf(said, "%s (see the warnings)\n", text.c_str());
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

// The channel's container and cues; what they are, as written.
ChannelResult WriteChannelFiles(const ExportPlan& plan, const ChannelExport& channel,
                                PipeOutput* pipe, Outputs& outputs,
                                std::vector<WrittenFile>& written, ProgressMode mode) {
  const Target target{pipe == nullptr ? &outputs.Add(channel.output) : nullptr, pipe};
  OutputFile* cues = channel.telemetry_file ? &outputs.Add(*channel.telemetry_file) : nullptr;
  ChannelResult result = WriteChannel(plan, channel, target, cues, mode);
  written.push_back(target.file != nullptr ? outputs.Finish(*target.file) : pipe->Written());
  if (cues != nullptr) {
    written.push_back(outputs.Finish(*cues));
  }
  return result;
}

// One file for every channel: their tracks, or the mosaic when facts is given.
std::vector<ChannelResult> WriteOneFileOutputs(const ExportPlan& plan, PipeOutput* pipe,
                                               Outputs& outputs, WrittenFiles& written,
                                               ProgressMode mode, MosaicFacts* facts) {
  const Target target{pipe == nullptr ? &outputs.Add(plan.channels.front().output) : nullptr, pipe};
  std::vector<OutputFile*> cues;
  for (const ChannelExport& channel : plan.channels) {
    cues.push_back(channel.telemetry_file ? &outputs.Add(*channel.telemetry_file) : nullptr);
  }
  std::vector<ChannelResult> results = facts != nullptr
                                           ? WriteMosaic(plan, target, cues, mode, *facts)
                                           : WriteOneFile(plan, target, cues, mode);
  written[0].push_back(target.file != nullptr ? outputs.Finish(*target.file) : pipe->Written());
  for (size_t i = 0; i < cues.size(); ++i) {
    if (cues[i] != nullptr) {
      written[i].push_back(outputs.Finish(*cues[i]));
    }
  }
  return results;
}

void ReportMosaic(std::FILE* said, const std::string& output, const ExportPlan& plan,
                  const MosaicFacts& facts, uint64_t first_audio_frames) {
  std::string channels;
  for (const ChannelExport& channel : plan.channels) {
    channels += (channels.empty() ? "" : ", ") + std::to_string(channel.frames.channel);
  }
  const std::string how = plan.channels.size() == 1 ? "channel " + channels + " alone"
                                                    : facts.layout + " of channels " + channels;
  std::fprintf(said, "mosaic: wrote %s: %dx%d (%s), %llu frames re-encoded with %s\n",
               output.c_str(), facts.width, facts.height, how.c_str(),
               static_cast<unsigned long long>(facts.frames), kMosaicEncoder);
  const ChannelExport& first = plan.channels.front();
  if (first_audio_frames == 0) {
    std::fprintf(said, "mosaic: no audio: channel %d recorded none\n", first.frames.channel);
  } else if (first.audio == AudioMode::kNone) {
    std::fprintf(said, "mosaic: no audio%s\n",
                 first.kind == OutputKind::kMp4
                     ? ": MP4 carries no PCM (give --audio aac to encode it, or write .mkv or .mov)"
                     : " (--audio none)");
  } else if (plan.channels.size() > 1) {
    std::fprintf(said, "mosaic: the audio is channel %d's; the others' is left out\n",
                 first.frames.channel);
  }
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    if (facts.undecodable[i] > 0) {
      std::fprintf(said, "channel %d: %llu frames could not be decoded; the picture before shows\n",
                   plan.channels[i].frames.channel,
                   static_cast<unsigned long long>(facts.undecodable[i]));
    }
  }
}

int WriteOutputs(const ExportPlan& plan, ProgressMode mode, PipeOutput* pipe) {
  std::FILE* said = pipe != nullptr ? stderr : stdout;
  Outputs outputs(plan.force, plan.Hashed(), mode);
  // After the outputs: its threads stop before the temporary files go.
  FileHashes hashes(mode);
  if (plan.Hashed()) {
    StartHashing(plan, hashes);
    outputs.HashWith(&hashes);
  }
  std::vector<ChannelResult> results;
  WrittenFiles written(plan.channels.size());
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    const ChannelExport& channel = plan.channels[i];
    std::fprintf(said, "channel %d: starts at %s (the key frame at or before the start)\n",
                 channel.frames.channel,
                 LocalTextMs(static_cast<int64_t>(channel.start_pts)).c_str());
    if (!plan.one_file && !plan.mosaic) {
      results.push_back(WriteChannelFiles(plan, channel, pipe, outputs, written[i], mode));
    }
  }
  std::optional<MosaicFacts> mosaic;
  if (plan.mosaic) {
    results = WriteOneFileOutputs(plan, pipe, outputs, written, mode, &mosaic.emplace());
  } else if (plan.one_file) {
    results = WriteOneFileOutputs(plan, pipe, outputs, written, mode, nullptr);
  }
  const std::vector<GpsPoint>& track = TrackOf(results);
  std::optional<WrittenFile> gps;
  if (plan.gps) {
    OutputFile& file = outputs.Add(*plan.gps);
    WriteGps(plan, track, file);
    gps = outputs.Finish(file);
  }
  for (std::vector<WrittenFile>& files : written) {
    for (WrittenFile& file : files) {
      file.Complete(hashes);
    }
  }
  if (gps) {
    gps->Complete(hashes);
  }
  // The sidecars' own hashes are not asked for.
  outputs.HashWith(nullptr);
  for (const Sidecar& sidecar : Sidecars(plan, results, written, gps, hashes, mosaic)) {
    OutputFile& file = outputs.Add(sidecar.name);
    file.Write(DumpJson(sidecar.json) + "\n");
    outputs.Finish(file);
  }
  outputs.PublishAll();
  if (mosaic) {
    ReportMosaic(said, pipe != nullptr ? pipe->name() : plan.channels.front().output.path, plan,
                 *mosaic, results.front().counts.audio);
  }
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    const ChannelExport& channel = plan.channels[i];
    const std::string& output =
        plan.one_file ? plan.channels.front().output.path : channel.output.path;
    if (!mosaic) {
      ReportWritten(said, pipe != nullptr ? pipe->name() : output, channel, results[i], plan.gaps);
    }
    ReportDamage(said, channel, results[i].counts);
    if (channel.telemetry_file) {
      std::fprintf(said, "channel %d: wrote %s: %zu cues\n", channel.frames.channel,
                   channel.telemetry_file->path.c_str(), results[i].gps.size());
    }
  }
  if (gps) {
    std::fprintf(said, "gps: wrote %s: %zu points\n", plan.gps->path.c_str(), track.size());
  }
  return 0;
}

}  // namespace

int WritePlan(const ExportPlan& plan, ProgressMode mode) {
  return WriteOutputs(plan, mode, nullptr);
}

// A reader that closes the pipe early stops the export without a word, as a
// signal would: 128 + SIGPIPE.
constexpr int kReaderGone = 141;

int WriteToPipe(const ExportPlan& plan, ProgressMode mode, int fd, const std::string& name) {
  PipeOutput pipe(fd, name, plan.Hashed());
  try {
    return WriteOutputs(plan, mode, &pipe);
  } catch (const std::exception&) {
    if (pipe.reader_gone()) {
      return kReaderGone;
    }
    throw;
  }
}

int ExportIntoPipe(const StoreSession& session, const ExportRequest& request, ProgressMode mode,
                   const std::function<PipeReader(const ExportPlan&)>& start) {
  InstallInterruptHandlers();
  const ExportPlan plan = PlanExport(session, request);
  const PipeReader reader = start(plan);
  return WriteToPipe(plan, mode, reader.fd, reader.name);
}

}  // namespace quodex::cli
