// The subcommands; each registers its options and, when chosen, sets the
// function that runs it and gives the exit code.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace quodex::cli {

inline namespace store {
struct FragmentQuery;
}  // namespace store

struct GlobalOptions {
  bool trace = false;
  std::string progress = "auto";
  std::string zone;  // empty: the computer's zone
  bool all_fragments = false;
};

using CommandRunner = std::function<int()>;

void AddDaysCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddLsCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddInfoCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddFramesCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddExportCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddCheckCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddSalvageCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddReportCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddPlayCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddViewCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddIngestCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);
void AddFindCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run);

// ROOT, the FRAGMENT path and --channel/--at, shared by info, frames, export.
void AddFragmentOptions(CLI::App& command, FragmentQuery* query, bool several_channels);

// --day, setting --from and --to to the day's bounds; after those options.
void AddDayOption(CLI::App& command, std::string* from, std::string* to);

void PrintJson(const std::string& text);

}  // namespace quodex::cli
