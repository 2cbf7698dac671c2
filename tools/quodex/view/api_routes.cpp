/*
 * Puts the viewer's JSON answers and its page files on the HTTP server. The routes that ask the
 * store read their parameters inside JsonAnswer, which turns what is thrown there into a 400 or a
 * 404 with the error's text. The handlers hold the store and the marks by reference, so both must
 * outlive the server's use of them.
 */
#include "view/api_routes.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "view/web_assets.h"

namespace quodex::cli::view {

namespace {

// make runs inside the try, so what the parameter checks throw is caught along with the store's
// own refusals. Other exceptions, nlohmann's among them, pass on to the caller.
template <typename Make>
void JsonAnswer(HttpResponse& response, Make make) {
  try {
    response.Json(200, make().dump());
  } catch (const std::invalid_argument& error) {
    response.Text(400, error.what());
  } catch (const std::out_of_range& error) {
    response.Text(404, error.what());
  }
}

int ChannelParam(const HttpRequest& request) {
  return static_cast<int>(request.Number("ch", 0, 255));
}

std::string DayParam(const HttpRequest& request) {
  const std::string day = request.Param("day");
  // The length is tested first, so that both indexes exist. Only the shape is checked: 2021-99-99
  // passes and is left to the store.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
    throw std::invalid_argument("the parameter 'day' must be a day such as 2021-01-25");
  }
  return day;
}

}  // namespace

void AddApiRoutes(HttpServer& server, StoreView& store, DamageMarks& damage,
                  const PageSettings& page) {
  // The token reaches the page's script only this way: the cookie is
  // HttpOnly, and no other site can read this answer.
  server.Get("/api/v1/settings", [page](const HttpRequest&, HttpResponse& response) {
    response.Json(200, nlohmann::json{{"tiles", page.tiles},
                                      {"attribution", page.tile_attribution},
                                      {"token", page.token}}
                           .dump());
  });
  server.Get("/api/v1/days", [&store](const HttpRequest&, HttpResponse& response) {
    JsonAnswer(response, [&] { return store.DaysJson(); });
  });
  server.Get("/api/v1/fragments", [&store](const HttpRequest& request, HttpResponse& response) {
    JsonAnswer(response, [&] { return store.DayJson(DayParam(request)); });
  });
  server.Get("/api/v1/keyframes", [&store](const HttpRequest& request, HttpResponse& response) {
    JsonAnswer(response,
               [&] { return store.KeyFramesJson(request.Param("frag"), ChannelParam(request)); });
  });
  server.Get("/api/v1/damage", [&damage](const HttpRequest&, HttpResponse& response) {
    response.Json(200, damage.Json().dump());
  });
  server.Get("/api/v1/gps", [&store](const HttpRequest& request, HttpResponse& response) {
    JsonAnswer(response, [&] { return store.GpsJson(DayParam(request)); });
  });
}

void AddPageFiles(HttpServer& server) {
  for (const WebAsset& asset : WebAssets()) {
    // asset refers to the entry in what WebAssets() returns, so the handler copies no data until a
    // request comes, but the entry must live as long as the handler.
    auto serve = [&asset](const HttpRequest&, HttpResponse& response) {
      response.status = 200;
      response.content_type = std::string(asset.type) + "; charset=utf-8";
      response.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
    };
    server.Get(asset.url, serve);
    if (std::string_view(asset.url) == "/index.html") {
      server.Get("/", serve);
    }
  }
}

}  // namespace quodex::cli::view
