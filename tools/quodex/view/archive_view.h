// The viewer over a fleet archive: the catalogue's vehicles and days, and
// one card at a time served with the card view's own routes. A card is only
// ever named by its catalogue name, never by a path from the page.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// A card that cannot be opened in this run (read in another zone).
struct CardRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An open card: its store and the routes that serve it.
struct CardSite {
  CardSite(const CardRef& card, const std::string& root, const std::string& export_dir,
           const PageSettings& page);

  CardRef ref;
  StoreView store;
  ExportJobs exports;
  DamageMarks damage;
  HttpServer routes{HttpLimits{}};
};

struct ArchiveSettings {
  std::string archive;
  std::string db;
  std::string export_dir;
  // The zone the recorder's clock is read in when given on the command
  // line; empty: the zone of the first card opened.
  std::string zone;
};

class ArchiveView {
 public:
  // Cards kept open beside the one shown, so that going back is quick.
  static constexpr size_t kOpenCards = 3;

  ArchiveView(ArchiveSettings settings, PageSettings page);

  nlohmann::json VehiclesJson();
  // Throws std::out_of_range for a vehicle the archive does not hold.
  nlohmann::json DaysJson(const std::string& vehicle);
  // Makes the card the one the card routes serve; throws
  // std::invalid_argument for a malformed name, std::out_of_range for an
  // unknown one, CardRefused for one read in another zone.
  nlohmann::json Open(const std::string& card);
  nlohmann::json NearJson(const Circle& circle, int64_t from_us, int64_t to_us);
  // The card shown, if any.
  std::shared_ptr<CardSite> Current();
  nlohmann::json CurrentJson();

 private:
  static nlohmann::json CardJson(const CardRef& ref);
  std::shared_ptr<CardSite> OpenSite(const CardRef& ref);

  ArchiveSettings settings_;
  PageSettings page_;
  std::mutex lock_;  // the catalogue's connection serves one query at a time
  std::unique_ptr<Catalogue> catalogue_;
  std::mutex sites_lock_;
  std::vector<std::shared_ptr<CardSite>> sites_;  // the latest used last
  std::shared_ptr<CardSite> current_;
};

}  // namespace quodex::cli::view
