// view: a local web server with a page that plays a card's channels in
// sync, draws the track and exports clips.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "commands.h"
#include "store/fragment_select.h"
#include "times.h"
#include "view/access_guard.h"
#include "view/api_routes.h"
#include "view/archive_routes.h"
#include "view/archive_view.h"
#include "view/export_jobs.h"
#include "view/http_server.h"
#include "view/media_routes.h"
#include "view/snapshot_route.h"
#include "view/store_view.h"

namespace quodex::cli {

namespace {

struct ViewOptions {
  std::string root;
  std::string archive;  // instead of a card: an archive's cards
  std::string db;
  std::string zone;  // given on the command line, else empty
  int port = 0;
  std::string bind = "127.0.0.1";
  std::string export_dir = ".";
  bool open = false;
  std::string tiles;
  std::string tile_attribution;
};

// "https://tile.example.org" of a tile URL template, as the CSP names it
// ("https://*.tile.example.org" for Leaflet's {s} subdomains); throws for
// other schemes.
std::string TileOrigin(const std::string& tiles) {
  static const std::regex form(R"(^(https?://)(\{s\}\.)?([A-Za-z0-9.-]+(:[0-9]+)?)/[^\s'"]*$)");
  std::smatch match;
  if (!std::regex_match(tiles, match, form)) {
    throw std::runtime_error("--tiles " + tiles +
                             ": not an http(s) URL template such as "
                             "https://tile.example.org/{z}/{x}/{y}.png");
  }
  return match[1].str() + (match[2].matched ? "*." : "") + match[3].str();
}

void OpenBrowser(const std::string& url) {
  ChildOptions options;
  options.program = "xdg-open";
  options.argv = {"xdg-open", url};
  std::shared_ptr<ChildProcess> opener;
  try {
    opener = std::make_shared<ChildProcess>(options);
  } catch (const ChildStartError&) {
    std::fprintf(stderr, "quodex view: cannot start xdg-open; open the URL yourself\n");
    return;
  }
  std::thread([opener] { opener->Wait(); }).detach();
}

// Ctrl-C and SIGTERM end the server. They are blocked before any thread
// starts, so that every thread inherits the mask and one takes them.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

std::atomic<bool> stopped{false};
std::atomic<bool> finished{false};

// A signal may come before the server listens, when Stop does nothing yet:
// it is repeated until the server has ended.
std::thread StopOnSignal(view::HttpServer& server) {
  return std::thread([&server] {
    const sigset_t signals = StopSignals();
    int received = 0;
    sigwait(&signals, &received);
    stopped = true;
    while (!finished) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

int RunView(const ViewOptions& options) {
  const std::string tile_origin = options.tiles.empty() ? "" : TileOrigin(options.tiles);
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  view::HttpServer server(view::HttpLimits{});
  const int port = server.Bind(options.bind, options.port);
  std::thread waiter = StopOnSignal(server);
  const bool loopback =
      options.bind == "127.0.0.1" || options.bind == "::1" || options.bind == "localhost";
  const view::AccessGuard guard(view::RandomToken(), port, loopback ? "" : options.bind);
  server.SetCommonHeaders(view::SecurityHeaders(tile_origin));
  server.SetGuard([&guard](const view::HttpRequest& request, view::HttpResponse& response) {
    return guard.Admit(request, response);
  });
  const view::PageSettings page{
      options.tiles,
      options.tile_attribution.empty() ? "Map tiles: " + tile_origin : options.tile_attribution,
      guard.token()};
  // One of the two is served: an archive's cards, or the one card.
  std::unique_ptr<view::ArchiveView> archive;
  std::unique_ptr<view::CardSite> card;
  if (!options.archive.empty()) {
    archive = std::make_unique<view::ArchiveView>(
        view::ArchiveSettings{options.archive, options.db, options.export_dir,
                              options.zone.empty() ? "" : ZoneName()},
        page);
    view::AddArchiveRoutes(server, *archive, page);
  } else {
    card = std::make_unique<view::CardSite>(CardRef{"", "", ZoneName()}, options.root,
                                            options.export_dir, page);
    server.SetFallback([&card](const view::HttpRequest& request, view::HttpResponse& response) {
      if (!card->routes.Dispatch(request, response)) {
        response.Text(404, "not found");
      }
    });
  }
  view::AddPageFiles(server);
  if (!loopback) {
    std::fprintf(stderr,
                 "quodex view: warning: listening on %s, not only on this computer; anyone "
                 "who learns the URL can watch the recordings\n",
                 options.bind.c_str());
  }
  std::string host = loopback ? "127.0.0.1" : options.bind;
  if (host.find(':') != std::string::npos) {
    host.insert(host.begin(), '[');
    host.push_back(']');
  }
  const std::string url =
      "http://" + host + ":" + std::to_string(port) + "/?token=" + guard.token();
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  if (options.open) {
    OpenBrowser(url);
  }
  server.Run();
  finished = true;
  if (!stopped.load()) {
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return 0;
}

}  // namespace

void AddViewCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "view",
      "Serve a page on this computer that plays every channel of a day in sync, with the GPS "
      "track on a map, the speed, gaps and damage on a timeline, and exports clips; prints "
      "its URL and serves until Ctrl-C");
  auto options = std::make_shared<ViewOptions>();
  command->add_option("ROOT", options->root, "The store's root folder (or --archive)");
  command->add_option("--archive", options->archive,
                      "Instead of a card, an archive made by 'quodex ingest': pick a vehicle "
                      "and a day, and find the vehicles near a place on the map");
  command->add_option("--db", options->db,
                      "With --archive: its PostgreSQL catalogue, a libpq connection string or "
                      "URI (left out: the archive's SQLite file)");
  command->add_option("--port", options->port, "Port to listen on (default: a free one)")
      ->check(CLI::Range(0, 65535));
  command->add_option("--bind", options->bind,
                      "Address to listen on (default 127.0.0.1; another one lets other "
                      "computers in)");
  command->add_option("--export-dir", options->export_dir,
                      "Folder the page's exports are written to (default: the current one)");
  command->add_flag("--open", options->open, "Open the page in the desktop's browser");
  command->add_option("--tiles", options->tiles,
                      "An online map tile URL such as https://tile.example.org/{z}/{x}/{y}.png "
                      "(default: none; nothing is fetched from the network)");
  command->add_option("--tile-attribution", options->tile_attribution,
                      "The attribution the tile server asks for");
  command->callback([=, &globals] {
    if (options->root.empty() == options->archive.empty()) {
      throw CLI::ValidationError("view", "name a card's root folder or --archive, not both");
    }
    if (!options->db.empty() && options->archive.empty()) {
      throw CLI::ValidationError("--db", "a catalogue is read only with --archive");
    }
    options->zone = globals.zone;
    *run = [=] { return RunView(*options); };
  });
}

}  // namespace quodex::cli
