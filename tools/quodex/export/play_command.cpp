// play: a fragment or a time range exported as Matroska into the first
// player found on PATH, through a pipe, without a file in between.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "commands.h"
#include "export/export_run.h"
#include "output/signals.h"
#include "store/fragment_select.h"
#include "times.h"
#include "usage_error.h"

namespace quodex::cli {

namespace {

struct PlayerKind {
  const char* name;
  std::vector<std::string> arguments;  // reading the container from stdin
};

// In the order they are tried.
const PlayerKind kPlayers[] = {
    {"mpv", {"-"}},
    {"ffplay", {"-autoexit", "-loglevel", "warning", "pipe:0"}},
    {"vlc", {"--play-and-exit", "-"}},
};

// Empty entries of PATH would mean the current folder; a player is not
// taken from there.
std::optional<std::string> FindOnPath(const std::string& name) {
  // PATH may be unset; the empty text then yields no folders, and so no player is found.
  const char* path = std::getenv("PATH");
  std::stringstream folders(path == nullptr ? "" : path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) {
      continue;
    }
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    // stat follows links, so a linked player counts. The regular file test is needed beside X_OK
    // because a folder that can be searched passes X_OK too.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

struct FoundPlayer {
  std::string path;
  const PlayerKind* kind = nullptr;
};

// The order of players outranks the order of folders: mpv in the last folder of PATH is taken
// before ffplay in the first.
std::optional<FoundPlayer> FindPlayer() {
  for (const PlayerKind& kind : kPlayers) {
    if (std::optional<std::string> path = FindOnPath(kind.name)) {
      return FoundPlayer{*path, &kind};
    }
  }
  return std::nullopt;
}

// The player reading the pipe; closing our end lets it play to the end,
// and it is waited for however the export ends, never stopped.
std::unique_ptr<ChildProcess> StartPlayer(const FoundPlayer& player) {
  ChildOptions options;
  options.program = player.path;
  options.argv = {player.path};
  options.argv.insert(options.argv.end(), player.kind->arguments.begin(),
                      player.kind->arguments.end());
  options.in = Stream::kPipe;
  options.stop_signal = 0;
  try {
    return std::make_unique<ChildProcess>(options);
  } catch (const ChildStartError& error) {
    throw std::runtime_error(error.pipe() ? error.what() : player.path + ": " + error.what());
  }
}

// Without --channel the lowest channel recorded there.
int FirstChannel(const std::vector<FragmentEntry>& all, const ExportRequest& request) {
  // The set keeps channels sorted and single, so its first element is the lowest one.
  std::set<int> channels;
  if (!request.query.path.empty() || !request.query.at.empty()) {
    for (const FragmentEntry& fragment : ResolveFragments(all, request.query)) {
      channels.insert(fragment.channel);
    }
  } else {
    // By now CompleteRequest has filled in the end where a start was given without one.
    const int64_t from = ParseInstant(request.from);
    const int64_t to = ParseInstant(request.to);
    for (const FragmentEntry& fragment : all) {
      if (!FragmentsInRange(all, fragment.channel, from, to).empty()) {
        channels.insert(fragment.channel);
      }
    }
  }
  if (channels.empty()) {
    throw std::runtime_error("nothing was recorded there");
  }
  return *channels.begin();
}

// --from without --to plays to the end of the last recording.
std::string LastEnd(const std::vector<FragmentEntry>& all) {
  // The latest end over all channels, in microseconds, plus one second: an end at 10000000 gives
  // 11000000. With no fragments it stays 0.
  int64_t end = 0;
  for (const FragmentEntry& fragment : all) {
    end = std::max(end, fragment.EndUtcUs() + 1000000);
  }
  return LocalText(end);
}

// Completes the request in place. The end comes first because FirstChannel parses both from and to
// when no fragment is named.
void CompleteRequest(const StoreSession& session, ExportRequest& request) {
  const std::vector<FragmentEntry> all = session.AllFragments();
  if (!request.from.empty() && request.to.empty()) {
    request.to = LastEnd(all);
  }
  if (request.query.channels.empty()) {
    request.query.channels = {FirstChannel(all, request)};
    std::fprintf(stderr, "quodex: playing channel %d (give --channel for another)\n",
                 request.query.channels.front());
  }
}

// Takes the request by value, since CompleteRequest changes it. The player is looked up before the
// store is opened, so without one nothing is read and the result is 1. Once the player has ended
// well, 141 from the export becomes 0 and other results are passed on.
int Play(ExportRequest request) {
  const std::optional<FoundPlayer> player = FindPlayer();
  if (!player) {
    std::fprintf(stderr,
                 "quodex play: no player found on PATH: install mpv, ffplay (ffmpeg) or vlc, or "
                 "pipe an export into a player of your own: quodex export ROOT FRAGMENT -o - | "
                 "PLAYER -\n");
    return 1;
  }
  const StoreSession session(request.root);
  CompleteRequest(session, request);
  const std::string name = player->kind->name;
  // Declared outside the callback so that the child outlives it, as Wait below needs it. The
  // player is started from the callback, so a request that fails earlier in CompleteRequest starts
  // none.
  std::unique_ptr<ChildProcess> process;
  const int exported =
      ExportIntoPipe(session, request, ProgressMode::kNone, [&](const ExportPlan&) {
        process = StartPlayer(*player);
        return PipeReader{process->in_fd(), name + "'s input"};
      });
  const ExitStatus status = process->Wait();
  // A player that failed decides the result, even when the export reported success.
  if (!status.ok()) {
    std::fprintf(
        stderr, "quodex play: %s ended with %s\n", name.c_str(),
        status.signal != 0 ? "a signal" : ("exit status " + std::to_string(status.code)).c_str());
    return 1;
  }
  // The player closing early is the viewer's choice.
  return exported == 141 ? 0 : exported;
}

// Maps what Play throws to exit codes: 2 for a usage error, InterruptExitCode for an interruption.
// Other exceptions pass through to the caller.
int RunPlay(const ExportRequest& request) {
  try {
    return Play(request);
  } catch (const UsageError& usage) {
    std::fprintf(stderr, "quodex play: %s\n", usage.what());
    return 2;
  } catch (const Interrupted& stop) {
    std::fprintf(stderr, "quodex: %s\n", stop.what());
    return InterruptExitCode();
  }
}

}  // namespace

void AddPlayCommand(CLI::App& app, const GlobalOptions& /*globals*/, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "play",
      "Play a fragment or a time range at once: the export, as Matroska, is piped into the "
      "first of mpv, ffplay or vlc found on PATH; nothing is written to disk");
  // The request is shared because the parser writes into it and the runner reads it after this
  // function has returned; both lambdas hold a copy of the pointer.
  auto request = std::make_shared<ExportRequest>();
  request->output = "-";
  command->add_option("ROOT", request->root, "The store's root folder")->required();
  AddFragmentOptions(*command, &request->query, false);
  // get_option throws for an unknown name, so AddFragmentOptions, which adds --channel, must come
  // first.
  command->get_option("--channel")
      ->description("The channel to play; the lowest recorded there when left out");
  command->footer(
      "Exit status: 0 when the player ended normally, also when it was closed before the end; "
      "1 when no player was found or it failed; 2 for a request that cannot be met.");
  command->add_option("--from", request->from,
                      "Start of a time range (ISO 8601); from the key frame at or before it");
  command->add_option("--to", request->to,
                      "End of the time range; the end of the last recording when left out");
  AddDayOption(*command, &request->from, &request->to);
  command->add_flag("--telemetry", request->telemetry,
                    "Show the GPS frames as subtitles: local time, speed and position");
  command->add_option("--units", request->units, "Speed in km/h (metric) or mph (imperial)")
      ->check(CLI::IsMember({"metric", "imperial"}));
  // Parsing just stores the runner in *run; playing starts when the caller invokes it, so run must
  // still be valid when the callback fires.
  command->callback([=] { *run = [=] { return RunPlay(*request); }; });
}

}  // namespace quodex::cli
