// days and ls: what the store holds, through the search exports.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_text.h"
#include "store/fragment_select.h"
#include "times.h"

namespace quodex::cli {

namespace {

// One entry for each channel, joined by commas. The stored milliseconds are divided because
// Duration is given seconds here. A day without channels gives an empty text.
std::string RecordedText(const RecordedDay& day) {
  std::string text;
  for (const auto& [channel, ms] : day.recorded_ms) {
    text += (text.empty() ? "" : ", ") + std::to_string(channel) + ": " +
            Duration(static_cast<double>(ms) / 1000);
  }
  return text;
}

std::string ChannelsText(const RecordedDay& day) {
  std::string text;
  for (const auto& entry : day.recorded_ms) {
    text += (text.empty() ? "" : ",") + std::to_string(entry.first);
  }
  return text;
}

// JSON keys have to be strings, so a channel appears as a number in the channels array and as text
// in recorded_s_by_channel: 1500 ms on channel 2 becomes "2": 1.5.
nlohmann::json DayJson(const RecordedDay& day) {
  // Made as an array and an object explicitly: a default json value is null, and a day without
  // channels would then print null where readers expect [] and {}.
  nlohmann::json channels = nlohmann::json::array();
  nlohmann::json recorded = nlohmann::json::object();
  for (const auto& [channel, ms] : day.recorded_ms) {
    channels.push_back(channel);
    recorded[std::to_string(channel)] = static_cast<double>(ms) / 1000;
  }
  return {{"day", day.day},
          {"fragments", day.fragments.size()},
          {"channels", channels},
          {"recorded_s_by_channel", recorded}};
}

// Each day is built and written in turn, so the whole listing is never held as one JSON tree.
void PrintDaysJson(const std::string& root, const std::vector<RecordedDay>& days) {
  JsonWriter out(stdout, 2);
  out.BeginObject().Key("days").BeginArray();
  for (const RecordedDay& day : days) {
    out.Value(DayJson(day));
  }
  out.EndArray().Path("root", root).EndObject();
}

int RunDays(const std::string& root, bool json) {
  const StoreSession session(root);
  const auto days = RecordedDays(session.AllFragments());
  if (json) {
    PrintDaysJson(root, days);
    return 0;
  }
  std::printf("%-10s  %9s  %8s  %s\n", "day", "fragments", "channels", "recorded per channel");
  for (const RecordedDay& day : days) {
    // The widths are minimums: a long channel list is printed whole and pushes the last column to
    // the right.
    std::printf("%-10s  %9zu  %8s  %s\n", day.day.c_str(), day.fragments.size(),
                ChannelsText(day).c_str(), RecordedText(day).c_str());
  }
  return 0;
}

// An empty day or an empty channel list means no filter on it.
struct LsArgs {
  std::string root;
  std::string day;
  std::vector<int> channels;
  bool json = false;
};

// What ls shows, as indexes into all by start, then channel.
std::vector<size_t> Listed(const StoreSession& session, const std::vector<FragmentEntry>& all,
                           const LsArgs& args) {
  const std::string day = args.day.empty() ? "" : DayText(args.day);
  // The order is settled before the filter, and erase_if keeps the survivors in their order, so
  // what is left needs no second sort.
  std::vector<size_t> listed = ListingOrder(all);
  std::erase_if(listed, [&](size_t i) {
    const bool channel_wanted =
        args.channels.empty() || std::find(args.channels.begin(), args.channels.end(),
                                           all[i].channel) != args.channels.end();
    return !channel_wanted || (!day.empty() && RecorderDay(all[i]) != day);
  });
  // Only a filter that matches nothing is an error. An empty store listed without one gives an
  // empty table or array.
  if (listed.empty() && (!day.empty() || !args.channels.empty())) {
    throw std::runtime_error(
        session.root() + ": nothing recorded" + (day.empty() ? "" : " on " + args.day) +
        (args.channels.empty() ? "" : " by the channels asked for") + " (see 'quodex days')");
  }
  return listed;
}

// Members in the order the whole-tree output had them.
void WriteFragment(JsonWriter& out, const FragmentEntry& fragment, const std::string& id,
                   const std::optional<int64_t>& gap) {
  out.BeginObject();
  out.Key("channel").Int(fragment.channel);
  out.Key("duration_s").Double(fragment.duration_ms / 1000.0);
  out.Key("end").String(LocalText(fragment.EndUtcUs()));
  out.Key("gap_before_s");
  // A null gap and a gap of 0 differ: null says there is no value to give, 0 that the fragments
  // join without a pause.
  if (gap) {
    out.Int(*gap);
  } else {
    out.Null();
  }
  out.Key("id").String(id);
  out.Path("path", fragment.path);
  out.Key("start").String(LocalText(fragment.start_utc_us));
  // Whole seconds: the division drops the fraction, so 1611561600500000 us gives 1611561600.
  // start_utc keeps the milliseconds.
  out.Key("start_unix").Int(fragment.start_utc_us / 1000000);
  out.Key("start_utc").String(UtcTextMs(fragment.start_utc_us));
  out.EndObject();
}

// As printf's "%-*s" and "%*s" pad: a longer text stays whole.
void AppendPadded(std::string& line, std::string_view text, size_t width, bool left) {
  // The sizes are unsigned, so the comparison comes first: without it a text longer than the
  // column would wrap to a huge pad. "3" in a width of 7 gets 6 spaces. Widths count bytes, not
  // characters.
  const size_t pad = text.size() < width ? width - text.size() : 0;
  if (!left) {
    line.append(pad, ' ');
  }
  line += text;
  if (left) {
    line.append(pad, ' ');
  }
}

// Built by hand: printf's parsing cost more than the rest of a row.
void PrintFragmentRow(const FragmentEntry& fragment, const std::string& id,
                      const std::optional<int64_t>& gap) {
  std::string gap_text = "-";
  if (gap) {
    // Zero is tested first, then the sign, so that Duration only gets gaps above 0. The "-" set
    // before stays when there is no gap value at all.
    gap_text = *gap == 0 ? "none" : *gap < 0 ? "overlap" : Duration(static_cast<double>(*gap));
  }
  std::string line;
  AppendPadded(line, id, 17, true);
  line += "  ";
  AppendPadded(line, std::to_string(fragment.channel), 7, false);
  line += "  ";
  AppendPadded(line, LocalText(fragment.start_utc_us), 25, true);
  line += "  ";
  AppendPadded(line, Duration(fragment.duration_ms / 1000.0), 10, false);
  line += "  ";
  AppendPadded(line, gap_text, 10, true);
  line += "  ";
  line += fragment.path;
  line += '\n';
  // Written by length in one call, so the path's bytes go out as they are and nothing in them is
  // read as a format.
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int RunLs(const LsArgs& args) {
  const StoreSession session(args.root);
  const std::vector<FragmentEntry> all = session.AllFragments();
  // Ids are made from all fragments, not only those listed, so the filters do not change what a
  // fragment is called.
  const std::vector<std::string> ids = FragmentIds(all);
  const std::vector<size_t> listed = Listed(session, all, args);
  const auto gaps = GapsBefore(all, listed);
  if (args.json) {
    JsonWriter out(stdout, 2);
    out.BeginObject().Key("fragments").BeginArray();
    for (size_t k = 0; k < listed.size(); ++k) {
      // Two kinds of index: ids and all go by a fragment's place in the store, so they take
      // listed[k], while gaps runs parallel to listed and takes k itself.
      WriteFragment(out, all[listed[k]], ids[listed[k]], gaps[k]);
    }
    out.EndArray().Path("root", args.root).Key("zone").String(ZoneName()).EndObject();
    return 0;
  }
  std::printf("zone: %s\n", ZoneName().c_str());
  std::printf("%-17s  %7s  %-25s  %10s  %-10s  %s\n", "id", "channel", "start", "duration",
              "gap before", "fragment");
  for (size_t k = 0; k < listed.size(); ++k) {
    PrintFragmentRow(all[listed[k]], ids[listed[k]], gaps[k]);
  }
  return 0;
}

}  // namespace

void PrintJson(const std::string& text) {
  std::printf("%s\n", text.c_str());
}

void AddDaysCommand(CLI::App& app, const GlobalOptions&, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "days",
      "List the days on the recorder's clock: fragments, channels and the time each channel "
      "recorded");
  // CLI11 fills these during parsing, after this function has returned, so they live on the heap.
  // The lambdas copy the shared pointers and keep them alive until the command has run.
  auto root = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  command->add_option("ROOT", *root, "The store's root folder (holding index and STV*.DAT)")
      ->required();
  command->add_flag("--json", *json, "Print JSON instead of a table");
  // The callback only stores the work in *run; nothing is read from the store while the command
  // line is still being parsed.
  command->callback([=] { *run = [=] { return RunDays(*root, *json); }; });
}

void AddLsCommand(CLI::App& app, const GlobalOptions&, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "ls",
      "List the fragments of a day (or of every day) by start: id, channel, start time on the "
      "recorder's clock with the zone's offset, duration and the gap since the channel's "
      "previous fragment");
  auto args = std::make_shared<LsArgs>();
  command->add_option("ROOT", args->root, "The store's root folder")->required();
  command->add_option("DAY", args->day,
                      "A day on the recorder's clock such as 2021-01-25; every day when left out");
  command->add_option("--channel", args->channels, "Only this channel; repeat for several");
  command->add_flag("--json", args->json, "Print JSON instead of a table");
  // The inner lambda copies the pointer, not the arguments, so RunLs sees the values as they stand
  // when it is called.
  command->callback([=] { *run = [=] { return RunLs(*args); }; });
}

}  // namespace quodex::cli
