/*
 * Works out, before any output is written, which fragments go into which output, where each lies
 * on the output's timeline, and what has to be refused. PlanExport picks the fragments per
 * channel; PlanChannel settles format and audio, finds the starting key frame and probes each
 * fragment's start and end. From these come the gaps and shifts that OutputPts applies to a
 * frame's time. The origin and the chapters follow after PlanOneFile, which may still change the
 * shifts. Times are in microseconds, and stretches hold them in UTC.
 */
#include "export/export_plan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "export/gps_writers.h"
#include "h264.h"
#include "output/output_guard.h"
#include "store/store_layout.h"
#include "store/stored_fragment.h"
#include "times.h"

namespace quodex::cli {

namespace {

// Shorter breaks are the recorder's own jitter between fragments.
constexpr uint64_t kGapUs = 1000000;
// MP4 and MOV keep a sample's duration in 31 bits of the track's time
// scale (microseconds here); a longer gap cannot be kept.
constexpr uint64_t kMaxKeptGapUs = 30ULL * 60 * 1000000;
// 25 pictures a second, assumed where too few pictures are found to measure the time between them.
constexpr uint64_t kDefaultFrameUs = 40000;

// A set, so channels come out in ascending order and one named twice is planned once.
std::set<int> ChannelsOf(const std::vector<FragmentEntry>& all, const FragmentQuery& query) {
  std::set<int> channels(query.channels.begin(), query.channels.end());
  if (channels.empty()) {
    for (const FragmentEntry& fragment : all) {
      channels.insert(fragment.channel);
    }
  }
  return channels;
}

// Makes one plan per channel. A channel the user named must have recorded something in the range,
// or the export fails; channels taken from the fragment list are left out quietly, unless none is
// left.
std::vector<ChannelPlan> RangePlans(const std::vector<FragmentEntry>& all,
                                    const ExportRequest& request) {
  if (request.from.empty() || request.to.empty()) {
    throw UsageError("name a FRAGMENT, give --day, or give --from and --to");
  }
  const int64_t from = ParseInstant(request.from);
  const int64_t to = ParseInstant(request.to);
  if (to <= from) {
    throw UsageError("--to must lie after --from");
  }
  std::vector<ChannelPlan> plans;
  for (int channel : ChannelsOf(all, request.query)) {
    ChannelPlan plan{
        channel, FragmentsInRange(all, channel, from, to), from, to, nullptr, nullptr, {}, {}};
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

std::vector<ChannelPlan> ChannelPlans(const std::vector<FragmentEntry>& all,
                                      const ExportRequest& request) {
  const bool names_fragment = !request.query.path.empty() || !request.query.at.empty();
  const bool range = !request.from.empty() || !request.to.empty();
  if (names_fragment && range) {
    throw UsageError(
        "give one of a FRAGMENT (its path, or --channel and --at), --day, or a time range with "
        "--from and --to, not both");
  }
  if (!names_fragment) {
    return RangePlans(all, request);
  }
  std::vector<ChannelPlan> plans;
  for (const FragmentEntry& fragment : ResolveFragments(all, request.query)) {
    // Each resolved fragment becomes a plan of its own without range bounds, so its chapters run
    // to the fragment's end.
    plans.push_back(
        {fragment.channel, {fragment}, std::nullopt, std::nullopt, nullptr, nullptr, {}, {}});
  }
  return plans;
}

// Where a fragment's frames start and its video ends; the end from its last
// key frame on, so that only a little of it is read.
template <typename Reader>
Stretch ProbeStretch(Reader& reader, const FragmentEntry& fragment) {
  Stretch stretch;
  typename Reader::Frame frame;
  stretch.first_pts = reader.Next(&frame) ? frame.pts : fragment.start_second * 1000000ULL;
  // The search reaches two seconds past the end second, for a key frame that runs over. If none is
  // found, the whole fragment is read.
  if (!reader.SeekLastKeyFrame(static_cast<uint64_t>(fragment.start_second) * 1000000,
                               static_cast<uint64_t>(fragment.EndSecond() + 2) * 1000000)) {
    reader.Rewind();
  }
  uint64_t last = stretch.first_pts;
  uint64_t step = kDefaultFrameUs;
  while (reader.Next(&frame)) {
    if (frame.IsVideo() && frame.pts > last) {
      // The jump from first_pts to the last key frame is no frame interval, so the step is
      // measured only from there on. First frame at 10.00 s, key frame at 58.00, pictures at 58.05
      // and 58.10: the step becomes 0.05 s and the end 58.15 s.
      step = last > stretch.first_pts ? frame.pts - last : step;
      last = frame.pts;
    }
  }
  stretch.end_pts = last + step;
  return stretch;
}

// From the session's open data file where it can stand in for a reader, so
// that planning opens no fragment; else through the library, unless the
// fragment lies in a store the library does not hold.
Stretch ProbeStoredStretch(const StoreLayout* layout, const FragmentEntry& fragment, bool library) {
  if (layout != nullptr) {
    if (const auto stored = StoredFragment::Of(*layout, fragment)) {
      return ProbeStretch(*stored, fragment);
    }
    if (!library) {
      throw std::runtime_error(fragment.path + ": the fragment cannot be read from its data file");
    }
    FragmentReader reader(fragment, *layout);
    return ProbeStretch(reader, fragment);
  }
  FragmentReader reader(fragment);
  return ProbeStretch(reader, fragment);
}

// The stretch at its instants, as the export's timeline has them.
Stretch ProbeStretch(const ChannelPlan& plan, size_t i) {
  const FragmentEntry& fragment = plan.fragments[i];
  // The last argument lets a fragment go through the library only if it lies in the session's own
  // store.
  Stretch stretch = ProbeStoredStretch(plan.LayoutOf(i), fragment, plan.LayoutOf(i) == plan.layout);
  // The readers give times on the fragment's own clock; from here on the stretch holds UTC, in
  // which fragments of different zones can be compared.
  stretch.first_pts = static_cast<uint64_t>(fragment.UtcOf(stretch.first_pts));
  stretch.end_pts = static_cast<uint64_t>(fragment.UtcOf(stretch.end_pts));
  return stretch;
}

// Video frames read at the start for a sign of audio, when audio would be
// refused: recorders interleave it within a frame or two.
constexpr int kAudioProbeVideoFrames = 50;

// The key frame a channel starts at, whose parameter sets a track needs
// before its first frame comes, and the time between its first two
// pictures, which the mosaic shows at; whether the start holds audio.
bool ProbeStart(ChannelExport& channel) {
  FragmentReader& reader = *channel.frames.first_reader;
  const bool look_for_audio = !channel.audio_refusal.empty();
  bool audio = false;
  int videos = 0;
  channel.wave = reader.Wave();
  if (!reader.SeekKeyFrame(
          channel.frames.fragments.front().PtsOf(static_cast<int64_t>(channel.start_pts)))) {
    reader.Rewind();
  }
  std::optional<uint64_t> first;
  bool stepped = false;
  channel.frame_step_us = kDefaultFrameUs;
  StreamFrame frame;
  while (reader.Next(&frame)) {
    if (!frame.IsVideo()) {
      audio = audio || frame.kind == QUODEX_FRAME_AUDIO;
      continue;
    }
    ++videos;
    if (channel.start_key_frame.empty() && h264::IsKeyFrame({frame.data, frame.size})) {
      channel.start_key_frame.assign(frame.data, frame.data + frame.size);
    }
    // Until a later picture comes, each one replaces first, so a repeated or backward time is not
    // measured. The step is held between 10 and 200 ms: a pause of 2 s after the first picture
    // counts as 200 ms.
    if (!stepped && first && frame.pts > *first) {
      channel.frame_step_us = std::clamp<uint64_t>(frame.pts - *first, 10000, 200000);
      stepped = true;
    } else if (!stepped) {
      first = frame.pts;
    }
    // When audio would be refused, the search goes on to the first audio frame or the 50th
    // picture, 2 s at 25 a second. If the fragment ends earlier, what was found so far stands, and
    // start_key_frame may be empty.
    if (stepped && !channel.start_key_frame.empty() &&
        (!look_for_audio || audio || videos >= kAudioProbeVideoFrames)) {
      return audio;
    }
  }
  return audio;
}

// A fragment that starts while the one before it still recorded (several
// with one start, as after a reset clock) follows it on the output's
// timeline: otherwise its frames would go back in time and be lost.
void Place(ChannelExport& channel, size_t i, Stretch& stretch, uint64_t previous_end) {
  const auto& fragments = channel.frames.fragments;
  // Called only when previous_end is more than a second past first_pts, so the difference is
  // positive. With the previous end at 100 s and a fragment from 70 to 130 s, placed_us is 30 s
  // and the stretch becomes 100 to 160 s.
  stretch.placed_us = previous_end - stretch.first_pts;
  stretch.first_pts += stretch.placed_us;
  stretch.end_pts += stretch.placed_us;
  // One entry per fragment, zero where nothing moved; not filled at all while no fragment has been
  // placed.
  channel.frames.placed_us.resize(fragments.size(), 0);
  channel.frames.placed_us[i] = static_cast<int64_t>(stretch.placed_us);
  const FragmentEntry& fragment = fragments[i];
  PrintWarning(FragmentId(fragment, fragment.same_second_rank) + " (channel " +
               std::to_string(fragment.channel) + ") starts at " +
               LocalText(fragment.start_utc_us) +
               ", while the fragment before it still recorded: it follows that one in the "
               "output, " +
               Duration(static_cast<double>(stretch.placed_us) / 1e6) + " after its recorded time");
}

// Compares each start with the end of the stretch before it, as already moved by Place. A start
// more than a second early is placed behind that end, one more than a second late makes a gap, and
// anything between counts as continuous.
void PlanStretches(ChannelExport& channel, GapMode mode) {
  const auto& fragments = channel.frames.fragments;
  uint64_t shift = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    Stretch stretch = ProbeStretch(channel.frames, i);
    if (i == 0) {
      stretch.first_pts = channel.start_pts;
    } else {
      const uint64_t previous_end = channel.stretches.back().end_pts;
      // Written as sums, because the times are unsigned and a difference could wrap.
      if (stretch.first_pts + kGapUs < previous_end) {
        Place(channel, i, stretch, previous_end);
      } else if (stretch.first_pts > previous_end + kGapUs) {
        // The gap is listed in both modes, but only closing it adds to the shift, which then holds
        // for later stretches too. Previous end 60 s, next start 360 s: the shift grows by 300 s
        // and the fragment comes out at 60 s.
        channel.gaps.push_back({previous_end, stretch.first_pts});
        shift += mode == GapMode::kClose ? stretch.first_pts - previous_end : 0;
      }
    }
    stretch.shift_us = shift;
    channel.stretches.push_back(stretch);
  }
}

// Built from the last stretch back, so that each chapter ends where the next one starts and a kept
// gap belongs to the chapter before it. Fragments starting at 0 and 60 s with the end at 120 s
// give 60 to 120 first, then 0 to 60 in front of it.
void PlanChapters(ChannelExport& channel, uint64_t origin) {
  auto from_origin = [&](uint64_t pts) {
    const uint64_t at = channel.OutputPts(pts);
    // A time before the origin becomes 0 instead of wrapping around.
    return static_cast<int64_t>(at - std::min(at, origin));
  };
  uint64_t end = channel.stretches.back().end_pts;
  if (channel.frames.to_us) {
    end = std::min(end, static_cast<uint64_t>(*channel.frames.to_us));
  }
  for (size_t i = channel.stretches.size(); i-- > 0;) {
    const int64_t start = from_origin(channel.stretches[i].first_pts);
    const int64_t until =
        channel.chapters.empty() ? from_origin(end) : channel.chapters.front().start_us;
    // Titled with the time it starts at: a clip's first chapter starts at
    // its key frame, not at its fragment's start.
    channel.chapters.insert(channel.chapters.begin(),
                            {start, std::max(start, until),
                             LocalText(static_cast<int64_t>(channel.stretches[i].first_pts -
                                                            channel.stretches[i].placed_us))});
  }
}

// Gives what is written, or throws where --audio and the output contradict each other. Left at
// auto, .mkv and .mov get PCM, MPEG-TS gets AAC and .mp4 gets none, with AudioRefusalFor supplying
// the message should audio turn up.
AudioMode AudioModeFor(const ExportRequest& request, OutputKind kind, const std::string& output) {
  if (request.mosaic && kind == OutputKind::kMp4 && request.audio == "auto") {
    return AudioMode::kNone;  // said when the mosaic is written
  }
  if (kind == OutputKind::kMpegTs) {
    // MPEG-TS carries no plain PCM.
    return request.audio == "none" ? AudioMode::kNone : AudioMode::kAac;
  }
  if (IsRaw(kind) && request.audio == "aac") {
    throw UsageError(output +
                     ": --audio aac goes with .mp4 or .mov outputs; a raw stream "
                     "is written as stored");
  }
  if (kind == OutputKind::kWav) {
    if (request.audio == "none") {
      throw UsageError(output + ": --audio none leaves nothing to write into a .wav");
    }
    return AudioMode::kPcm;
  }
  if (request.audio == "none" || kind == OutputKind::kRawH264) {
    return AudioMode::kNone;
  }
  if (request.audio == "aac" && kind == OutputKind::kMatroska) {
    // Matroska cannot mark the encoder's priming samples, so the video would
    // be shifted against its own time stamps.
    throw UsageError(output + ": --audio aac goes with .mp4 or .mov; .mkv keeps the PCM as it is");
  }
  if (request.audio == "aac") {
    return AudioMode::kAac;
  }
  if (kind == OutputKind::kMp4) {
    return AudioMode::kNone;  // refused at the first audio frame, see AudioRefusalFor
  }
  return AudioMode::kPcm;
}

// An empty text means there is nothing to refuse. Otherwise it serves twice: it makes ProbeStart
// look for audio, and it is the message thrown if some is found.
std::string AudioRefusalFor(const ExportRequest& request, OutputKind kind,
                            const std::string& output) {
  if (kind != OutputKind::kMp4 || request.audio != "auto" || request.mosaic) {
    return "";
  }
  return output +
         ": MP4 cannot carry the recording's PCM audio: give --audio aac "
         "to encode only the audio to AAC (the video stays copied), "
         "--audio none to leave it out, or export to .mkv or .mov to keep "
         "the PCM";
}

void RefuseLongGaps(const ChannelExport& channel, GapMode mode) {
  if (mode == GapMode::kClose ||
      (channel.kind != OutputKind::kMp4 && channel.kind != OutputKind::kMov)) {
    return;
  }
  for (const Gap& gap : channel.gaps) {
    // 30 minutes are 1,800,000,000 microseconds, below the 2,147,483,647 that 31 bits hold. A gap
    // of exactly 30 minutes is still accepted.
    if (gap.to_pts - gap.from_pts > kMaxKeptGapUs) {
      throw std::runtime_error(
          channel.output.path + ": channel " + std::to_string(channel.frames.channel) +
          " has a gap of " + Duration(static_cast<double>(gap.to_pts - gap.from_pts) / 1e6) +
          " from " + LocalTextMs(static_cast<int64_t>(gap.from_pts)) +
          ", longer than MP4 and MOV can keep (" + Duration(kMaxKeptGapUs / 1e6) +
          "): give --gaps close to join the recordings end to end, or export to .mkv");
    }
  }
}

OutputKind KindOf(const ExportRequest& request, const std::string& output) {
  if (IsStandardOutput(output)) {
    return StreamKindOf(request.format);
  }
  if (!request.format.empty()) {
    throw UsageError("--format goes with -o -; a file's extension picks its format");
  }
  return OutputKindOf(output);
}

void CheckTelemetry(const ExportRequest& request, OutputKind kind, const std::string& output) {
  if (request.telemetry && (IsRaw(kind) || kind == OutputKind::kMpegTs)) {
    throw UsageError(output +
                     ": --telemetry adds a subtitle track to .mkv, .mp4 or .mov (or "
                     "-o - --format mkv); give --telemetry-file NAME.srt for a file beside it");
  }
  if (request.telemetry_file.empty()) {
    return;
  }
  if (!TimedTextFormatOf(request.telemetry_file)) {
    throw UsageError(request.telemetry_file + ": --telemetry-file writes .srt or .vtt");
  }
  if (IsRaw(kind)) {
    throw UsageError(output + ": a raw stream has no timeline for --telemetry-file's cues");
  }
}

// An empty name means no sidecar, which is also what Hashed goes by. --sidecar wins over the
// derived name and is the only way to get one with standard output.
std::string SidecarName(const ExportRequest& request, const std::string& output) {
  if (request.no_sidecar) {
    return "";
  }
  if (!request.sidecar.empty()) {
    return request.sidecar;
  }
  return IsStandardOutput(output) ? "" : output + ".json";
}

// An empty path stays an empty OutputName, which CheckOutputs skips.
OutputName NameOf(const std::string& path) {
  return path.empty() ? OutputName{} : NameOutput(path);
}

// Checks that need only the request come before any fragment is opened. The order after that is
// fixed: the layout is set before the reader is opened, ProbeStart seeks to start_pts, and the
// first stretch begins there.
ChannelExport PlanChannel(ChannelPlan frames, const ExportRequest& request, std::string output,
                          GapMode mode, const StoreLayout& layout) {
  ChannelExport channel;
  channel.kind = KindOf(request, output);
  channel.audio = AudioModeFor(request, channel.kind, output);
  channel.audio_refusal = AudioRefusalFor(request, channel.kind, output);
  CheckTelemetry(request, channel.kind, output);
  channel.sidecar = NameOf(SidecarName(request, output));
  // Standard output has no temporary name, and CheckOutputs passes over names without one.
  channel.output = IsStandardOutput(output) ? OutputName{output, ""} : NameOutput(output);
  channel.frames = std::move(frames);
  channel.frames.layout = &layout;
  channel.frames.first_reader = OpenPlanned(channel.frames, 0);
  channel.start_pts = FirstKeyFramePts(channel.frames);
  // ProbeStart stands first so that it runs even when nothing would be refused: it also fills in
  // the wave format, the key frame and the frame step.
  if (ProbeStart(channel) && !channel.audio_refusal.empty()) {
    throw UsageError(channel.audio_refusal);  // else said if audio comes later
  }
  PlanStretches(channel, mode);
  RefuseLongGaps(channel, mode);
  return channel;
}

// The data files that hold a channel's fragments, each once.
void PlanSources(ChannelExport& channel) {
  std::set<std::string> paths;
  for (size_t i = 0; i < channel.frames.fragments.size(); ++i) {
    const FragmentEntry& fragment = channel.frames.fragments[i];
    const DataFileLayout* file =
        FileOfFragment(*channel.frames.LayoutOf(i), fragment.channel, fragment.start_second);
    if (file != nullptr) {
      paths.insert(file->path);
    }
  }
  channel.sources.assign(paths.begin(), paths.end());
}

// Refuses outputs inside the stores, existing ones without --force, and one
// file named for two outputs.
void CheckOutputs(const ExportPlan& plan, const std::vector<JoinedStore>& joined) {
  std::vector<StoreGuard> guards{StoreGuard(plan.root)};
  for (const JoinedStore& store : joined) {
    guards.emplace_back(store.root);
  }
  std::set<std::filesystem::path> named;
  auto check = [&](const OutputName& name) {
    for (const StoreGuard& guard : guards) {
      guard.Check(name.path, plan.force);
    }
    // Compared in canonical form, so that a.mkv and ./a.mkv count as one file; the weak form also
    // takes paths that do not exist yet.
    if (!named.insert(std::filesystem::weakly_canonical(std::filesystem::absolute(name.path)))
             .second) {
      throw UsageError(name.path + ": named for two outputs of this export");
    }
    // Creating the temporary file takes write and search permission on its folder. A bare file
    // name has an empty parent, which means the current folder.
    const std::string folder = std::filesystem::path(name.temp).parent_path().string();
    if (access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
      throw std::runtime_error(name.path + ": cannot be written: " + std::strerror(errno));
    }
  };
  for (const ChannelExport& channel : plan.channels) {
    for (const OutputName& name :
         {channel.output, channel.sidecar, channel.telemetry_file.value_or(OutputName{})}) {
      if (!name.temp.empty()) {
        check(name);
      }
    }
  }
  if (plan.gps) {
    check(*plan.gps);
  }
}

// Standard output and --sidecar take one output; --one-file makes it one.
void CheckOneOutput(const ExportRequest& request, size_t channels) {
  if (request.no_sidecar && !request.sidecar.empty()) {
    throw UsageError("--sidecar and --no-sidecar exclude each other");
  }
  // A mosaic and --one-file give a single output however many channels there are, so both return
  // before the tests on the channel count.
  if (request.mosaic) {
    const OutputKind kind = KindOf(request, request.output);
    if (IsRaw(kind)) {
      throw UsageError(request.output +
                       ": --mosaic writes .mkv, .mp4 or .mov (or -o -): its picture is "
                       "re-encoded, there is no stored stream to write raw");
    }
    return;
  }
  if (request.one_file) {
    const OutputKind kind = KindOf(request, request.output);
    if (kind != OutputKind::kMatroska && kind != OutputKind::kMpegTs) {
      throw UsageError(request.output + ": --one-file writes .mkv (or -o - as mkv or ts)");
    }
    return;
  }
  if (channels > 1 && IsStandardOutput(request.output)) {
    throw UsageError("-o - writes one stream: pick a channel with --channel, or give --one-file");
  }
  if (channels > 1 && !request.sidecar.empty()) {
    throw UsageError(
        "--sidecar names one file: give --one-file, or leave it out for one per "
        "channel");
  }
}

// The tracks of one file share its name, its sidecar and, with closed gaps,
// the gaps every channel has: a gap only some channels have stays.
void PlanOneFile(ExportPlan& plan) {
  // Only the first channel keeps the names. The others would name the same file again and be
  // refused by CheckOutputs.
  for (size_t i = 1; i < plan.channels.size(); ++i) {
    plan.channels[i].output = OutputName{};
    plan.channels[i].sidecar = OutputName{};
  }
  if (plan.gaps != GapMode::kClose) {
    return;
  }
  // Replaces the shifts PlanStretches worked out for each channel alone, with which the channels
  // would drift apart on the shared timeline.
  std::vector<Stretch*> all;
  for (ChannelExport& channel : plan.channels) {
    for (Stretch& stretch : channel.stretches) {
      all.push_back(&stretch);
    }
  }
  std::sort(all.begin(), all.end(),
            [](const Stretch* a, const Stretch* b) { return a->first_pts < b->first_pts; });
  uint64_t shift = 0;
  uint64_t covered = all.front()->first_pts;
  for (Stretch* stretch : all) {
    // covered is the latest end seen in any channel, so only time that no channel recorded is
    // taken out. Channel 1 with 0 to 60 s and 300 to 360 s, channel 2 with 0 to 100 s and 300 to
    // 360 s: the shift becomes 200 s, both go on at 100 s, and channel 1 keeps a gap of 40 s.
    if (stretch->first_pts > covered + kGapUs) {
      shift += stretch->first_pts - covered;
    }
    stretch->shift_us = shift;
    covered = std::max(covered, stretch->end_pts);
  }
}

}  // namespace

uint64_t ChannelExport::OutputPts(uint64_t pts) const {
  // A frame belongs to the stretch whose gap midpoint it has passed.
  uint64_t shift = 0;
  for (size_t i = 0; i < stretches.size(); ++i) {
    // Halved before adding, so that the sum cannot overflow. An end at 60 s and a start at 360 s
    // with a shift of 300 s meet at 210 s: a frame at 61 s stays there, one at 360 s comes out at
    // 60 s. The last boundary passed decides.
    const uint64_t boundary =
        i == 0 ? 0 : stretches[i - 1].end_pts / 2 + stretches[i].first_pts / 2;
    if (pts >= boundary) {
      shift = stretches[i].shift_us;
    }
  }
  return pts - shift;
}

namespace {

// Which store each of a channel's fragments lies in, when several are joined.
void PlaceInStores(ChannelPlan& frames, const std::vector<JoinedStore>& joined) {
  if (joined.empty()) {
    return;
  }
  for (const FragmentEntry& fragment : frames.fragments) {
    const StoreLayout* layout = nullptr;
    for (const JoinedStore& store : joined) {
      // The separator is part of the match, so that a root ending in card1 does not claim the
      // files under card10.
      if (fragment.path.starts_with(store.root + '\\')) {
        layout = store.layout;
      }
    }
    frames.layouts.push_back(layout != nullptr ? layout : frames.layout);
  }
}

}  // namespace

ExportPlan PlanExport(const StoreSession& session, const ExportRequest& request) {
  return PlanExport(session, request, {});
}

ExportPlan PlanExport(const StoreSession& session, const ExportRequest& request,
                      const std::vector<JoinedStore>& joined) {
  std::vector<FragmentEntry> all = session.AllFragments();
  for (const JoinedStore& store : joined) {
    all.insert(all.end(), store.fragments.begin(), store.fragments.end());
  }
  ExportPlan plan;
  plan.root = request.root;
  plan.layout = &session.layout();
  plan.index = (std::filesystem::path(request.root) / "index").string();
  if (!request.from.empty()) {
    plan.from = request.from;
    plan.to = request.to;
  }
  plan.day = request.day;
  plan.zone = ZoneName();
  plan.gaps = request.gaps == "close" ? GapMode::kClose : GapMode::kKeep;
  plan.force = request.force;
  plan.crc = !request.no_crc;
  if (!request.gps.empty()) {
    const std::optional<GpsFormat> format = GpsFormatOf(request.gps);
    if (!format) {
      throw UsageError(request.gps + ": the GPS track is written as " + GpsTrackExtensions());
    }
    plan.gps = NameOutput(request.gps);
    plan.gps_format = *format;
  }
  plan.telemetry = request.telemetry;
  plan.units = request.units == "imperial" ? Units::kImperial : Units::kMetric;
  plan.to_stdout = IsStandardOutput(request.output);
  plan.one_file = request.one_file;
  plan.mosaic = request.mosaic;
  // The result is dropped; the call is there to refuse a --format beside a file name before
  // fragments are picked or opened.
  KindOf(request, request.output);
  std::vector<ChannelPlan> frames = ChannelPlans(all, request);
  CheckOneOutput(request, frames.size());
  for (ChannelPlan& channel : frames) {
    // Set before PlaceInStores, which falls back on it for fragments outside the joined stores.
    channel.layout = &session.layout();
    PlaceInStores(channel, joined);
    const bool own_name = frames.size() == 1 || request.one_file || request.mosaic;
    // Copied out because the channel is moved into PlanChannel, and the number is needed again for
    // the telemetry file's name.
    const int number = channel.channel;
    std::string output =
        own_name ? request.output : ChannelOutputName(request.output, channel.channel);
    // Asked before push_back, so it is false for the first channel and true for later ones.
    const bool in_mosaic = request.mosaic && !plan.channels.empty();
    plan.channels.push_back(
        PlanChannel(std::move(channel), request, output, plan.gaps, session.layout()));
    if (in_mosaic) {
      // Its picture joins the first channel's; the sound is the first's.
      plan.channels.back().audio = AudioMode::kNone;
    } else if (!request.telemetry_file.empty()) {
      plan.channels.back().telemetry_file = NameOutput(
          frames.size() == 1 || request.mosaic ? request.telemetry_file
                                               : ChannelOutputName(request.telemetry_file, number));
      // CheckTelemetry refused every other extension.
      plan.channels.back().telemetry_format =
          TimedTextFormatOf(request.telemetry_file).value_or(TimedTextFormat::kSubRip);
    }
  }
  // Has to come before the origin and the chapters, which both go through OutputPts and so depend
  // on the shifts it may change.
  if (plan.one_file || plan.mosaic) {
    PlanOneFile(plan);
  }
  plan.origin_pts = UINT64_MAX;
  for (const ChannelExport& channel : plan.channels) {
    plan.origin_pts = std::min(plan.origin_pts, channel.OutputPts(channel.start_pts));
  }
  for (ChannelExport& channel : plan.channels) {
    PlanChapters(channel, plan.origin_pts);
    PlanSources(channel);
  }
  // Comes after PlanOneFile has cleared the shared names and the telemetry names are set.
  CheckOutputs(plan, joined);
  return plan;
}

bool ExportPlan::Hashed() const {
  return std::any_of(channels.begin(), channels.end(),
                     [](const ChannelExport& channel) { return !channel.sidecar.path.empty(); });
}

}  // namespace quodex::cli
