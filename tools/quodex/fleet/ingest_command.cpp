// ingest: a card's files copied into the archive and the card recorded in
// its catalogue, so that a fleet's cards can be searched together.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "archive/archive_folder.h"
#include "archive/card_record.h"
#include "archive/catalogue.h"
#include "commands.h"
#include "fleet/archive_options.h"
#include "times.h"
#include "version.h"

namespace quodex::cli {

namespace {

struct IngestRequest {
  std::string root;
  std::string archive;
  std::string vehicle;
  std::string db;
  bool stage_times = false;
};

// The same card again is no fault; under another vehicle's name it is, since
// its footage would then be found as the wrong vehicle's.
int AlreadyThere(const KnownCard& known, const std::string& vehicle) {
  if (known.ref.vehicle != vehicle) {
    throw std::runtime_error("this card is in the archive already as vehicle " + known.ref.vehicle +
                             "'s card " + known.ref.card + "; it is not ingested again");
  }
  std::printf("already in the archive: vehicle %s, card %s, ingested %s; nothing recorded again\n",
              known.ref.vehicle.c_str(), known.ref.card.c_str(),
              UtcTextMs(known.ingested_utc_s * 1000000).c_str());
  return 0;
}

// With the hidden --stage-times, how long each stage took, on stderr: what
// a slow ingest spends its time on (the library's --trace lines would bury
// them, and slow the card's reading).
class StageClock {
 public:
  explicit StageClock(bool shown) : shown_(shown) {}
  void Done(const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    if (shown_) {
      std::fprintf(stderr, "quodex: ingest: %s in %.3f s\n", stage,
                   std::chrono::duration<double>(now - start_).count());
    }
    start_ = now;
  }

 private:
  bool shown_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int RunIngest(const IngestRequest& request, ProgressMode mode, bool trace) {
  StageClock clock(trace);
  CheckVehicleId(request.vehicle);
  CheckArchiveOutside(request.archive, request.root);
  std::filesystem::create_directories(request.archive);
  const std::unique_ptr<Catalogue> catalogue = OpenCatalogue(request.archive, request.db, true);
  clock.Done("catalogue opened");
  const CardRecord card = ReadCardRecord(request.root, mode);
  clock.Done("card read");
  if (const auto known = catalogue->FindCard(card.index_sha256)) {
    return AlreadyThere(*known, request.vehicle);
  }
  const std::string folder = CardFolder(request.archive, request.vehicle, card.Name());
  CopyCardFiles(request.root, card, folder, mode);
  clock.Done("files copied");
  const IngestFacts facts{request.vehicle, card.Name(), std::time(nullptr), kToolVersion};
  if (!catalogue->Record(card, facts)) {
    // Another ingest of the same card recorded it while this one copied.
    const auto known = catalogue->FindCard(card.index_sha256);
    if (!known) {
      throw std::runtime_error("the card could not be recorded in the catalogue");
    }
    return AlreadyThere(*known, request.vehicle);
  }
  clock.Done("recorded");
  std::printf("ingested: vehicle %s, card %s (%s): %zu fragments, %zu GPS fixes, %zu findings\n",
              request.vehicle.c_str(), card.Name().c_str(), card.verdict.c_str(),
              card.fragments.size(), card.fixes.size(), card.findings.size());
  std::printf("%s\n", folder.c_str());
  return 0;
}

}  // namespace

void AddArchiveOptions(CLI::App& command, std::string* archive, std::string* db) {
  command.add_option("--archive", *archive, "The archive's folder")->required();
  command.add_option(
      "--db", *db,
      "The PostgreSQL catalogue, a libpq connection string or URI "
      "(\"service=fleet\", postgresql://host/fleet); its password comes from "
      "PGPASSWORD, ~/.pgpass or a service file. Left out: the archive's SQLite file");
}

void AddIngestCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "ingest",
      "Copy a card's index and data files into an archive (each copy checked against the card's "
      "SHA-256) and record the card, its fragments, GPS fixes and the check's findings in the "
      "archive's catalogue, all in one transaction. A card ingested before is recognised and "
      "not recorded again; the card is only read");
  auto request = std::make_shared<IngestRequest>();
  command->add_option("CARD", request->root, "The card's root folder")->required();
  AddArchiveOptions(*command, &request->archive, &request->db);
  command->add_option("--vehicle", request->vehicle, "The vehicle's id, a name (not a path)")
      ->required();
  command->add_flag("--stage-times", request->stage_times, "How long each stage took, on stderr")
      ->group("");
  command->callback([=, &globals] {
    *run = [=, &globals] {
      return RunIngest(*request, ParseProgressMode(globals.progress), request->stage_times);
    };
  });
}

}  // namespace quodex::cli
