#include "view/archive_routes.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

namespace quodex::cli::view {

namespace {

// The longest window a near search spans.
constexpr int64_t kMaxWindowS = 366 * 86400;
// 9999-12-31T23:59:59Z, the last second the tool writes.
constexpr long kLastSecond = 253402300799;

// A refusal's status by what was wrong; anything else is the server's fault.
int RefusalStatus(const std::exception& error) {
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
    return 400;
  }
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    return 404;
  }
  return dynamic_cast<const ExportRunning*>(&error) != nullptr ? 409 : 500;
}

void Answer(HttpResponse& response, const std::function<nlohmann::json()>& make) {
  try {
    response.Json(200, make().dump());
  } catch (const std::exception& error) {
    response.Text(RefusalStatus(error), error.what());
  }
}

// Degrees as plain decimals: an optional minus, digits, a point and digits;
// no exponent, sign, space, "nan" or "inf" that strtod would take.
double Degrees(const HttpRequest& request, const std::string& name, double bound) {
  static const std::regex form(R"(^-?[0-9]{1,3}(\.[0-9]{1,15})?$)");
  const std::string text = request.Param(name);
  const double value = std::regex_match(text, form) ? std::strtod(text.c_str(), nullptr) : NAN;
  if (!(std::fabs(value) <= bound)) {
    throw std::invalid_argument("the parameter '" + name + "' must be degrees from " +
                                std::to_string(static_cast<int>(-bound)) + " to " +
                                std::to_string(static_cast<int>(bound)) + " such as 52.52");
  }
  return value;
}

nlohmann::json Near(ArchiveView& archive, const HttpRequest& request) {
  const Circle circle{Degrees(request, "lat", 90), Degrees(request, "lon", 180),
                      static_cast<double>(request.Number("within_m", 1, 100000))};
  const long from_s = request.Number("from", 0, kLastSecond);
  const long to_s = request.Number("to", 0, kLastSecond);
  if (to_s <= from_s || to_s - from_s > kMaxWindowS) {
    throw std::invalid_argument("'to' must be later than 'from', by a year at most");
  }
  return archive.NearJson(circle, int64_t{from_s} * 1000000, int64_t{to_s} * 1000000);
}

std::string CardOfBody(const std::string& body) {
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || request.size() != 1 || !request.contains("card") ||
      !request["card"].is_string()) {
    throw std::invalid_argument("the body must be {\"card\": NAME}");
  }
  return request["card"].get<std::string>();
}

}  // namespace

void AddArchiveRoutes(HttpServer& server, ArchiveView& archive, const PageSettings& page,
                      const std::function<void()>& restart) {
  // The card view's routes first: the settings below take the place of its own.
  if (archive.site() != nullptr) {
    archive.site()->AddRoutes(server, page);
  }
  // The card view's settings, and which card is shown.
  server.Get("/api/v1/settings", [page, &archive](const HttpRequest&, HttpResponse& response) {
    response.Json(200, nlohmann::json{{"tiles", page.tiles},
                                      {"attribution", page.tile_attribution},
                                      {"token", page.token},
                                      {"archive", true},
                                      {"card", archive.CurrentJson()}}
                           .dump());
  });
  server.Get("/api/v1/archive/vehicles", [&archive](const HttpRequest&, HttpResponse& response) {
    Answer(response, [&] { return archive.VehiclesJson(); });
  });
  server.Get("/api/v1/archive/days",
             [&archive](const HttpRequest& request, HttpResponse& response) {
               Answer(response, [&] {
                 const std::string vehicle = request.Param("vehicle");
                 if (vehicle.empty()) {
                   throw std::invalid_argument("the parameter 'vehicle' names a vehicle");
                 }
                 return archive.DaysJson(vehicle);
               });
             });
  // Another card is shown by this program started again: the page asks
  // for the settings until they name it.
  server.Post("/api/v1/archive/open",
              [&archive, restart](const HttpRequest& request, HttpResponse& response) {
                Answer(response, [&] {
                  const CardRef card = archive.Resolve(CardOfBody(request.body));
                  const nlohmann::json shown = archive.CurrentJson();
                  const bool again = shown.is_null() || shown["card"] != card.card;
                  if (again) {
                    archive.SwitchTo(card);
                    restart();
                  }
                  return nlohmann::json{{"card", card.card}, {"restarting", again}};
                });
              });
  server.Get("/api/v1/near", [&archive](const HttpRequest& request, HttpResponse& response) {
    Answer(response, [&] { return Near(archive, request); });
  });
}

}  // namespace quodex::cli::view
