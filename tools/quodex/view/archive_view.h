// The viewer over a fleet archive: the catalogue's vehicles and days, and
// the card shown, served with the card view's own routes. The library loads
// one store a process, so a card is shown by a process of its own: choosing
// another starts this program again on the same port and token. A card is
// only ever named by its catalogue name, never by a path from the page.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/catalogue.h"
#include "view/api_routes.h"
#include "view/damage_marks.h"
#include "view/export_jobs.h"
#include "view/http_server.h"
#include "view/store_view.h"

namespace quodex::cli::view {

// An export from the card shown is running: another card waits for it.
struct ExportRunning : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An open card: its store, the check's marks and the exports from it.
struct CardSite {
  CardSite(const std::string& root, const std::string& export_dir);
  // The card view's routes.
  void AddRoutes(HttpServer& server, const PageSettings& page);

  std::string export_dir;
  StoreView store;
  ExportJobs exports;
  DamageMarks damage;
};

struct ArchiveSettings {
  std::string archive;
  std::string db;
  std::string export_dir;
  std::string card;  // the card to show, or none yet
};

class ArchiveView {
 public:
  explicit ArchiveView(ArchiveSettings settings);

  nlohmann::json VehiclesJson();
  // Throws std::out_of_range for a vehicle the archive does not hold.
  nlohmann::json DaysJson(const std::string& vehicle);
  nlohmann::json NearJson(const Circle& circle, int64_t from_us, int64_t to_us);
  // The card by its catalogue name; throws std::invalid_argument for a
  // malformed name, std::out_of_range for an unknown one.
  CardRef Resolve(const std::string& card);
  // The card shown, if any.
  CardSite* site() { return site_.get(); }
  nlohmann::json CurrentJson() const;
  // The card to show next, once the server has stopped for it; throws
  // ExportRunning while an export from the card shown runs, as starting
  // again would end it.
  void SwitchTo(const CardRef& card);
  std::optional<CardRef> Next();

 private:
  static nlohmann::json CardJson(const CardRef& ref);

  ArchiveSettings settings_;
  std::mutex lock_;  // the catalogue's connection serves one query at a time
  std::unique_ptr<Catalogue> catalogue_;
  std::optional<CardRef> shown_;
  std::unique_ptr<CardSite> site_;
  std::mutex next_lock_;
  std::optional<CardRef> next_;
};

}  // namespace quodex::cli::view
