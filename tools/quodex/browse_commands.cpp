// days and ls: what the store holds, through the search exports.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "times.h"

namespace quodex::cli {

namespace {

struct DaySummary {
  size_t fragments = 0;
  // Ordered by channel number, so the table and the JSON list channels in ascending order. A
  // channel whose fragments add up to 0 ms still has an entry.
  std::map<int, uint64_t> recorded_ms;  // by channel
};

// Days as the recorder's clock has them, which the library's day folders
// follow only while the zone's offset equals its bias.
std::map<std::string, DaySummary> Summarise(const std::vector<FragmentEntry>& all) {
  std::map<std::string, DaySummary> days;
  for (const FragmentEntry& fragment : all) {
    // The first fragment of a day creates its zeroed summary here. A fragment counts wholly
    // towards the day it starts on, even if it runs past midnight. The %F text puts the year
    // first, so the map's text order is also the order of the days.
    DaySummary& day = days[RecorderClock(fragment.start_second, "%F")];
    ++day.fragments;
    day.recorded_ms[fragment.channel] += fragment.duration_ms;
  }
  return days;
}

std::string RecordedText(const DaySummary& day) {
  std::string text;
  for (const auto& [channel, ms] : day.recorded_ms) {
    // to_string makes this a std::string concatenation; the two literals alone are plain char
    // pointers. The separator is empty only before the first channel.
    text += (text.empty() ? "" : ", ") + std::to_string(channel) + ": " +
            Duration(static_cast<double>(ms) / 1000);
  }
  return text;
}

// Leaves out the space after the comma, unlike RecordedText, so that channels 1 and 2 give "1,2"
// and the table cell stays one word.
std::string ChannelsText(const DaySummary& day) {
  std::string text;
  for (const auto& entry : day.recorded_ms) {
    text += (text.empty() ? "" : ",") + std::to_string(entry.first);
  }
  return text;
}

nlohmann::json DayJson(const std::string& name, const DaySummary& day) {
  nlohmann::json channels = nlohmann::json::array();
  nlohmann::json recorded = nlohmann::json::object();
  for (const auto& [channel, ms] : day.recorded_ms) {
    channels.push_back(channel);
    // JSON object keys must be text, so the channel number is turned into a string here, while the
    // channels array keeps it as a number. 1500 ms is written as 1.5.
    recorded[std::to_string(channel)] = static_cast<double>(ms) / 1000;
  }
  return {{"day", name},
          {"fragments", day.fragments},
          {"channels", channels},
          {"recorded_s_by_channel", recorded}};
}

int RunDays(const std::string& root, bool json) {
  const StoreSession session(root);
  const auto days = Summarise(session.AllFragments());
  if (json) {
    // Made an array explicitly: a default json value is null, and a store without fragments should
    // print an empty list.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, day] : days) {
      list.push_back(DayJson(name, day));
    }
    PrintJson(nlohmann::json{{"root", root}, {"days", list}}.dump(2));
    return 0;
  }
  std::printf("%-10s  %9s  %8s  %s\n", "day", "fragments", "channels", "recorded per channel");
  for (const auto& [name, day] : days) {
    // The widths repeat those of the heading above and must change with it. They are minimums: a
    // longer channel list pushes its own row to the right and is not cut.
    std::printf("%-10s  %9zu  %8s  %s\n", name.c_str(), day.fragments, ChannelsText(day).c_str(),
                RecordedText(day).c_str());
  }
  return 0;
}

// An empty day stands for every day and an empty channel list for every channel, which is also
// what the options leave when they are not given.
struct LsArgs {
  std::string root;
  std::string day;
  std::vector<int> channels;
  bool json = false;
};

// ListFragments gets the whole store before the filters apply, so an entry's id does not depend on
// the day or channels asked for.
std::vector<ListedFragment> ListedFragments(const StoreSession& session, const LsArgs& args) {
  const std::string day = args.day.empty() ? "" : DayText(args.day);
  std::vector<ListedFragment> listed;
  for (ListedFragment& entry : ListFragments(session.AllFragments())) {
    const bool channel_wanted =
        args.channels.empty() || std::find(args.channels.begin(), args.channels.end(),
                                           entry.fragment.channel) != args.channels.end();
    if (channel_wanted && (day.empty() || RecorderDay(entry.fragment) == day)) {
      listed.push_back(std::move(entry));
    }
  }
  // An empty result is an error only when a filter was given; an empty store listed without one
  // returns an empty list. Asking for day 2021-01-25 alone gives "nothing recorded on 2021-01-25",
  // with the day as the user typed it.
  if (listed.empty() && (!day.empty() || !args.channels.empty())) {
    throw std::runtime_error(
        session.root() + ": nothing recorded" + (day.empty() ? "" : " on " + args.day) +
        (args.channels.empty() ? "" : " by the channels asked for") + " (see 'quodex days')");
  }
  return listed;
}

nlohmann::json FragmentJson(const ListedFragment& entry, const std::optional<int64_t>& gap) {
  const FragmentEntry& fragment = entry.fragment;
  // The cast comes before the multiplication so that the product is formed in 64 bits: 10000
  // seconds is already 10000000000 microseconds, more than 32 bits hold.
  const uint64_t start_pts = static_cast<uint64_t>(fragment.start_second) * 1000000;
  nlohmann::json json = {{"id", entry.id},
                         {"path", fragment.path},
                         {"channel", fragment.channel},
                         {"start", LocalIso(fragment.start_second)},
                         {"start_utc", UtcIsoUs(start_pts)},
                         {"start_unix", UtcUs(start_pts) / 1000000},
                         {"end", LocalIso(fragment.EndSecond())},
                         {"duration_s", fragment.duration_ms / 1000.0}};
  // Tests whether a gap is present, not its value: a gap of 0 is written as 0, and null is left
  // for a fragment without one. The key is there in both cases.
  json["gap_before_s"] = gap ? nlohmann::json(*gap) : nlohmann::json(nullptr);
  return json;
}

void PrintFragmentRow(const ListedFragment& entry, const std::optional<int64_t>& gap) {
  const FragmentEntry& fragment = entry.fragment;
  std::string gap_text = "-";
  if (gap) {
    // Zero and negative gaps are sorted out before Duration is called, so it gets positive values
    // only: 0 prints "none", -5 prints "overlap" and 90 goes through Duration. A missing gap keeps
    // the dash.
    gap_text = *gap == 0 ? "none" : *gap < 0 ? "overlap" : Duration(static_cast<double>(*gap));
  }
  std::printf("%-17s  %7d  %-25s  %10s  %-10s  %s\n", entry.id.c_str(), fragment.channel,
              LocalIso(fragment.start_second).c_str(),
              Duration(fragment.duration_ms / 1000.0).c_str(), gap_text.c_str(),
              fragment.path.c_str());
}

int RunLs(const LsArgs& args) {
  const StoreSession session(args.root);
  const auto listed = ListedFragments(session, args);
  std::vector<FragmentEntry> fragments;
  for (const ListedFragment& entry : listed) {
    fragments.push_back(entry.fragment);
  }
  // Gaps are worked out among the listed fragments only, so with a DAY given, nothing from the day
  // before is taken into account. The copy keeps the order of listed, which lets gaps[i] belong to
  // listed[i] below.
  const auto gaps = GapsBefore(fragments);
  if (args.json) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < listed.size(); ++i) {
      list.push_back(FragmentJson(listed[i], gaps[i]));
    }
    PrintJson(
        nlohmann::json{{"root", args.root}, {"zone", ZoneName()}, {"fragments", list}}.dump(2));
    return 0;
  }
  std::printf("zone: %s\n", ZoneName().c_str());
  std::printf("%-17s  %7s  %-25s  %10s  %-10s  %s\n", "id", "channel", "start", "duration",
              "gap before", "fragment");
  for (size_t i = 0; i < listed.size(); ++i) {
    PrintFragmentRow(listed[i], gaps[i]);
  }
  return 0;
}

}  // namespace

// Outside the unnamed namespace because the check command prints through it too. It adds the final
// newline, which a JSON dump lacks.
void PrintJson(const std::string& text) {
  std::printf("%s\n", text.c_str());
}

void AddDaysCommand(CLI::App& app, const GlobalOptions&, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "days",
      "List the days on the recorder's clock: fragments, channels and the time each channel "
      "recorded");
  // CLI11 writes into these variables while parsing, after this function has returned. The lambda
  // below copies the shared pointers and so keeps the variables alive.
  auto root = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  command->add_option("ROOT", *root, "The store's root folder (holding index and STV*.DAT)")
      ->required();
  command->add_flag("--json", *json, "Print JSON instead of a table");
  // Parsing only stores the work in *run; the store is opened when the caller invokes it. The
  // pointer run is copied, so its target must still exist when the command line is parsed.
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
  // Not required: left out, it keeps args->day empty, which ListedFragments takes as no day
  // filter.
  command->add_option("DAY", args->day,
                      "A day on the recorder's clock such as 2021-01-25; every day when left out");
  command->add_option("--channel", args->channels, "Only this channel; repeat for several");
  command->add_flag("--json", args->json, "Print JSON instead of a table");
  command->callback([=] { *run = [=] { return RunLs(*args); }; });
}

}  // namespace quodex::cli
