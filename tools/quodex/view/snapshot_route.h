// Evidence stills: POST /api/v1/snapshots decodes the frame a channel shows
// at a time, at its full size, and writes it into the export folder as PNG
// with a JSON sidecar that ties it to the card (times, hashes of the picture
// and of the data file it came from).
#pragma once

#include <string>

#include "view/http_server.h"
#include "view/store_view.h"

namespace quodex::cli::view {

// The export folder was checked already (it lies outside the store).
void AddSnapshotRoute(HttpServer& server, StoreView& store, const std::string& export_dir);

}  // namespace quodex::cli::view
