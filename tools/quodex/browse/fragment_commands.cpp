// info and frames: one fragment, through the file exports.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "h264.h"
#include "json_text.h"
#include "media/av_library.h"
#include "store/fragment_select.h"
#include "store/frame_stats.h"
#include "times.h"

namespace quodex::cli {

namespace {

struct FragmentArgs {
  std::string root;
  FragmentQuery query;
  bool json = false;
};

// The braces give the two 32-bit fields a fixed-width type for the JSON, and refuse to compile if
// that could lose part of the value.
nlohmann::json WaveJson(const WaveInfo& wave) {
  const WaveFormat& f = wave.format;
  return {{"format_tag", f.wFormatTag},
          {"channels", f.nChannels},
          {"samples_per_second", uint32_t{f.nSamplesPerSec}},
          {"bytes_per_second", uint32_t{f.nAvgBytesPerSec}},
          {"block_align", f.nBlockAlign},
          {"bits_per_sample", f.wBitsPerSample},
          {"audio_block_size", wave.block_size},
          {"audio_type", wave.type},
          {"audio_param", wave.param}};
}

// Holds copies, so it stays valid after the list of all fragments that Describe looked through is
// gone.
struct Described {
  FragmentEntry fragment;
  std::string id;
};

// The whole list is needed twice: to resolve the query, and to work out the id, which IdOf derives
// from the fragment together with the others.
Described Describe(const FragmentArgs& args, const StoreSession& session) {
  const std::vector<FragmentEntry> all = session.AllFragments();
  const FragmentEntry fragment = ResolveFragment(all, args.query);
  return {fragment, IdOf(all, fragment)};
}

nlohmann::json InfoJson(const Described& described, const FileInfo& info, const WaveInfo& wave,
                        const FrameStats& stats) {
  const FragmentEntry& fragment = described.fragment;
  const uint64_t start_pts = uint64_t{info.startPts};
  const uint64_t end_pts = uint64_t{info.endPts};
  // first_pts and last_pts are null when no frame was counted, because 0 could be a real time
  // stamp. start_pts and end_pts come from the file information instead, so the two pairs need not
  // agree.
  nlohmann::json j = {
      {"id", described.id},
      {"zone", ZoneName()},
      {"channel", info.channel},
      {"start", LocalText(fragment.start_utc_us)},
      {"start_utc", UtcTextMs(fragment.start_utc_us)},
      {"end", LocalText(fragment.EndUtcUs())},
      {"duration_ms", uint32_t{info.durationMs}},
      {"frame_rate", info.frameRate},
      {"start_pts", start_pts},
      {"end_pts", end_pts},
      {"wave_format", WaveJson(wave)},
      {"frames",
       {{"video", stats.video},
        {"key", stats.key_frames},
        {"audio", stats.audio},
        {"gps", stats.gps},
        {"video_bytes", stats.video_bytes},
        {"audio_bytes", stats.audio_bytes}}},
      {"first_pts", stats.any ? nlohmann::json(stats.first_pts) : nlohmann::json(nullptr)},
      {"last_pts", stats.any ? nlohmann::json(stats.last_pts) : nlohmann::json(nullptr)}};
  // The path is not put in the list above: its bytes need not be UTF-8, and nlohmann's dump throws
  // by default on a string that is not.
  PutPath(j, "path", fragment.path);
  return j;
}

// The path as it stands: a terminal shows whatever bytes it has.
void PrintInfo(const nlohmann::json& j, const std::string& path) {
  // The text is printed from the same JSON that --json prints, so a key renamed in InfoJson or
  // WaveJson has to be renamed here too.
  const auto& w = j["wave_format"];
  const auto& f = j["frames"];
  std::printf("zone: %s\n", j["zone"].get<std::string>().c_str());
  std::printf("id           %s\n", j["id"].get<std::string>().c_str());
  std::printf("fragment     %s\n", path.c_str());
  std::printf("channel      %d\n", j["channel"].get<int>());
  std::printf("start        %s (%s)\n", j["start"].get<std::string>().c_str(),
              j["start_utc"].get<std::string>().c_str());
  std::printf("end          %s\n", j["end"].get<std::string>().c_str());
  std::printf("duration     %s\n", Duration(j["duration_ms"].get<double>() / 1000).c_str());
  std::printf("frame rate   %d\n", j["frame_rate"].get<int>());
  // dump() prints 64-bit numbers without a format for their width. The first and last pts below
  // use it as well, where it also turns a missing value into the word null.
  std::printf("pts          %s .. %s (from the file information)\n", j["start_pts"].dump().c_str(),
              j["end_pts"].dump().c_str());
  std::printf("audio        format %d, %d channel(s), %d Hz, %d bits\n", w["format_tag"].get<int>(),
              w["channels"].get<int>(), w["samples_per_second"].get<int>(),
              w["bits_per_sample"].get<int>());
  std::printf("frames       %s video (%s key), %s audio, %s gps\n", f["video"].dump().c_str(),
              f["key"].dump().c_str(), f["audio"].dump().c_str(), f["gps"].dump().c_str());
  std::printf("first pts    %s\n", j["first_pts"].dump().c_str());
  std::printf("last pts     %s\n", j["last_pts"].dump().c_str());
}

int RunInfo(const FragmentArgs& args, ProgressMode mode) {
  const StoreSession session(args.root);
  const Described described = Describe(args, session);
  FragmentReader reader(described.fragment, session.layout());
  // Progress is measured in seconds of recording, not in bytes or frames, so its total is the
  // fragment's duration.
  Progress progress(mode, "reading", described.fragment.duration_ms / 1000.0, "s");
  const FrameStats stats = CountFrames(reader, progress);
  const nlohmann::json j = InfoJson(described, reader.Info(), reader.Wave(), stats);
  if (args.json) {
    PrintJson(DumpJson(j));
  } else {
    PrintInfo(j, described.fragment.path);
  }
  return 0;
}

// Frames that are neither video nor audio are all called gps. Whether a video frame is a key frame
// is read from its H.264 data, not from the frame's kind.
const char* KindName(const StreamFrame& frame) {
  if (frame.IsVideo()) {
    return h264::IsKeyFrame({frame.data, frame.size}) ? "video-key" : "video";
  }
  return frame.kind == QUODEX_FRAME_AUDIO ? "audio" : "gps";
}

uint32_t Crc32(const StreamFrame& frame) {
  // The qualifier is needed: inside this function the plain name finds the function itself and
  // hides the one in cli.
  return cli::Crc32({frame.data, frame.size});
}

void WriteFrame(JsonWriter& out, const FragmentEntry& fragment, const StreamFrame& frame) {
  out.BeginObject();
  out.Key("crc32").Unsigned(Crc32(frame));
  out.Key("kind").String(KindName(frame));
  out.Key("pts").Unsigned(frame.pts);
  out.Key("size").Unsigned(frame.size);
  out.Key("time").String(LocalTextMs(fragment.UtcOf(frame.pts)));
  out.EndObject();
}

// Prints each frame as it is read instead of collecting them, so memory does not grow with the
// number of frames. The price is that an error midway leaves the output unfinished.
int RunFrames(const FragmentArgs& args, ProgressMode mode) {
  const StoreSession session(args.root);
  const Described described = Describe(args, session);
  const FragmentEntry& fragment = described.fragment;
  FragmentReader reader(fragment, session.layout());
  Progress progress(mode, "reading", fragment.duration_ms / 1000.0, "s");
  // Filled only for --json, so the tests of out in the loop and after it also tell which of the
  // two forms is being written.
  std::optional<JsonWriter> out;
  if (args.json) {
    out.emplace(stdout, 1);
    out->BeginObject().Key("frames").BeginArray();
  } else {
    std::printf("#fragment: %s\n#id: %s\n#zone: %s\n#kind, pts, size, crc32\n",
                fragment.path.c_str(), described.id.c_str(), ZoneName().c_str());
  }
  StreamFrame frame;
  uint64_t first = 0;
  // started is false in the first pass only, as the loop's last expression sets it after each
  // body. Next reuses the one frame, so everything needed from it is written before the following
  // call.
  for (bool started = false; reader.Next(&frame); started = true) {
    // Keeps the first frame's pts, since time stamps need not start at 0. With a first pts of
    // 5000000 us, a frame at 7000000 us is 2 seconds in. A flag marks the first pass because a pts
    // of 0 is possible.
    first = started ? first : frame.pts;
    if (out) {
      WriteFrame(*out, fragment, frame);
    } else {
      std::printf("%s, %" PRIu64 ", %zu, 0x%08x\n", KindName(frame), frame.pts, frame.size,
                  Crc32(frame));
    }
    progress.Update(SecondsSince(frame.pts, first));
  }
  progress.Finish();
  // Closes the array and object opened before the loop. A fragment without frames still gives a
  // complete document with an empty array.
  if (out) {
    out->EndArray().Key("id").String(described.id).Path("path", fragment.path);
    out->Key("zone").String(ZoneName()).EndObject();
  }
  return 0;
}

// The options keep pointers into *args, so the caller has to hold the returned pointer until
// parsing is over; both commands do so by capturing it in their callbacks.
std::shared_ptr<FragmentArgs> AddFragmentCommand(CLI::App& command) {
  auto args = std::make_shared<FragmentArgs>();
  command.add_option("ROOT", args->root, "The store's root folder")->required();
  AddFragmentOptions(command, &args->query, false);
  command.add_flag("--json", args->json, "Print JSON instead of text");
  return args;
}

}  // namespace

// query is written during parsing, after this call has returned, and must live that long. None of
// the options is marked as required here, so leaving both FRAGMENT and --at out is not caught at
// this point.
void AddFragmentOptions(CLI::App& command, FragmentQuery* query, bool several_channels) {
  command.add_option("FRAGMENT", query->path,
                     "The fragment's id (20210125/080000) or virtual path as 'quodex ls' shows "
                     "them; the channels that started recording in the same second share both");
  auto* channel = command.add_option(
      "--channel", query->channels,
      several_channels ? "Channel; repeat for several channels (every channel when left out)"
                       : "The fragment's channel");
  if (!several_channels) {
    // The target is a vector, for which CLI11 would accept a run of values after one --channel;
    // this limits it to one.
    channel->expected(1);
  }
  command.add_option("--at", query->at,
                     "Instead of a FRAGMENT, a time inside it, ISO 8601: a reading of the "
                     "recorder's clock (2021-01-25T08:00:00, seconds optional) unless it carries "
                     "an offset (+01:00, +0100 or Z). A reading that the zone skips or that "
                     "occurs twice when the clocks change is refused: add the offset meant");
}

void AddDayOption(CLI::App& command, std::string* from, std::string* to) {
  CLI::Option* day_option = command.add_option_function<std::string>(
      "--day",
      [from, to](const std::string& day) {
        try {
          // Sets both ends from one day. DayBounds runs before the assignment, so a day it rejects
          // leaves from and to as they were.
          std::tie(*from, *to) = DayBounds(day);
        } catch (const std::invalid_argument& error) {
          // CLI11 reports its own error type as a mistake in the command line, with the option's
          // name; an invalid_argument would pass through the parser instead.
          throw CLI::ValidationError("--day", error.what());
        }
      },
      "Instead of --from and --to, a whole day on the recorder's clock (2021-01-25), from "
      "its midnight to the next");
  // Has to be called after the command's other options are added, since it only sees those that
  // exist already. A command that lacks one of these names gets null for it and skips it.
  for (const char* other : {"--from", "--to", "FRAGMENT", "--at"}) {
    if (CLI::Option* option = command.get_option_no_throw(other)) {
      // The exclusion works both ways, so the order on the command line does not matter.
      day_option->excludes(option);
    }
  }
}

void AddInfoCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "info",
      "Describe one fragment: file information, audio format, frame counts by kind, "
      "key frames, first and last time stamps");
  auto args = AddFragmentCommand(*command);
  // globals is captured by reference and must outlive the stored run. Its progress text is parsed
  // only when the command runs, so a global option that comes later on the command line still
  // counts.
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunInfo(*args, ParseProgressMode(globals.progress)); };
  });
}

void AddFramesCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command =
      app.add_subcommand("frames",
                         "One line per frame of a fragment: kind, pts (microseconds), size and the "
                         "CRC-32 of the data as the library delivers it");
  auto args = AddFragmentCommand(*command);
  // args is copied into both lambdas, which keeps the parsed values alive once this function and
  // the parser's callback have returned.
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunFrames(*args, ParseProgressMode(globals.progress)); };
  });
}

}  // namespace quodex::cli
