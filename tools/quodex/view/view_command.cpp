// view: a local web server with a page that plays a card's channels in
// sync, draws the track and exports clips.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "commands.h"
#include "store/fragment_select.h"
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
  std::string card;  // of the archive, to show at once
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

constexpr char kTokenVariable[] = "QUODEX_VIEW_TOKEN";

// This program again, on the same port and token, showing another card of
// the archive read in its zone: the library loads one store a process. The
// token passes in the environment, never on a command line others can read.
int ShowArchiveCard(const ViewOptions& options, int port, const std::string& token,
                    const CardRef& card) {
  std::vector<std::string> args{
      "quodex",        "--zone",       card.zone,          "view",   "--archive",
      options.archive, "--export-dir", options.export_dir, "--port", std::to_string(port),
      "--bind",        options.bind,   "--card",           card.card};
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"--db", options.db},
                                    {"--tiles", options.tiles},
                                    {"--tile-attribution", options.tile_attribution}}) {
    if (!value.empty()) {
      args.insert(args.end(), {name, value});
    }
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  setenv(kTokenVariable, token.c_str(), 1);
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "quodex view: cannot start again for card %s: %s\n", card.card.c_str(),
               std::strerror(errno));
  return 1;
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
  // A restart for another card of an archive keeps the page's token.
  const char* kept = options.card.empty() ? nullptr : std::getenv(kTokenVariable);
  const view::AccessGuard guard(kept != nullptr ? kept : view::RandomToken(), port,
                                loopback ? "" : options.bind);
  unsetenv(kTokenVariable);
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
        view::ArchiveSettings{options.archive, options.db, options.export_dir, options.card});
    view::AddArchiveRoutes(server, *archive, page, [&server] {
      std::thread([&server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.Stop();
      }).detach();
    });
  } else {
    card = std::make_unique<view::CardSite>(options.root, options.export_dir);
    card->AddRoutes(server, page);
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
  if (kept == nullptr) {
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
  }
  if (options.open && kept == nullptr) {
    OpenBrowser(url);
  }
  server.Run();
  if (archive && !stopped.load() && archive->Next()) {
    return ShowArchiveCard(options, port, guard.token(), *archive->Next());
  }
  finished = true;
  if (!stopped.load()) {
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return 0;
}

}  // namespace

void AddViewCommand(CLI::App& app, const GlobalOptions&, CommandRunner* run) {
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
  // The card a restart shows; the page chooses it.
  command->add_option("--card", options->card, "")->group("");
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
  command->callback([=] {
    if (options->root.empty() == options->archive.empty()) {
      throw CLI::ValidationError("view", "give a card's root folder or --archive, one of the two");
    }
    if ((!options->db.empty() || !options->card.empty()) && options->archive.empty()) {
      throw CLI::ValidationError("--db", "a catalogue is read only with --archive");
    }
    *run = [=] { return RunView(*options); };
  });
}

}  // namespace quodex::cli
