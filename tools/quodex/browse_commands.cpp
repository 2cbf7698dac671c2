// days and ls: what the store holds, through the search exports.
#include <cstdio>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "times.h"

namespace quodex::cli {

namespace {

std::string DayIso(const Day& day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
  return text;
}

int RunDays(const std::string& root, bool json) {
  const StoreSession session(root);
  nlohmann::json days = nlohmann::json::array();
  if (!json) {
    std::printf("%-10s  %9s  %8s  %s\n", "day", "fragments", "channels", "recorded");
  }
  for (const Day& day : session.Days()) {
    const auto fragments = session.Fragments(day);
    std::set<int> channels;
    uint64_t recorded_ms = 0;
    for (const FragmentEntry& fragment : fragments) {
      channels.insert(fragment.channel);
      recorded_ms += fragment.duration_ms;
    }
    days.push_back({{"day", DayIso(day)},
                    {"path", day.path},
                    {"fragments", fragments.size()},
                    {"channels", channels},
                    {"recorded_s", recorded_ms / 1000.0}});
    if (!json) {
      std::string channel_list;
      for (int channel : channels) {
        channel_list += (channel_list.empty() ? "" : ",") + std::to_string(channel);
      }
      std::printf("%-10s  %9zu  %8s  %s\n", DayIso(day).c_str(), fragments.size(),
                  channel_list.c_str(), Duration(static_cast<double>(recorded_ms) / 1000).c_str());
    }
  }
  if (json) {
    PrintJson(nlohmann::json{{"root", root}, {"days", days}}.dump(2));
  }
  return 0;
}

std::vector<FragmentEntry> ListedFragments(const StoreSession& session, const std::string& day) {
  if (day.empty()) {
    return session.AllFragments();
  }
  const std::string wanted = DayText(day);
  for (const Day& candidate : session.Days()) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", candidate.year, candidate.month,
                  candidate.day);
    if (wanted == text) {
      return session.Fragments(candidate);
    }
  }
  throw std::runtime_error(session.root() + ": nothing recorded on " + day +
                           " (see 'quodex days')");
}

nlohmann::json FragmentJson(const FragmentEntry& fragment, const std::optional<int64_t>& gap) {
  nlohmann::json entry = {{"path", fragment.path},
                          {"channel", fragment.channel},
                          {"start", LocalIso(fragment.start_second)},
                          {"start_unix", fragment.start_second},
                          {"end", LocalIso(fragment.EndSecond())},
                          {"duration_s", fragment.duration_ms / 1000.0}};
  entry["gap_before_s"] = gap ? nlohmann::json(*gap) : nlohmann::json(nullptr);
  return entry;
}

void PrintFragmentRow(const FragmentEntry& fragment, const std::optional<int64_t>& gap) {
  std::string gap_text = "-";
  if (gap) {
    gap_text = *gap == 0 ? "none" : *gap < 0 ? "overlap" : Duration(static_cast<double>(*gap));
  }
  std::printf(
      "%7d  %-25s  %10s  %-10s  %s\n", fragment.channel, LocalIso(fragment.start_second).c_str(),
      Duration(fragment.duration_ms / 1000.0).c_str(), gap_text.c_str(), fragment.path.c_str());
}

int RunLs(const std::string& root, const std::string& day, bool json) {
  const StoreSession session(root);
  const auto fragments = ListedFragments(session, day);
  const auto gaps = GapsBefore(fragments);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < fragments.size(); ++i) {
      list.push_back(FragmentJson(fragments[i], gaps[i]));
    }
    PrintJson(nlohmann::json{{"root", root}, {"fragments", list}}.dump(2));
    return 0;
  }
  std::printf("%7s  %-25s  %10s  %-10s  %s\n", "channel", "start", "duration", "gap before",
              "fragment");
  for (size_t i = 0; i < fragments.size(); ++i) {
    PrintFragmentRow(fragments[i], gaps[i]);
  }
  return 0;
}

}  // namespace

void PrintJson(const std::string& text) {
  std::printf("%s\n", text.c_str());
}

void AddDaysCommand(CLI::App& app, const GlobalOptions&, CommandRunner* run) {
  auto* command = app.add_subcommand("days", "List the recorded days of a store");
  auto root = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  command->add_option("ROOT", *root, "The store's root folder (holding index and STV*.DAT)")
      ->required();
  command->add_flag("--json", *json, "Print JSON instead of a table");
  command->callback([=] { *run = [=] { return RunDays(*root, *json); }; });
}

void AddLsCommand(CLI::App& app, const GlobalOptions&, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "ls",
      "List the fragments of a day (or of every day): channel, local start time, duration "
      "and the gap since the channel's previous fragment");
  auto root = std::make_shared<std::string>();
  auto day = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  command->add_option("ROOT", *root, "The store's root folder")->required();
  command->add_option("DAY", *day, "A day such as 2021-01-25; every day when left out");
  command->add_flag("--json", *json, "Print JSON instead of a table");
  command->callback([=] { *run = [=] { return RunLs(*root, *day, *json); }; });
}

}  // namespace quodex::cli
