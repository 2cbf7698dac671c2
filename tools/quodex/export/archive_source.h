// An export of one vehicle's time window from the fleet archive: the
// catalogue names the archived card that recorded it, whose folder is then
// exported as a card would be, in the zone it was ingested in, and whose
// files must still hold the bytes the catalogue recorded at ingest.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "export/export_plan.h"

namespace quodex::cli {

struct ArchiveRequest {
  std::string archive;
  std::string db;  // a PostgreSQL catalogue's connection string; empty: the archive's own
  std::string vehicle;
  std::string zone;  // --zone as given; empty when left out
};

// The cards that recorded the request's window, in time order, the first's
// folder made the request's root and the process zone set to its zone.
// Throws UsageError for a request the archive cannot take,
// std::runtime_error when the archive has nothing to give or two cards
// recorded the same time.
std::vector<ArchivedCard> ResolveArchivedCards(const ArchiveRequest& archive,
                                               ExportRequest& request);

// The cards after the first, read from their folders alone and their
// fragments listed as the library lists a store's, each card's readings in
// its own zone; each card's layout set. Before the library's first call:
// it changes the process zone on the way.
struct JoinedCards {
  std::vector<std::unique_ptr<StoreLayout>> layouts;
  std::vector<JoinedStore> stores;
};
JoinedCards ReadLaterCards(std::vector<ArchivedCard>& cards);

}  // namespace quodex::cli
