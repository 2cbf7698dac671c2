/*
 * Turns a vehicle and a time range into the archived cards to export, and lists the fragments of
 * the later ones. ResolveArchivedCards asks the catalogue which cards hold the range, refuses
 * cards whose times overlap, and returns the rest in time order with the first as the request's
 * root. ReadLaterCards then reads the other folders into stores to be joined to it. Both switch
 * the process-wide zone, which decides how readings become instants, and leave it at the first
 * card's zone.
 */
#include "export/archive_source.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "archive/archive_folder.h"
#include "archive/catalogue.h"
#include "store/store_layout.h"
#include "times.h"

namespace quodex::cli {

namespace {

struct Window {
  int64_t from_us = 0;
  int64_t to_us = 0;
};

// The readings are parsed in the current process zone, so the caller sets that first. A malformed
// time becomes a usage error.
Window ParseWindow(const ExportRequest& request) {
  try {
    return {ParseInstant(request.from), ParseInstant(request.to)};
  } catch (const std::invalid_argument& error) {
    throw UsageError(error.what());
  }
}

// What each card recorded of the window, by card: its first start and last end.
using CardSpans = std::map<std::string, std::pair<int64_t, int64_t>>;

std::string SpansText(const CardSpans& spans) {
  std::string text;
  for (const auto& [card, span] : spans) {
    text += (text.empty() ? "" : "; ") + card + " from " + UtcTextMs(span.first) + " to " +
            UtcTextMs(span.second);
  }
  return text;
}

// Two cards holding the same stretch of time: the same footage copied twice,
// or a card read again after the recorder's clock was reset.
bool Overlapping(const CardSpans& spans) {
  std::vector<std::pair<int64_t, int64_t>> sorted;
  for (const auto& [card, span] : spans) {
    sorted.push_back(span);
  }
  std::sort(sorted.begin(), sorted.end());
  // Sorted by start, neighbours are enough: a span that runs into a later one also runs into the
  // next. Spans that only touch, such as 10-20 and 20-30, do not overlap; 10-20 and 19-30 do.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first < sorted[i - 1].second) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<ArchivedCard> ResolveArchivedCards(const ArchiveRequest& archive,
                                               ExportRequest& request) {
  if (!request.root.empty()) {
    throw UsageError(
        "give a card's ROOT or --archive, not both; --archive exports a time range (--from and "
        "--to, or --day), not a FRAGMENT");
  }
  if (archive.vehicle.empty()) {
    throw UsageError("--archive needs --vehicle: the vehicle whose cards are exported");
  }
  if (!request.query.path.empty() || !request.query.at.empty() || request.from.empty() ||
      request.to.empty()) {
    throw UsageError("--archive exports a time range: give --from and --to, or --day");
  }
  try {
    CheckVehicleId(archive.vehicle);
  } catch (const std::invalid_argument& error) {
    throw UsageError(error.what());
  }
  // As main read it: empty when left out.
  const std::string given_zone = archive.zone.empty() ? "" : ZoneName();
  const std::unique_ptr<Catalogue> catalogue = OpenCatalogue(archive.archive, archive.db, false);
  const std::vector<KnownCard> cards = catalogue->CardsOf(archive.vehicle);
  if (cards.empty()) {
    throw std::runtime_error("vehicle " + archive.vehicle +
                             ": no card of it is in the archive's catalogue");
  }
  std::set<std::string> zones;
  for (const KnownCard& card : cards) {
    zones.insert(card.ref.zone);
  }
  // A reading is read in the zone of the card that may hold it.
  CardSpans spans;
  std::map<std::string, CardRef> refs;
  for (const std::string& zone : zones) {
    // Overwrites the process zone, which is why given_zone was taken before the loop. With --from
    // 08:00, cards from a zone one hour ahead of UTC are searched from 07:00 UTC, those from two
    // hours ahead from 06:00 UTC.
    UseZone(zone);
    const Window window = ParseWindow(request);
    if (window.to_us <= window.from_us) {
      throw UsageError("--to must lie after --from");
    }
    for (const FragmentHit& hit :
         catalogue->Fragments(window.from_us, window.to_us, archive.vehicle)) {
      // A hit counts only in the pass for its own card's zone, or it would be judged by another
      // zone's window. One that merely touches an edge of the window is left out.
      if (hit.ref.zone != zone || hit.end_utc_us <= window.from_us ||
          hit.start_utc_us >= window.to_us) {
        continue;
      }
      // A card's first hit sets its span and later ones widen it. Whole fragments count, so a span
      // may reach past the window on both sides.
      auto [span, fresh] = spans.try_emplace(hit.ref.card, hit.start_utc_us, hit.end_utc_us);
      span->second.first = std::min(span->second.first, hit.start_utc_us);
      span->second.second = std::max(span->second.second, hit.end_utc_us);
      refs.emplace(hit.ref.card, hit.ref);
    }
  }
  if (spans.empty()) {
    throw std::runtime_error("vehicle " + archive.vehicle + " recorded nothing between " +
                             request.from + " and " + request.to + " in the archive");
  }
  if (Overlapping(spans)) {
    throw std::runtime_error("vehicle " + archive.vehicle + ": the range from " + request.from +
                             " to " + request.to + " spans " + std::to_string(spans.size()) +
                             " of its cards that recorded the same time (" + SpansText(spans) +
                             "), which is exported once: export the one card's folder");
  }
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [name, span] : spans) {
    order.emplace_back(span.first, name);
  }
  // The spans do not overlap here, so ordering them by start gives the order in time.
  std::sort(order.begin(), order.end());
  std::vector<ArchivedCard> chosen;
  for (const auto& [start, name] : order) {
    const CardRef& ref = refs.at(name);
    ArchivedCard card{archive.archive,
                      ref.vehicle,
                      ref.card,
                      ref.zone,
                      CardFolder(archive.archive, ref.vehicle, ref.card),
                      nullptr,
                      {}};
    if (!std::filesystem::is_directory(card.folder)) {
      throw std::runtime_error(card.folder +
                               ": the catalogue names this card folder, but it is not there");
    }
    for (const CardFileRecord& file : catalogue->FilesOf(ref)) {
      card.recorded_sha256[file.name] = file.sha256;
    }
    // Card times are read in the ingest zone whatever was asked for, so a different --zone is
    // refused rather than ignored.
    if (!given_zone.empty() && given_zone != card.zone) {
      throw UsageError("--zone " + archive.zone + ": vehicle " + archive.vehicle + "'s card " +
                       card.card + " was ingested in zone " + card.zone +
                       ", which its times are read in; leave --zone out");
    }
    chosen.push_back(std::move(card));
  }
  // Before the library's first call, which reads the card's clock in it.
  UseZone(chosen.front().zone);
  request.root = chosen.front().folder;
  return chosen;
}

namespace {

// As the library names a fragment: ROOT\DAY\SECOND.dat.
std::string VirtualPath(const std::string& root, const FragmentEntry& fragment) {
  return root + '\\' + fragment.day_text + '\\' + std::to_string(fragment.start_second) + ".dat";
}

// The fragments the tables list within their files' index ranges, as the
// session lists a store's; the order of one second's fragments is their
// files'. Their readings become instants in the card's zone; their times
// are then given on the run's library clock (the bias of run_zone), which
// the data file readers use.
std::vector<FragmentEntry> ListedFragments(const std::string& root, const StoreLayout& layout,
                                           const std::string& zone, const std::string& run_zone) {
  UseZone(zone);
  const auto bias = static_cast<uint32_t>(HostStoreClockBias());
  std::vector<FragmentEntry> fragments;
  std::map<std::pair<int, int64_t>, int> seen;
  for (const DataFileLayout& file : layout.files) {
    for (const FragmentRecord& record : file.fragments) {
      if (!record.HasAscendingTimes() || !file.InIndexRange(record)) {
        continue;
      }
      FragmentEntry entry;
      entry.channel = file.index.chan;
      // For now on the card's own clock: a start_time of 10000 and a bias of 3600 give 6400.
      entry.start_second = static_cast<int32_t>(record.start_time - bias);
      entry.duration_ms = (record.end_time - record.start_time) * 1000U;
      fragments.push_back(std::move(entry));
    }
  }
  // Stable, so that fragments alike in channel and second keep their files' order, which the ranks
  // below number 1, 2, 3.
  std::stable_sort(fragments.begin(), fragments.end(), [](const auto& a, const auto& b) {
    return std::pair(a.channel, a.start_second) < std::pair(b.channel, b.start_second);
  });
  for (FragmentEntry& fragment : fragments) {
    fragment.same_second_rank = ++seen[{fragment.channel, fragment.start_second}];
  }
  // Needs the card's zone still in force and start_second still on its clock, so it comes before
  // both are changed.
  ReadStartInstants(fragments);
  UseZone(run_zone);
  // HostStoreClockBias now answers for the run's zone. With 7200 there and 3600 for the card the
  // shift is -3600, so 6400 becomes 2800, the same as 10000 - 7200.
  const int64_t shift = int64_t{bias} - HostStoreClockBias();
  for (FragmentEntry& fragment : fragments) {
    fragment.start_second += shift;
    // Made from the shifted second, and before the path, which contains both.
    fragment.day_text = RecorderClock(fragment.start_second, "%Y%m%d");
    fragment.path = VirtualPath(root, fragment);
  }
  return fragments;
}

}  // namespace

JoinedCards ReadLaterCards(std::vector<ArchivedCard>& cards) {
  JoinedCards joined;
  // The first card is left out, being the request's root; with a single card the result is empty.
  for (size_t i = 1; i < cards.size(); ++i) {
    ArchivedCard& card = cards[i];
    // Held by pointer, so that the addresses given to card.layout and to the store stay good while
    // the vector grows and when joined is returned. The result must outlive their use.
    joined.layouts.push_back(std::make_unique<StoreLayout>(ReadStoreLayout(card.folder)));
    const StoreLayout& layout = *joined.layouts.back();
    if (!layout.index_readable) {
      throw std::runtime_error(card.folder + ": not a readable store (" + layout.index_problem +
                               ")");
    }
    card.layout = &layout;
    joined.stores.push_back({card.folder, &layout,
                             ListedFragments(card.folder, layout, card.zone, cards.front().zone)});
  }
  return joined;
}

}  // namespace quodex::cli
