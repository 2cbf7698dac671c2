// The routes of the viewer over an archive: its vehicles and their days, the
// card shown (chosen by a POST) with the card view's routes, and who was
// near a place.
#pragma once

#include <functional>

#include "view/api_routes.h"
#include "view/archive_view.h"
#include "view/http_server.h"

namespace quodex::cli::view {

// restart: stops the server soon, once the answer is sent, for the card chosen.
void AddArchiveRoutes(HttpServer& server, ArchiveView& archive, const PageSettings& page,
                      const std::function<void()>& restart);

}  // namespace quodex::cli::view
