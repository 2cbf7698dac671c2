// The media endpoints: a channel's init segment and its media segments, by
// fragment id and key-frame number, each a finite body made while it is sent.
#pragma once

#include "view/http_server.h"
#include "view/store_view.h"

namespace quodex::cli::view {

void AddMediaRoutes(HttpServer& server, StoreView& store);

}  // namespace quodex::cli::view
