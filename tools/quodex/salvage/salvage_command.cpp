// salvage: a new store from a card whose index is lost or damaged, built from
// the data files' own fragment tables.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_text.h"
#include "output/signals.h"
#include "progress.h"
#include "salvage/channel_assignment.h"
#include "salvage/rescued_store.h"
#include "store/card_scan.h"
#include "store/index_encoder.h"
#include "store/unlisted_footage.h"

namespace quodex::cli {

namespace {

using namespace salvage;

struct SalvageRequest {
  std::string card;
  std::string rescued;
  bool link = false;
  bool json = false;
  // Raw NAME=N texts, one for each use of the option; ParseChannelOf checks them.
  std::vector<std::string> channel_of;
};

// ParseChannelOf holds the option to this limit, so the cast to uint8_t in EntryOf keeps the value
// of a channel given by the user.
constexpr int kMaxChannel = 255;  // the index keeps a channel in one byte

std::map<std::string, int> ParseChannelOf(const std::vector<std::string>& texts) {
  std::map<std::string, int> channels;
  for (const std::string& text : texts) {
    const size_t equals = text.find('=');
    // Without an equals sign find returns npos: the name is then the whole text and the number
    // stays empty, which the check below refuses.
    const std::string name = text.substr(0, equals);
    const std::string number = equals == std::string::npos ? "" : text.substr(equals + 1);
    // At most three digits, so std::stoi can neither overflow nor meet a sign or a space. Leading
    // zeros pass: "007" is channel 7, while "256" has valid digits but fails the range check.
    const bool digits =
        !number.empty() && number.size() <= 3 &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!DataFileNumber(name) || !digits || std::stoi(number) > kMaxChannel) {
      throw std::runtime_error("--channel-of " + text +
                               ": expected a data file name and a channel from 0 to 255, "
                               "as in STV00007.DAT=2");
    }
    // emplace keeps the first value for a name, so repeating the same pair is harmless and only a
    // different channel for the same file is an error.
    const auto [at, added] = channels.emplace(name, std::stoi(number));
    if (!added && at->second != std::stoi(number)) {
      throw std::runtime_error("--channel-of " + name + ": given two channels");
    }
  }
  return channels;
}

// Store second counts on the recorder's clock, which carries no zone.
std::string RecorderClock(uint32_t store_seconds) {
  using namespace std::chrono;
  // Taken as seconds since 1970 and split without any time zone conversion, so the machine's own
  // zone cannot shift the result: 90061 gives 1970-01-02T01:01:01.
  const sys_seconds time{seconds{store_seconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

// Makes one index record that spans the file's intact fragments, from the earliest start to the
// latest end. Fragments of 500-800 and 900-1000 give 500-1000; the gap between them is not shown
// in the record.
IndexEntry EntryOf(const Placement& placement) {
  // UINT32_MAX and 0 are starting values for the min and max below. They do not survive, because
  // AssignChannels places only files with at least one intact fragment.
  IndexEntry entry{placement.file->name, placement.file->file_no,
                   static_cast<uint8_t>(placement.channel), UINT32_MAX, 0};
  for (const ScannedFragment& fragment : placement.file->fragments) {
    if (fragment.Intact()) {
      entry.start_time = std::min(entry.start_time, fragment.start_time);
      entry.end_time = std::max(entry.end_time, fragment.end_time);
    }
  }
  // A zero time would mark the record unused.
  entry.start_time = std::max<uint32_t>(entry.start_time, 1);
  return entry;
}

size_t IntactFragments(const ScannedFile& file) {
  return static_cast<size_t>(std::count_if(file.fragments.begin(), file.fragments.end(),
                                           [](const ScannedFragment& f) { return f.Intact(); }));
}

// Built up by RunSalvage and then read by both report forms. The assignment points into the
// CardScan, so the scan has to stay alive as long as this does.
struct Outcome {
  Assignment assignment;
  // Parallel to assignment.placements: entry i is made from placement i, so neither list may be
  // reordered or filtered alone.
  std::vector<IndexEntry> entries;
  // Counts each file's intact fragments once, even if the file is placed for two channels.
  size_t fragments = 0;
};

// The footage a file's rescued copy lists that its trailer did not.
std::vector<RecoveredFragment> RecoveredOf(const ScannedFile& file) {
  std::vector<RecoveredFragment> recovered;
  for (const ScannedFragment& fragment : file.fragments) {
    if (fragment.recovered) {
      recovered.push_back(*fragment.recovered);
    }
  }
  return recovered;
}

nlohmann::json RecoveredJson(const ScannedFile& file) {
  // Created as an array so that a file with nothing recovered reports [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const RecoveredFragment& footage : RecoveredOf(file)) {
    list.push_back({{"start", RecorderClock(footage.start_time)},
                    {"end", RecorderClock(footage.end_time)},
                    {"start_store_seconds", footage.start_time},
                    {"end_store_seconds", footage.end_time},
                    {"frames", footage.frames},
                    {"key_frames", footage.key_frames.size()},
                    {"data_start", footage.data_start},
                    {"data_end", footage.data_end},
                    {"older", footage.older},
                    {"cut", footage.cut}});
  }
  return list;
}

nlohmann::json OutcomeJson(const SalvageRequest& request, const CardScan& scan,
                           const Outcome& outcome) {
  nlohmann::json files = nlohmann::json::array();
  // A file placed for two channels appears twice here, with its full fragment count each time.
  // With 12 fragments, both items say 12 while fragments_placed grows by 12 only, so the items
  // need not add up to the total.
  for (size_t i = 0; i < outcome.entries.size(); ++i) {
    const Placement& placement = outcome.assignment.placements[i];
    const IndexEntry& entry = outcome.entries[i];
    nlohmann::json file = {{"file", entry.file},
                           {"channel", entry.channel},
                           {"channel_from", ChannelSourceName(placement.source)},
                           {"fragments", IntactFragments(*placement.file)},
                           {"start", RecorderClock(entry.start_time)},
                           {"end", RecorderClock(entry.end_time)},
                           {"start_store_seconds", entry.start_time},
                           {"end_store_seconds", entry.end_time}};
    if (placement.source == ChannelSource::kInferred) {
      file["inferred_because"] = placement.why;
    }
    file["recovered"] = RecoveredJson(*placement.file);
    files.push_back(file);
  }
  nlohmann::json unplaced = nlohmann::json::array();
  for (const Unplaced& u : outcome.assignment.unplaced) {
    // A fragment number of -1 stands for the whole file and becomes null. Both arms are wrapped in
    // json because the conditional operator needs a common type.
    unplaced.push_back(
        {{"file", u.file},
         {"fragment", u.fragment < 0 ? nlohmann::json(nullptr) : nlohmann::json(u.fragment)},
         {"reason", u.reason}});
  }
  nlohmann::json report = {{"linked", request.link},
                           {"index_found", scan.index_found},
                           {"index_records", scan.index_records},
                           {"intact_index_records", scan.intact_records},
                           {"fragments_placed", outcome.fragments},
                           {"files", files},
                           {"not_placed", unplaced},
                           {"ignored", scan.ignored},
                           {"warnings", outcome.assignment.warnings}};
  PutPath(report, "card", request.card);
  PutPath(report, "rescued", request.rescued);
  return report;
}

std::string IndexSummary(const CardScan& scan) {
  if (!scan.index_found) {
    return "no index file";
  }
  return "index records: " + std::to_string(scan.index_records) +
         ", intact: " + std::to_string(scan.intact_records);
}

void PrintOutcome(const SalvageRequest& request, const CardScan& scan, const Outcome& outcome) {
  std::printf("%s: %zu fragments in %zu data files %s from %s (%s)\n", request.rescued.c_str(),
              outcome.fragments, outcome.entries.size(), request.link ? "hard-linked" : "copied",
              request.card.c_str(), IndexSummary(scan).c_str());
  std::printf("%-14s %7s  %-12s %9s  %-19s  %s\n", "data file", "channel", "channel from",
              "fragments", "start (recorder)", "end (recorder)");
  for (size_t i = 0; i < outcome.entries.size(); ++i) {
    const Placement& placement = outcome.assignment.placements[i];
    const IndexEntry& entry = outcome.entries[i];
    std::printf("%-14s %7d  %-12s %9zu  %-19s  %s\n", entry.file.c_str(), entry.channel,
                ChannelSourceName(placement.source), IntactFragments(*placement.file),
                RecorderClock(entry.start_time).c_str(), RecorderClock(entry.end_time).c_str());
  }
  for (const Placement& placement : outcome.assignment.placements) {
    if (placement.source == ChannelSource::kInferred) {
      std::printf("inferred: %s is channel %d: %s\n", placement.file->name.c_str(),
                  placement.channel, placement.why.c_str());
    }
  }
  // Recovered and ignored notes belong to the file, not to its channel, so they are printed once
  // per file. Comparing with the previous placement is enough, since AssignChannels leaves
  // placements of one file side by side.
  const ScannedFile* previous = nullptr;
  for (const Placement& placement : outcome.assignment.placements) {
    if (placement.file == previous) {
      continue;
    }
    previous = placement.file;
    for (const RecoveredFragment& footage : RecoveredOf(*placement.file)) {
      std::printf("recovered: %s: %s%s%s, which no trailer listed\n", placement.file->name.c_str(),
                  footage.older ? "older footage, " : "", FootageText(footage).c_str(),
                  footage.cut ? " (up to where the file is cut short)" : "");
    }
    if (placement.file->ignored_records != 0) {
      std::printf("ignored: %s: its fragment table (%zu records, none intact) is not the file's\n",
                  placement.file->name.c_str(), placement.file->ignored_records);
    }
  }
  for (const Unplaced& u : outcome.assignment.unplaced) {
    // Same rule as in the JSON report: a negative number means the whole file, so no fragment is
    // named.
    const std::string where = u.fragment < 0 ? "" : " fragment " + std::to_string(u.fragment);
    std::printf("not placed: %s%s: %s\n", u.file.c_str(), where.c_str(), u.reason.c_str());
  }
  for (const std::string& name : scan.ignored) {
    // These names did not pass as data file names and may hold any bytes, hence the conversion
    // before printing.
    std::printf("ignored: %s: not a data file name\n", ValidUtf8(name).c_str());
  }
}

// Checks and plans everything first, then writes the store, then reports. Failures leave as
// exceptions, so 0 is the only value returned.
int RunSalvage(const SalvageRequest& request, ProgressMode mode) {
  // The option texts and the output path are checked before the scan, so a mistake in them is
  // reported without reading the card's data files first.
  const auto channel_of = ParseChannelOf(request.channel_of);
  CheckRescuedPath(request.rescued, request.card);
  const CardScan scan = ScanCard(request.card);
  // Names given to --channel-of can be matched against the card only now, and AssignChannels
  // throws if one is not there.
  Outcome outcome{AssignChannels(scan, channel_of), {}, 0};
  double bytes = 0;
  const ScannedFile* previous = nullptr;
  for (const Placement& placement : outcome.assignment.placements) {
    outcome.entries.push_back(EntryOf(placement));
    // A file placed for two channels is written once; placements come in file order.
    if (placement.file != previous) {
      // Build in the rescued store also skips a name it has already placed, and adds up the sizes
      // of the card's files. Counting a file twice here would leave the progress short of its
      // total: a 100 MB file in two channels is 100 MB of work, not 200.
      outcome.fragments += IntactFragments(*placement.file);
      bytes += static_cast<double>(placement.file->size);
    }
    previous = placement.file;
  }
  // Checked before anything is created, so a card with nothing to place leaves no empty store
  // behind.
  if (outcome.entries.empty()) {
    throw std::runtime_error(request.card + ": nothing to salvage: no data file with an intact " +
                             "fragment could be placed (" + std::to_string(scan.files.size()) +
                             " data files found)");
  }
  if (request.link) {
    // Added to the assignment's own list, so that it reaches both stderr and the JSON report.
    outcome.assignment.warnings.push_back(
        "--link: the rescued store shares its data files with the card (hard links): a change to "
        "either changes both");
  }
  // Until here a signal ends the tool at once, as nothing is written; from
  // here it stops the copy, and the half-built store is removed.
  InstallInterruptHandlers();
  // Sent to stderr, which keeps standard output for the report alone, as --json needs. They come
  // before the copy starts, not after it.
  for (const std::string& warning : outcome.assignment.warnings) {
    std::fprintf(stderr, "quodex: warning: %s\n", warning.c_str());
  }
  WriteOptions options{request.link, {}};
  for (const Placement& placement : outcome.assignment.placements) {
    // A file in this map is copied even with --link, because appending a trailer to a hard link
    // would change the card's file. The count test avoids encoding the trailer again for a file
    // placed in a second channel.
    if (placement.file->HasRecovered() && !options.trailers.count(placement.file->name)) {
      options.trailers[placement.file->name] = EncodeTrailer(
          placement.file->IntactRecords(), RecoveredOf(*placement.file), placement.file->size);
    }
  }
  Progress progress(mode, "salvaging", bytes, "B");
  // Returns only once the finished store has its final name. If it throws, no report is printed,
  // so a report on standard output means the store is in place.
  WriteRescuedStore(request.card, request.rescued, outcome.entries, options, progress);
  if (request.json) {
    PrintJson(DumpJson(OutcomeJson(request, scan, outcome)));
  } else {
    PrintOutcome(request, scan, outcome);
  }
  return 0;
}

}  // namespace

// Only declares the options and stores the work in *run; the caller starts it later. The globals
// are held by reference and run as a plain pointer, so the objects behind them must outlive
// parsing, and the globals also the run itself.
void AddSalvageCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "salvage",
      "Rebuild a store from a card whose index is lost or damaged: read every data file's own "
      "fragment table, take each file's channel from an intact index record, else from "
      "--channel-of, else infer it from matching H.264 parameter sets, and write a new store "
      "(copies of the data files and a new index) to RESCUED. The card is only read");
  // The options write into these fields during parsing, after this function has returned. Shared
  // ownership through the captured copies keeps the request alive until the command has run.
  auto request = std::make_shared<SalvageRequest>();
  command->add_option("CARD", request->card, "The card's root folder (ROOT of the other commands)")
      ->required();
  command
      ->add_option("-o,--output", request->rescued,
                   "RESCUED: the new store's folder; it must not exist or be empty, and must not "
                   "lie inside the card")
      ->required();
  command->add_flag("--link", request->link,
                    "Hard-link the data files instead of copying them (the rescued store then "
                    "shares the card's files; both must be on one file system)");
  // An option bound to a vector would otherwise take several values after one flag. With one value
  // per flag, "--channel-of STV00007.DAT=2 /card" leaves /card for the CARD argument.
  command
      ->add_option("--channel-of", request->channel_of,
                   "NAME=N: the channel of a data file that no intact index record names, as "
                   "in STV00007.DAT=2; may be repeated")
      ->allow_extra_args(false);
  command->add_flag("--json", request->json, "Print the report as JSON");
  // The progress mode is parsed inside the inner function, when the command runs, so an unusable
  // value is reported there and not during option parsing.
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunSalvage(*request, ParseProgressMode(globals.progress)); };
  });
}

}  // namespace quodex::cli
