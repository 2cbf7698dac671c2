// The archive's catalogue: which cards are in it, their fragments, GPS
// fixes and findings, in SQLite (one file in the archive, the default) or in
// PostgreSQL with PostGIS (for a fleet, named by a libpq connection string).
// Both keep one schema with a version number and take every value as a
// bound parameter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/card_record.h"

namespace quodex::cli::inline archive {

// The schema version this tool writes and reads.
inline constexpr int kSchemaVersion = 2;

struct CardRef {
  std::string vehicle;
  std::string card;  // its folder under the vehicle's
  std::string zone;  // the recorder's zone it was read in
};

struct KnownCard {
  CardRef ref;
  int64_t ingested_utc_s = 0;
};

// What is recorded beside the card's own facts.
struct IngestFacts {
  std::string vehicle;
  std::string card;
  int64_t ingested_utc_s = 0;
  std::string tool_version;
};

struct FixHit {
  CardRef ref;
  int64_t utc_us = 0;
  double latitude = 0;
  double longitude = 0;
  double speed_kmh = 0;
};

// A fix as a catalogue's query reads it, its card by the catalogue's id.
struct CardFix {
  int64_t card_id = 0;
  int64_t utc_us = 0;
  double latitude = 0;
  double longitude = 0;
  double speed_kmh = 0;
};

struct FragmentHit {
  CardRef ref;
  int channel = 0;
  std::string id;
  int64_t start_utc_us = 0;
  int64_t end_utc_us = 0;
};

// The footage a card holds of one day of the recorder's clock.
struct CardDay {
  CardRef ref;
  std::string day;  // "2021-01-25"
  int64_t from_utc_us = 0;
  int64_t to_utc_us = 0;
};

// A box of positions that holds a circle, or the whole Earth.
struct SearchBox {
  double min_latitude = -90;
  double max_latitude = 90;
  double min_longitude = -180;
  double max_longitude = 180;
};

struct Circle {
  double latitude = 0;
  double longitude = 0;
  double radius_m = 0;
};

// Where and when fixes are looked for; the window's ends belong to it.
struct SearchArea {
  std::optional<Circle> circle;  // none: anywhere
  SearchBox box;                 // holds the circle
  int64_t from_utc_us = 0;
  int64_t to_utc_us = 0;
};

// One vehicle's time from one instant to another, both included.
struct VehicleSpan {
  std::string vehicle;
  int64_t from_utc_us = 0;
  int64_t to_utc_us = 0;
};

class Catalogue {
 public:
  virtual ~Catalogue() = default;
  // The card recorded with this index digest, if any.
  virtual std::optional<KnownCard> FindCard(const std::string& index_sha256) = 0;
  // Records the card in one transaction; false, recording nothing, when a
  // card with its index digest is there already.
  virtual bool Record(const CardRecord& card, const IngestFacts& facts) = 0;
  // The fixes in the area (a superset is allowed: callers check the exact
  // distance), of one vehicle or of all; by vehicle, card, then time.
  virtual std::vector<FixHit> Fixes(const SearchArea& area,
                                    const std::optional<std::string>& vehicle) = 0;
  // The fragments that overlap [from, to], of one vehicle or of all.
  virtual std::vector<FragmentHit> Fragments(int64_t from_utc_us, int64_t to_utc_us,
                                             const std::optional<std::string>& vehicle) = 0;
  // The vehicle's cards, by card folder; none for a vehicle never ingested.
  virtual std::vector<KnownCard> CardsOf(const std::string& vehicle) = 0;
  // The card's files as recorded at ingest, with their digests, by name.
  virtual std::vector<CardFileRecord> FilesOf(const CardRef& card) = 0;
  // Every card, by vehicle and card.
  virtual std::vector<KnownCard> Cards() = 0;
  // The days a vehicle's cards recorded, by day and card.
  virtual std::vector<CardDay> CardDays(const std::string& vehicle) = 0;
  // For each span, what Fragments gives for it; asked at once, so that a
  // server is not waited for once a span.
  virtual std::vector<std::vector<FragmentHit>> FragmentsOfSpans(
      const std::vector<VehicleSpan>& spans);
};

// The embedded catalogue in the archive folder; create: made (and the
// schema migrated) when missing, else a missing one is an error.
std::unique_ptr<Catalogue> OpenSqliteCatalogue(const std::string& path, bool create);
// The PostgreSQL catalogue named by a libpq connection string or URI; its
// credentials come from libpq's own means. The schema is created or
// migrated under an advisory lock.
std::unique_ptr<Catalogue> OpenPostgresCatalogue(const std::string& conninfo);

// The archive's catalogue: PostgreSQL when db is given, else the archive's
// SQLite file.
std::unique_ptr<Catalogue> OpenCatalogue(const std::string& archive, const std::string& db,
                                         bool create);

// The schema version a catalogue holds, checked against the tool's: throws
// for a newer one.
void CheckSchemaVersion(int found, const std::string& where);

// The fixes of one card in one piece of ten seconds of UTC (counted from
// the epoch, truncated toward zero as SQL's integer division does): where
// they lie and their first and last time.
struct FixPiece {
  SearchBox box;
  int64_t first_us = 0;
  int64_t last_us = 0;
};
std::vector<FixPiece> FixPieces(const std::vector<FixRecord>& fixes);

// How long the card's longest fragment lasts, 0 for none.
int64_t LongestFragmentUs(const CardRecord& card);

// The ids of the cards the fixes are of, each once.
std::vector<int64_t> CardIdsOf(const std::vector<CardFix>& fixes);
// The fixes with their cards' names (every card id in cards), by vehicle,
// card and time, as Catalogue::Fixes gives them: sorted here rather than by
// the query, so that the database need not join every fix to its card.
std::vector<FixHit> SortedFixHits(std::vector<CardFix> fixes,
                                  const std::map<int64_t, CardRef>& cards);

// Great-circle distance in metres on the mean Earth radius.
double HaversineMetres(double lat1, double lon1, double lat2, double lon2);
// The box that holds every point of the circle.
SearchBox BoxAround(const Circle& circle);

}  // namespace quodex::cli::inline archive
