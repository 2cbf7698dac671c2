// export: fragments, a day or a time range into MKV/MP4/MOV or raw streams,
// with the GPS track and a JSON sidecar. The request becomes a plan, which
// refuses what cannot be done; then every output is written to a temporary
// file and all are put in place together at the end (export_run.cpp).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "export/archive_source.h"
#include "export/export_plan.h"
#include "export/export_run.h"
#include "export/sidecar.h"
#include "output/signals.h"
#include "store/fragment_select.h"
#include "store/library_session.h"
#include "usage_error.h"

namespace quodex::cli {

namespace {

// Resolves the archive's cards if asked, plans, then writes to standard output or to files and
// returns the writer's exit status. The request is taken by value, so the parsed one stays as it
// was.
int RunExport(ExportRequest request, const ArchiveRequest& archive, ProgressMode mode) {
  InstallInterruptHandlers();
  std::vector<ArchivedCard> archived;
  if (!archive.archive.empty()) {
    archived = ResolveArchivedCards(archive, request);
  }
  // The plan takes over layout pointers from these joined stores and from the session, so both are
  // declared before it and outlive it.
  JoinedCards joined = ReadLaterCards(archived);
  const StoreSession session(request.root);
  ExportPlan plan = PlanExport(session, request, joined.stores);
  if (!archived.empty()) {
    // The first card is the one read through the session, so it gets the session's layout; this is
    // set before the cards move into the plan.
    archived.front().layout = &session.layout();
    plan.archived = std::move(archived);
    if (!plan.Hashed()) {
      // No sidecar hashes them on the way: checked before anything is written.
      CheckArchivedSources(plan, mode);
    }
  }
  if (plan.to_stdout) {
    // Checked after planning, so a request that cannot be planned is refused with its own message
    // even on a terminal.
    if (isatty(STDOUT_FILENO) == 1) {
      throw UsageError(
          "-o -: standard output is a terminal; pipe it into a player (| mpv -) or "
          "name a file");
    }
    return WriteToPipe(plan, mode, STDOUT_FILENO, "standard output");
  }
  return WritePlan(plan, mode);
}

// An empty list stands for every channel, which is why 'all' only clears it. Duplicates are kept
// here; for a time range they fall out in the plan's set of channels.
void ParseChannels(const std::string& list, ExportRequest* request) {
  request->query.channels.clear();
  if (list == "all") {
    return;
  }
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    size_t used = 0;
    int channel = -1;
    try {
      channel = std::stoi(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // The whole item must be a number: '1x' uses one of its two characters and is refused, as are
    // '-1' and the empty item in '1,,2', on which stoi throws. A blank before the number counts as
    // used, so '1, 2' passes.
    if (used == 0 || used != item.size() || channel < 0) {
      throw CLI::ValidationError("--channels", "'" + list + "' is not 'all' or a list like 1,2");
    }
    request->query.channels.push_back(channel);
  }
}

// Turns two kinds of exception into exit codes: 2 for a usage error, and the interrupt's own code.
// Others pass on to the caller.
int RunExportCommand(const ExportRequest& request, const ArchiveRequest& archive,
                     ProgressMode mode) {
  try {
    return RunExport(request, archive, mode);
  } catch (const UsageError& usage) {
    std::fprintf(stderr, "quodex export: %s\n", usage.what());
    return 2;
  } catch (const Interrupted& stop) {
    std::fprintf(stderr, "quodex: %s\n", stop.what());
    return InterruptExitCode();
  }
}

}  // namespace

// Registers the subcommand without running it: parsing fills the request, the callback checks it,
// and *run receives the work for the caller to start. globals is held by reference, so it must
// outlive both the parsing and the stored runner.
void AddExportCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "export",
      "Copy a fragment, a recorded day, or a time range of one or more channels, out of the "
      "store without re-encoding (but for --mosaic): MKV by default (H.264 and PCM kept as they "
      "are), MP4 or MOV by the output's extension, or the raw .h264 or .wav stream; the GPS "
      "track as GPX, KML, GeoJSON or CSV; and a JSON sidecar (OUTPUT.json) with the source files' "
      "and the outputs' SHA-256. Every file is written under a temporary name and put in place "
      "only when the whole export succeeded");
  // Shared, because the options write into these objects during parsing and the callbacks read
  // them after this function has returned.
  auto request = std::make_shared<ExportRequest>();
  auto archive = std::make_shared<ArchiveRequest>();
  // Not marked as required, since --archive can take its place; the callback at the end refuses a
  // request with neither.
  command->add_option("ROOT", request->root, "The store's root folder (or --archive)");
  command->add_option("--archive", archive->archive,
                      "Export from the fleet archive instead of a card: --vehicle's footage of "
                      "the --from/--to (or --day) range, read from the archived cards that "
                      "recorded it (several joined on one timeline in time order, each read in "
                      "the zone it was ingested in); each file it reads must still have the "
                      "SHA-256 the catalogue recorded at ingest");
  command->add_option("--vehicle", archive->vehicle, "With --archive: the vehicle");
  command->add_option("--db", archive->db,
                      "With --archive: its PostgreSQL catalogue, as a libpq connection string "
                      "or URI, instead of the archive's own; the password comes from "
                      "PGPASSWORD, ~/.pgpass or a service file");
  // Comes before --channels, whose excludes looks up --channel by name and throws if no such
  // option is registered yet.
  AddFragmentOptions(*command, &request->query, true);
  command
      ->add_option_function<std::string>(
          "--channels", [request](const std::string& list) { ParseChannels(list, request.get()); },
          "all, or a list such as 1,2: the channels to export, as --channel repeated (every "
          "channel when both are left out)")
      ->excludes("--channel");
  command->add_option("--from", request->from,
                      "Start of a time range (ISO 8601, local unless it carries an offset); "
                      "the export starts at the key frame at or before it");
  command->add_option("--to", request->to, "End of the time range (ISO 8601)");
  AddDayOption(*command, &request->from, &request->to);
  command
      ->add_option("-o,--output", request->output,
                   "Output file (.mkv, .mp4, .mov, .ts, .h264, .wav); with several channels one "
                   "file per channel, NAME-chN.EXT, unless --one-file. '-' writes the container "
                   "to standard output (see --format) and everything said to stderr; a reader "
                   "that closes the pipe early ends the export quietly with exit 141 (0 when "
                   "nothing was left to write)")
      ->required();
  // Must stay empty unless given: planning refuses a format beside a file name, so a default set
  // here would refuse every export to a file.
  command
      ->add_option("--format", request->format,
                   "With -o -: mkv (default) or ts (MPEG-TS, the audio encoded to AAC)")
      ->check(CLI::IsMember({"mkv", "ts"}));
  command->add_option("--sidecar", request->sidecar,
                      "Write the JSON sidecar here rather than to OUTPUT.json; with -o - there "
                      "is none unless given (it then names the stream's size and SHA-256)");
  // Registered before --mosaic, which names it in its excludes.
  command->add_flag("--one-file", request->one_file,
                    "Every channel in one .mkv: a video track per channel, titled 'channel N', "
                    "each with its audio, on one timeline (--gaps close closes only the gaps "
                    "every channel has)");
  command
      ->add_flag("--mosaic", request->mosaic,
                 "One picture of every channel side by side (a 2x2 grid for four; each scaled "
                 "to the first's height, black where a channel has no footage) with the first "
                 "channel's audio, in .mkv, .mp4 or .mov. The one export that re-encodes: "
                 "libx264, preset veryfast, CRF 23")
      ->excludes("--one-file");
  command->add_flag("--telemetry", request->telemetry,
                    "Add a subtitle track (SubRip in .mkv, timed text in .mp4/.mov) with one cue "
                    "per GPS frame: local time and zone, speed and position");
  // The extension is checked in planning, which also refuses this option for raw streams.
  command->add_option("--telemetry-file", request->telemetry_file,
                      "Write those cues beside the video as .srt or .vtt, timed on the video's "
                      "timeline (with several channels NAME-chN.EXT)");
  command
      ->add_option("--units", request->units, "Speed in the cues: metric (km/h) or imperial (mph)")
      ->check(CLI::IsMember({"metric", "imperial"}));
  command->add_option("--gps", request->gps,
                      "Write the GPS track to this .gpx, .kml, .geojson or .csv");
  // Only the word is checked here. Whether it suits the output is decided in planning: aac passes
  // this check and is then refused for .mkv.
  command
      ->add_option("--audio", request->audio,
                   "auto (PCM copied into MKV and MOV; refused for MP4), none (leave audio "
                   "out) or aac (for .mp4 and .mov: encode only the audio to AAC; the "
                   "video stays copied)")
      ->check(CLI::IsMember({"auto", "aac", "none"}));
  // Planning tests for close alone; any other value keeps the gaps.
  command
      ->add_option("--gaps", request->gaps,
                   "keep (default: video, audio and GPS keep their real times, the gap stays "
                   "in the timeline; MP4/MOV refuse gaps over 30 minutes) or close (the "
                   "recordings joined end to end). Either way a chapter marks each fragment. "
                   "Raw .h264/.wav streams are always joined")
      ->check(CLI::IsMember({"keep", "close"}));
  // The sidecar's SHA-256 covers the whole file, so the CRC-32 elements, which
  // cost MKV exports about half their time, are asked for rather than given.
  request->no_crc = true;
  // The option is kept in a variable so that --no-crc below can exclude it.
  auto* crc = command->add_flag_function(
      "--crc", [request](std::int64_t) { request->no_crc = false; },
      "MKV: give each of the file's parts (clusters, header elements) a CRC-32 element, by "
      "which a Matroska reader can tell the damaged part of a copy. Costs about a third to a "
      "half of the export's time; the sidecar's SHA-256 of the whole file tells a changed copy "
      "without it");
  command
      ->add_flag_function(
          "--no-crc", [request](std::int64_t) { request->no_crc = true; },
          "MKV: no CRC-32 elements (the default; kept for scripts that give it)")
      ->excludes(crc);
  command->add_flag("--no-sidecar", request->no_sidecar,
                    "Write no JSON sidecar, and so take no SHA-256 of the store's files and "
                    "the outputs: for a copy to watch or share, not to keep as evidence");
  command->add_flag("--force", request->force,
                    "Replace existing output files (only once the export has succeeded)");
  // Runs once the command line is parsed. The global options are read from here on and not at
  // registration, when they would not have their parsed values yet.
  command->callback([=, &globals] {
    if (request->root.empty() && archive->archive.empty()) {
      throw CLI::RequiredError("ROOT");
    }
    // Without --archive these two would have no effect, so they are refused rather than ignored.
    if (archive->archive.empty() && (!archive->vehicle.empty() || !archive->db.empty())) {
      throw CLI::ValidationError("--vehicle and --db", "go with --archive");
    }
    archive->zone = globals.zone;
    *run = [=, &globals] {
      // The stored function holds its own copies of the shared pointers, which keeps request and
      // archive alive until the caller runs it.
      return RunExportCommand(*request, *archive, ParseProgressMode(globals.progress));
    };
  });
}

}  // namespace quodex::cli
