// An export of one vehicle's time window from the fleet archive: the
// catalogue names the archived card that recorded it, whose folder is then
// exported as a card would be, in the zone it was ingested in, and whose
// files must still hold the bytes the catalogue recorded at ingest.
#pragma once

#include <string>

#include "export/export_plan.h"

namespace quodex::cli {

struct ArchiveRequest {
  std::string archive;
  std::string db;  // a PostgreSQL catalogue's connection string; empty: the archive's own
  std::string vehicle;
  std::string zone;  // --zone as given; empty when left out
};

// The card that recorded the request's window, its folder made the
// request's root; the process zone set to the card's. Throws UsageError for
// a request the archive cannot take, std::runtime_error when the archive
// has nothing to give.
ArchivedCard ResolveArchivedCard(const ArchiveRequest& archive, ExportRequest& request);

}  // namespace quodex::cli
