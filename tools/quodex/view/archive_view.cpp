/*
 * Answers questions about an archive from its catalogue and keeps the one card this process shows.
 * The methods that query the catalogue hold lock_ just for the query and build their JSON from
 * copies afterwards. The card shown is fixed in the constructor; SwitchTo only notes another in
 * next_, for Next to hand out.
 */
#include "view/archive_view.h"

#include <algorithm>
#include <utility>

#include "archive/archive_folder.h"
#include "archive/near_passes.h"
#include "json_text.h"
#include "times.h"
#include "view/media_routes.h"
#include "view/snapshot_route.h"

namespace quodex::cli::view {

namespace {

// A card's catalogue name: the first 16 hexadecimal digits of its index's digest.
bool CardNameForm(const std::string& card) {
  // The length test also refuses an empty name, for which all_of alone would be true. Capital A to
  // F are refused.
  return card.size() == 16 && std::all_of(card.begin(), card.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Members are built in the order the header declares them: exports needs the channels of a store
// already open, and damage comes last, so a refused export folder throws before the background
// check is started.
CardSite::CardSite(const std::string& root, const std::string& folder)
    : export_dir(folder), store(root), exports(root, folder, store.Channels()), damage(root) {}

void CardSite::AddRoutes(HttpServer& server, const PageSettings& page) {
  AddApiRoutes(server, store, damage, page);
  AddMediaRoutes(server, store);
  exports.AddRoutes(server);
  AddSnapshotRoute(server, store, export_dir);
  // Once bound: the card's fragments are scanned while the page loads.
  store.StartBackgroundScans();
}

// catalogue_ reads settings_, as the parameter has been moved from by then, so settings_ must stay
// declared before it. A card that Resolve refuses makes the constructor throw; with no card named,
// site_ stays null.
ArchiveView::ArchiveView(ArchiveSettings settings)
    : settings_(std::move(settings)),
      catalogue_(OpenCatalogue(settings_.archive, settings_.db, false)) {
  if (!settings_.card.empty()) {
    shown_ = Resolve(settings_.card);
    site_ = std::make_unique<CardSite>(CardFolder(settings_.archive, shown_->vehicle, shown_->card),
                                       settings_.export_dir);
  }
}

nlohmann::json ArchiveView::CardJson(const CardRef& ref) {
  // The vehicle goes through ValidUtf8 because nlohmann's dump() throws on a string that is not
  // valid UTF-8.
  return {{"vehicle", ValidUtf8(ref.vehicle)}, {"card", ref.card}, {"zone", ref.zone}};
}

nlohmann::json ArchiveView::VehiclesJson() {
  std::vector<KnownCard> cards;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    cards = catalogue_->Cards();
  }
  nlohmann::json vehicles = nlohmann::json::array();
  // Counts runs of equal vehicles, so it needs a vehicle's cards side by side in the list: for A,
  // A, B the first run ends at 2 and gives A two cards, and the next gives B one.
  for (size_t first = 0; first < cards.size();) {
    size_t end = first;
    while (end < cards.size() && cards[end].ref.vehicle == cards[first].ref.vehicle) {
      ++end;
    }
    vehicles.push_back({{"vehicle", ValidUtf8(cards[first].ref.vehicle)}, {"cards", end - first}});
    first = end;
  }
  return {{"archive", ValidUtf8(settings_.archive)},
          {"catalogue", settings_.db.empty() ? "sqlite" : "postgresql"},
          {"vehicles", vehicles}};
}

nlohmann::json ArchiveView::DaysJson(const std::string& vehicle) {
  std::vector<CardDay> days;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    days = catalogue_->CardDays(vehicle);
  }
  if (days.empty()) {
    throw std::out_of_range("the archive holds no footage of this vehicle");
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const CardDay& day : days) {
    nlohmann::json row = CardJson(day.ref);
    row["day"] = ValidUtf8(day.day);
    row["from"] = UtcTextMs(day.from_utc_us);
    row["to"] = UtcTextMs(day.to_utc_us);
    row["from_us"] = day.from_utc_us;
    row["to_us"] = day.to_utc_us;
    rows.push_back(std::move(row));
  }
  return {{"vehicle", ValidUtf8(vehicle)}, {"days", rows}};
}

CardRef ArchiveView::Resolve(const std::string& card) {
  if (!CardNameForm(card)) {
    throw std::invalid_argument("'card' must be a card's name in the catalogue");
  }
  std::vector<KnownCard> cards;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    cards = catalogue_->Cards();
  }
  const auto known = std::find_if(cards.begin(), cards.end(),
                                  [&card](const KnownCard& k) { return k.ref.card == card; });
  if (known == cards.end()) {
    throw std::out_of_range("the archive holds no card " + card);
  }
  return known->ref;
}

// Needs no lock, as shown_ is set in the constructor and nowhere else. The answer is null when no
// card is shown, which the open route takes as a reason to start again.
nlohmann::json ArchiveView::CurrentJson() const {
  return shown_ ? CardJson(*shown_) : nlohmann::json();
}

void ArchiveView::SwitchTo(const CardRef& card) {
  if (site_ && site_->exports.Running()) {
    throw ExportRunning("an export from this card is running; wait for it to finish");
  }
  // A later choice replaces an earlier one.
  const std::lock_guard<std::mutex> hold(next_lock_);
  next_ = card;
}

std::optional<CardRef> ArchiveView::Next() {
  const std::lock_guard<std::mutex> hold(next_lock_);
  return next_;
}

nlohmann::json ArchiveView::NearJson(const Circle& circle, int64_t from_us, int64_t to_us) {
  std::vector<NearPass> passes;
  std::vector<std::vector<CardDay>> days;  // of each pass's vehicle
  {
    // One hold covers both queries, and days gets one entry for each pass, so days[i] belongs to
    // passes[i] below.
    const std::lock_guard<std::mutex> hold(lock_);
    passes = NearPasses(*catalogue_, circle, from_us, to_us, std::nullopt);
    for (const NearPass& pass : passes) {
      days.push_back(catalogue_->CardDays(pass.ref.vehicle));
    }
  }
  nlohmann::json matches = nlohmann::json::array();
  for (size_t i = 0; i < passes.size(); ++i) {
    const NearPass& pass = passes[i];
    nlohmann::json row = CardJson(pass.ref);
    row["channel"] = pass.channel;
    row["from"] = UtcTextMs(pass.from_us);
    row["to"] = UtcTextMs(pass.to_us);
    row["from_us"] = pass.from_us;
    row["to_us"] = pass.to_us;
    row["closest_m"] = pass.closest_m;
    // The recorder's day the pass starts in, to open the card at it.
    for (const CardDay& day : days[i]) {
      // Both ends count as inside, and the first matching day wins. When no day holds the start of
      // the pass, the row has no "day" key.
      if (SameCard(day.ref, pass.ref) && day.from_utc_us <= pass.from_us &&
          pass.from_us <= day.to_utc_us) {
        row["day"] = ValidUtf8(day.day);
        break;
      }
    }
    nlohmann::json track = nlohmann::json::array();
    for (const FixHit& fix : pass.fixes) {
      track.push_back({fix.latitude, fix.longitude});
    }
    row["track"] = std::move(track);
    matches.push_back(std::move(row));
  }
  return {{"near",
           {{"latitude", circle.latitude},
            {"longitude", circle.longitude},
            {"radius_m", circle.radius_m}}},
          {"from", UtcTextMs(from_us)},
          {"to", UtcTextMs(to_us)},
          {"matches", matches}};
}

}  // namespace quodex::cli::view
