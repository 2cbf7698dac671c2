// The JSON API under /api/v1 and the page's own files.
#pragma once

#include "view/damage_marks.h"
#include "view/http_server.h"
#include "view/store_view.h"

namespace quodex::cli::view {

struct PageSettings {
  std::string tiles;  // a tile URL template, or empty
  std::string tile_attribution;
  std::string token;  // sent back in a header with every POST
};

void AddApiRoutes(HttpServer& server, StoreView& store, DamageMarks& damage,
                  const PageSettings& page);
void AddPageFiles(HttpServer& server);

}  // namespace quodex::cli::view
