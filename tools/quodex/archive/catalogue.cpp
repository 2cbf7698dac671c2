/*
 * Chooses the catalogue's backend and holds the work that needs no database: condensing a card's
 * fixes and fragments into summaries, ordering the fixes a query found, and the geometry of a
 * search by circle. For a search, a circle is first widened into a box of latitudes and
 * longitudes, which may let in points outside the circle, and the great-circle distance then gives
 * the exact answer. Fixes found carry only a card id; the distinct ids are gathered, their cards
 * looked up, and the two joined and sorted in memory. Apart from the catalogue that is opened,
 * nothing here keeps state between calls.
 */
#include "archive/catalogue.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "archive/archive_folder.h"

namespace quodex::cli::inline archive {

namespace {

// Shared by the distance and the box, so that both measure on the same sphere.
constexpr double kEarthRadiusM = 6371008.8;

double Radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

}  // namespace

std::unique_ptr<Catalogue> OpenCatalogue(const std::string& archive, const std::string& db,
                                         bool create) {
  // A connection string takes precedence; archive and create then play no part.
  if (!db.empty()) {
    return OpenPostgresCatalogue(db);
  }
  return OpenSqliteCatalogue((std::filesystem::path(archive) / kCatalogueFileName).string(),
                             create);
}

// Asks one query per span. The result at position i belongs to span i, and a span without footage
// keeps its place as an empty list.
std::vector<std::vector<FragmentHit>> Catalogue::FragmentsOfSpans(
    const std::vector<VehicleSpan>& spans) {
  std::vector<std::vector<FragmentHit>> out;
  out.reserve(spans.size());
  for (const VehicleSpan& span : spans) {
    out.push_back(Fragments(span.from_utc_us, span.to_utc_us, span.vehicle));
  }
  return out;
}

void CheckSchemaVersion(int found, const std::string& where) {
  // Only a newer schema is refused; an older one passes, so bringing it up to date is left to the
  // caller.
  if (found > kSchemaVersion) {
    throw std::runtime_error(where + ": the catalogue's schema is version " +
                             std::to_string(found) + ", newer than this quodex knows (" +
                             std::to_string(kSchemaVersion) + "); use a newer quodex");
  }
}

std::vector<FixPiece> FixPieces(const std::vector<FixRecord>& fixes) {
  constexpr int64_t kPieceUs = 10000000;
  std::map<int64_t, FixPiece> pieces;  // by ten seconds
  for (const FixRecord& f : fixes) {
    // The first fix seeds the piece with a box of zero size, because a default SearchBox spans the
    // whole Earth and min and max could never shrink it. Fixes at 21 s and 29.9 s both fall under
    // key 2; those at -5 s and 5 s share key 0.
    auto [at, added] = pieces.try_emplace(
        f.utc_us / kPieceUs,
        FixPiece{{f.latitude, f.latitude, f.longitude, f.longitude}, f.utc_us, f.utc_us});
    FixPiece& p = at->second;
    p.box.min_latitude = std::min(p.box.min_latitude, f.latitude);
    p.box.max_latitude = std::max(p.box.max_latitude, f.latitude);
    p.box.min_longitude = std::min(p.box.min_longitude, f.longitude);
    p.box.max_longitude = std::max(p.box.max_longitude, f.longitude);
    p.first_us = std::min(p.first_us, f.utc_us);
    p.last_us = std::max(p.last_us, f.utc_us);
  }
  std::vector<FixPiece> out;
  out.reserve(pieces.size());
  // The map runs by key, so the pieces come out in order of time whatever the order of the fixes.
  for (const auto& [tens, piece] : pieces) {
    out.push_back(piece);
  }
  return out;
}

int64_t LongestFragmentUs(const CardRecord& card) {
  int64_t longest = 0;
  for (const FragmentRecordRow& f : card.fragments) {
    longest = std::max(longest, f.end_utc_us - f.start_utc_us);
  }
  return longest;
}

std::vector<int64_t> CardIdsOf(const std::vector<CardFix>& fixes) {
  std::vector<int64_t> ids;
  for (const CardFix& fix : fixes) {
    ids.push_back(fix.card_id);
  }
  // unique drops only neighbouring duplicates, hence the sort: 7, 3, 7 becomes 3, 7, 7 and then 3,
  // 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<FixHit> SortedFixHits(std::vector<CardFix> fixes,
                                  const std::map<int64_t, CardRef>& cards) {
  std::vector<int64_t> ids;  // ascending, as the map holds them
  std::vector<const CardRef*> refs;
  for (const auto& [id, ref] : cards) {
    ids.push_back(id);
    refs.push_back(&ref);
  }
  // The cards in the order of vehicle and card, and each one's place in it,
  // so that the fixes are sorted by numbers rather than by names.
  std::vector<size_t> order(refs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(refs[a]->vehicle, refs[a]->card) < std::tie(refs[b]->vehicle, refs[b]->card);
  });
  // The inverse of order. If id 4 is vehicle B and id 9 is vehicle A, ids is 4, 9, order is 1, 0
  // and place is 1, 0, so a fix of card 9 gets place 0 and sorts first.
  std::vector<int64_t> place(refs.size());
  for (size_t i = 0; i < order.size(); ++i) {
    place[order[i]] = static_cast<int64_t>(i);
  }
  // From here on card_id holds the card's place, not its catalogue id. The vector was taken by
  // value, so the caller's fixes keep their ids.
  for (CardFix& fix : fixes) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), fix.card_id);
    if (at == ids.end() || *at != fix.card_id) {
      throw std::logic_error("a fix of a card that was not looked up");
    }
    fix.card_id = place[static_cast<size_t>(at - ids.begin())];
  }
  std::sort(fixes.begin(), fixes.end(), [](const CardFix& a, const CardFix& b) {
    return std::tie(a.card_id, a.utc_us) < std::tie(b.card_id, b.utc_us);
  });
  std::vector<FixHit> hits;
  hits.reserve(fixes.size());
  for (const CardFix& fix : fixes) {
    // order leads from the place back to the card's reference, which is copied into the hit, so
    // the hits do not depend on the map afterwards.
    hits.push_back({*refs[order[static_cast<size_t>(fix.card_id)]], fix.utc_us, fix.latitude,
                    fix.longitude, fix.speed_kmh});
  }
  return hits;
}

// The haversine formula; one degree along a meridian gives about 111195 m. The squared sines make
// longitudes 179.9 and -179.9 come out 0.2 degrees apart without a special case.
double HaversineMetres(double lat1, double lon1, double lat2, double lon2) {
  const double dlat = Radians(lat2 - lat1);
  const double dlon = Radians(lon2 - lon1);
  const double a =
      std::sin(dlat / 2) * std::sin(dlat / 2) +
      std::cos(Radians(lat1)) * std::cos(Radians(lat2)) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding can lift the root just above 1 for opposite points, where asin would return NaN.
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(a)));
}

SearchBox BoxAround(const Circle& circle) {
  const double latitude = circle.latitude;
  const double longitude = circle.longitude;
  // A little wider than the circle, so that rounding never leaves a point out.
  const double dlat = circle.radius_m / kEarthRadiusM * 180 / std::numbers::pi * 1.01 + 1e-6;
  SearchBox box;
  box.min_latitude = std::max(-90.0, latitude - dlat);
  box.max_latitude = std::min(90.0, latitude + dlat);
  // Meridians lie closest together at the edge nearer a pole, so that edge, not the centre, sets
  // the width in longitude. For 1000 m at latitude 60, dlat is about 0.00908 and dlon about
  // 0.01817 degrees.
  const double widest = std::max(std::fabs(box.min_latitude), std::fabs(box.max_latitude));
  const double cosine = std::cos(Radians(widest));
  if (widest >= 89.9 || cosine <= 0) {
    return box;  // near a pole every longitude is close
  }
  const double dlon = dlat / cosine;
  // A box has one minimum and one maximum and cannot wrap round: from longitude 179.99 with dlon
  // 0.02 it would end at 180.01, so the default -180 to 180 is kept.
  if (longitude - dlon < -180 || longitude + dlon > 180) {
    return box;  // across the antimeridian: every longitude, the exact check decides
  }
  box.min_longitude = longitude - dlon;
  box.max_longitude = longitude + dlon;
  return box;
}

}  // namespace quodex::cli::inline archive
