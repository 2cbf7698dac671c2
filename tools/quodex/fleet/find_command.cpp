// find: which vehicles were near a place in a time window, and with what
// footage; or what footage one vehicle has in a window, gaps included.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "archive/archive_folder.h"
#include "archive/catalogue.h"
#include "archive/near_passes.h"
#include "commands.h"
#include "fleet/archive_options.h"
#include "json_text.h"
#include "output/output_file.h"
#include "output/output_kind.h"
#include "times.h"

namespace quodex::cli {

namespace {

// The options as typed; their text is parsed only when the command runs. An empty string means the
// option was left out, which is how near, vehicle, db and output are tested, while within starts
// with its default.
struct FindRequest {
  std::string archive;
  std::string db;
  std::string near;
  std::string within = "50m";
  std::string from;
  std::string to;
  std::string vehicle;
  bool json = false;
  std::string output;
  bool force = false;
  bool zone_given = false;  // --zone: the times typed are read in it
};

// Footage this close to the next is continuous, not a gap.
constexpr int64_t kGapUs = 1000000;

// The whole text has to be one finite number. strtod stops at the first character it cannot use,
// so end must reach the end of the text: 12x is refused. errno is cleared first because strtod
// sets it on a range error such as 1e999 but does not reset it on success; nan and inf, which
// strtod does read, fall to the isfinite test.
double ParseNumber(const std::string& text, const std::string& option) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value)) {
    throw std::invalid_argument(option + ": '" + text + "' is not a number");
  }
  return value;
}

// Splits at the first comma, so a second one lands in the longitude's text and is refused there. A
// space after the comma passes, since strtod skips leading blanks. The radius stays 0 until its
// unit has been read below.
Circle ParseNear(const std::string& near, const std::string& within) {
  const size_t comma = near.find(',');
  if (comma == std::string::npos) {
    throw std::invalid_argument("--near: '" + near + "' is not LAT,LON (such as 52.52,13.405)");
  }
  Circle circle{ParseNumber(near.substr(0, comma), "--near"),
                ParseNumber(near.substr(comma + 1), "--near"), 0};
  if (std::fabs(circle.latitude) > 90 || std::fabs(circle.longitude) > 180) {
    throw std::invalid_argument("--near: '" + near + "' is not a position on Earth");
  }
  double unit = 1;
  std::string number = within;
  // km is tested first, because it also ends in m. 1.5km leaves 1.5 with unit 1000, so 1500 m; 50m
  // leaves 50; a bare 50 is metres too.
  if (number.ends_with("km")) {
    unit = 1000;
    number.resize(number.size() - 2);
  } else if (number.ends_with("m")) {
    number.pop_back();
  }
  circle.radius_m = ParseNumber(number, "--within") * unit;
  if (circle.radius_m <= 0 || circle.radius_m > 100000) {
    throw std::invalid_argument("--within: '" + within + "' is not a radius from 1m to 100km");
  }
  return circle;
}

// Quoted for a POSIX shell only where it needs to be.
std::string ShellWord(const std::string& word) {
  // An empty word is not plain: left bare it would vanish from the command line, so it comes out
  // as a pair of quotes.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+=.,:/@%") == std::string::npos;
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A UTC time fit for a file name: the first 19 characters leave out the milliseconds, and without
// dashes and colons 2021-01-25T08:00:00 becomes 20210125T080000Z.
std::string CompactUtc(int64_t utc_us) {
  std::string text = UtcTextMs(utc_us).substr(0, 19);
  std::erase(text, '-');
  std::erase(text, ':');
  return text + "Z";
}

// A match as every output shows it: its times and export command, made once.
struct MatchText {
  // Points into the vector given to MatchTexts, which must outlive the texts and not be resized
  // meanwhile; RunNear keeps both as constants side by side.
  const NearPass* match = nullptr;
  std::string from;
  std::string to;
  std::string command;  // valid UTF-8
};

// Through the archive, so that the export checks every file against the
// digests recorded at ingest; the card's own zone reads the range. Every
// word quoted for a POSIX shell where it needs to be.
std::vector<MatchText> MatchTexts(const FindRequest& request,
                                  const std::vector<NearPass>& matches) {
  // The absolute path lets the command run from another folder than the one the search ran in.
  std::string head =
      "quodex export --archive " + ShellWord(std::filesystem::absolute(request.archive).string());
  std::string db;
  if (!request.db.empty()) {
    // Never holds a password: --db with one is refused before this.
    db = " --db " + ShellWord(request.db);
  }
  std::vector<MatchText> texts;
  texts.reserve(matches.size());
  for (const NearPass& match : matches) {
    MatchText text{&match, UtcTextMs(match.from_us), UtcTextMs(match.to_us), {}};
    const std::string channel = std::to_string(match.channel);
    const std::string name = match.ref.vehicle + "-" + match.ref.card + "-ch" + channel + "-" +
                             CompactUtc(match.from_us) + ".mkv";
    text.command = ValidUtf8(head + " --vehicle " + ShellWord(match.ref.vehicle) + db +
                             " --channel " + channel + " --from " + ShellWord(text.from) +
                             " --to " + ShellWord(text.to) + " -o " + ShellWord(name));
    texts.push_back(std::move(text));
  }
  return texts;
}

// GeoJSON puts longitude before latitude, the reverse of --near. A LineString needs at least two
// positions, so a single fix becomes a Point.
nlohmann::json Geometry(const std::vector<FixHit>& fixes) {
  nlohmann::json coordinates = nlohmann::json::array();
  for (const FixHit& fix : fixes) {
    coordinates.push_back({fix.longitude, fix.latitude});
  }
  if (coordinates.size() == 1) {
    return {{"type", "Point"}, {"coordinates", coordinates[0]}};
  }
  return {{"type", "LineString"}, {"coordinates", coordinates}};
}

nlohmann::json RefJson(const CardRef& ref) {
  return {{"vehicle", ValidUtf8(ref.vehicle)}, {"card", ref.card}};
}

// nlohmann::json keeps an object's keys sorted, so the members come out alphabetically, not in the
// order set here. A member added here also belongs in WriteMatch at its sorted place, or the
// GeoJSON properties and the --json matches would differ.
nlohmann::json MatchJson(const MatchText& text) {
  const NearPass& match = *text.match;
  nlohmann::json j = RefJson(match.ref);
  j["channel"] = match.channel;
  j["from"] = text.from;
  j["to"] = text.to;
  j["export"] = text.command;
  j["closest_m"] = match.closest_m;
  return j;
}

// The same members as MatchJson, in its order, streamed: a week's busy
// junction has a thousand matches.
void WriteMatch(JsonWriter& out, const MatchText& text) {
  const NearPass& match = *text.match;
  out.BeginObject()
      .Key("card")
      .String(match.ref.card)
      .Key("channel")
      .Int(match.channel)
      .Key("closest_m")
      .Double(match.closest_m)
      .Key("export")
      .String(text.command)
      .Key("from")
      .String(text.from)
      .Key("to")
      .String(text.to)
      .Key("vehicle")
      .String(match.ref.vehicle)
      .EndObject();
}

// Serves both kinds of search. An empty feature list still makes a complete collection, so the -o
// file is written even when nothing was found.
void WriteGeoJson(const FindRequest& request, const nlohmann::json& features) {
  const nlohmann::json collection = {{"type", "FeatureCollection"}, {"features", features}};
  OutputFile out(NameOutput(request.output), request.force, false);
  out.Write(DumpJson(collection) + "\n");
  out.Finish(ProgressMode::kNone);
  out.Publish();
}

// Searches once and makes the texts once, then serves the outputs from them: the -o file first,
// then either JSON or the table on stdout. An exception while the file is written therefore leaves
// stdout without a result. Finding no match is an answer, not a failure, and returns 0 as well.
int RunNear(const FindRequest& request, Catalogue& catalogue, int64_t from_us, int64_t to_us) {
  const Circle circle = ParseNear(request.near, request.within);
  const std::optional<std::string> vehicle =
      request.vehicle.empty() ? std::nullopt : std::optional(request.vehicle);
  const std::vector<NearPass> matches = NearPasses(catalogue, circle, from_us, to_us, vehicle);
  const std::vector<MatchText> texts = MatchTexts(request, matches);
  if (!request.output.empty()) {
    nlohmann::json features = nlohmann::json::array();
    for (const MatchText& text : texts) {
      features.push_back({{"type", "Feature"},
                          {"geometry", Geometry(text.match->fixes)},
                          {"properties", MatchJson(text)}});
    }
    WriteGeoJson(request, features);
  }
  if (request.json) {
    JsonWriter out(stdout, 2);
    out.BeginObject().Key("from").String(UtcTextMs(from_us)).Key("matches").BeginArray();
    for (const MatchText& text : texts) {
      WriteMatch(out, text);
    }
    out.EndArray()
        .Key("near")
        .BeginObject()
        .Key("latitude")
        .Double(circle.latitude)
        .Key("longitude")
        .Double(circle.longitude)
        .Key("radius_m")
        .Double(circle.radius_m)
        .EndObject()
        .Key("to")
        .String(UtcTextMs(to_us))
        .EndObject();
    return 0;
  }
  if (matches.empty()) {
    std::printf("no vehicle was within %gm of %s between %s and %s\n", circle.radius_m,
                request.near.c_str(), UtcTextMs(from_us).c_str(), UtcTextMs(to_us).c_str());
    return 0;
  }
  std::printf("%-16s %-16s %7s %-24s %-24s %8s  %s\n", "vehicle", "card", "channel", "from", "to",
              "closest", "export");
  for (const MatchText& text : texts) {
    const NearPass& match = *text.match;
    std::printf("%-16s %-16s %7d %-24s %-24s %7.1fm  %s\n", ValidUtf8(match.ref.vehicle).c_str(),
                match.ref.card.c_str(), match.channel, text.from.c_str(), text.to.c_str(),
                match.closest_m, text.command.c_str());
  }
  return 0;
}

// One row of the --vehicle listing. A gap has only the vehicle in its ref, with card and fragment
// left empty, so RunVehicle tests kind before it shows either.
struct Footage {
  CardRef ref;
  int channel = 0;
  std::string kind;  // "fragment" or "gap"
  std::string fragment;
  int64_t from_us = 0;
  int64_t to_us = 0;
};

// Each channel's fragments in the window by start, with what lies between
// them and the window's ends where nothing was recorded.
std::vector<Footage> FootageOf(const std::vector<FragmentHit>& fragments, int64_t from_us,
                               int64_t to_us) {
  // Relies on the fragments being grouped by channel and sorted by start within each. The cursor
  // marks how far the window is accounted for. Take a window of 0 to 60 s and one channel's
  // fragments 10-20, 15-18 and 20.5-40: the rows are a gap 0-10, the three fragments with no gap
  // between them, and a gap 40-60. A channel without a fragment in the window yields no rows, not
  // even a gap.
  std::vector<Footage> out;
  for (size_t first = 0; first < fragments.size();) {
    size_t end = first;
    while (end < fragments.size() && fragments[end].channel == fragments[first].channel) {
      ++end;
    }
    int64_t cursor = from_us;
    const CardRef none{fragments[first].ref.vehicle, "", ""};
    for (size_t i = first; i < end; ++i) {
      const FragmentHit& f = fragments[i];
      // The comparison is strict, so a break of exactly 1 s is passed over. In the first round the
      // cursor is the window's start, which makes a late first fragment a gap too.
      if (f.start_utc_us > cursor + kGapUs) {
        out.push_back({none, f.channel, "gap", "", cursor, f.start_utc_us});
      }
      // Fragments keep their full times, even where they reach beyond the window.
      out.push_back({f.ref, f.channel, "fragment", f.id, f.start_utc_us, f.end_utc_us});
      // The maximum keeps the cursor from moving back: after 10-20, a fragment 15-18 leaves it at
      // 20 instead of opening a false gap from 18.
      cursor = std::max(cursor, f.end_utc_us);
    }
    if (to_us > cursor + kGapUs) {
      out.push_back({none, fragments[first].channel, "gap", "", cursor, to_us});
    }
    first = end;
  }
  return out;
}

// Appends one feature for each run of fixes from the same card, so that no line joins the tracks
// of two cards. Grouping looks only at neighbours, and from and to are the run's first and last
// fix, so it relies on Fixes giving each card's fixes together and in time order.
void AddTrack(Catalogue& catalogue, const FindRequest& request, int64_t from_us, int64_t to_us,
              nlohmann::json* features) {
  const std::vector<FixHit> fixes =
      catalogue.Fixes(SearchArea{std::nullopt, {}, from_us, to_us}, request.vehicle);
  for (size_t first = 0; first < fixes.size();) {
    size_t end = first;
    while (end < fixes.size() && SameCard(fixes[end].ref, fixes[first].ref)) {
      ++end;
    }
    const std::vector<FixHit> card(fixes.begin() + static_cast<ptrdiff_t>(first),
                                   fixes.begin() + static_cast<ptrdiff_t>(end));
    nlohmann::json properties = RefJson(card.front().ref);
    properties["from"] = UtcTextMs(card.front().utc_us);
    properties["to"] = UtcTextMs(card.back().utc_us);
    features->push_back(
        {{"type", "Feature"}, {"geometry", Geometry(card)}, {"properties", properties}});
    first = end;
  }
}

// The listing comes from the fragments alone, so footage without GPS fixes still gets its rows.
// The track is a second catalogue query, made only when -o asks for it.
int RunVehicle(const FindRequest& request, Catalogue& catalogue, int64_t from_us, int64_t to_us) {
  const std::vector<Footage> footage =
      FootageOf(catalogue.Fragments(from_us, to_us, request.vehicle), from_us, to_us);
  if (!request.output.empty()) {
    nlohmann::json features = nlohmann::json::array();
    AddTrack(catalogue, request, from_us, to_us, &features);
    WriteGeoJson(request, features);
  }
  if (request.json) {
    nlohmann::json rows = nlohmann::json::array();
    for (const Footage& f : footage) {
      nlohmann::json row = {{"kind", f.kind},
                            {"channel", f.channel},
                            {"from", UtcTextMs(f.from_us)},
                            {"to", UtcTextMs(f.to_us)},
                            {"seconds", static_cast<double>(f.to_us - f.from_us) / 1e6}};
      if (f.kind == "fragment") {
        row["card"] = f.ref.card;
        row["fragment"] = f.fragment;
      }
      rows.push_back(std::move(row));
    }
    PrintJson(DumpJson({{"vehicle", ValidUtf8(request.vehicle)},
                        {"from", UtcTextMs(from_us)},
                        {"to", UtcTextMs(to_us)},
                        {"footage", rows}}));
    return 0;
  }
  if (footage.empty()) {
    std::printf("vehicle %s has no footage between %s and %s\n", request.vehicle.c_str(),
                UtcTextMs(from_us).c_str(), UtcTextMs(to_us).c_str());
    return 0;
  }
  std::printf("%7s %-8s %-16s %-18s %-24s %-24s %s\n", "channel", "kind", "card", "fragment",
              "from", "to", "length");
  for (const Footage& f : footage) {
    std::printf("%7d %-8s %-16s %-18s %-24s %-24s %s\n", f.channel, f.kind.c_str(),
                f.kind == "gap" ? "-" : f.ref.card.c_str(),
                f.kind == "gap" ? "-" : f.fragment.c_str(), UtcTextMs(f.from_us).c_str(),
                UtcTextMs(f.to_us).c_str(),
                Duration(static_cast<double>(f.to_us - f.from_us) / 1e6).c_str());
  }
  return 0;
}

// A time typed without an offset is a reading of the recorder's clock: with
// --vehicle and no --zone, of that vehicle's, in the zone its cards were
// ingested in, as export --archive reads it; else in the run's zone.
std::pair<int64_t, int64_t> Window(const FindRequest& request, Catalogue& catalogue) {
  // Stays empty without --vehicle, with --zone, or when the catalogue gives no card for the
  // vehicle; the loop over the zones then does nothing and the times are read in the run's zone.
  std::set<std::string> zones;
  if (!request.vehicle.empty() && !request.zone_given) {
    for (const KnownCard& card : catalogue.CardsOf(request.vehicle)) {
      zones.insert(card.ref.zone);
    }
  }
  std::optional<std::pair<int64_t, int64_t>> window;
  for (const std::string& zone : zones) {
    UseZone(zone);
    const std::pair<int64_t, int64_t> read{ParseInstant(request.from), ParseInstant(request.to)};
    // Compares the instants read, not the zone names. In January 08:00 is 07:00 UTC in both Berlin
    // and Paris, so cards from the two agree; a London card would read 08:00 UTC and the times
    // would be refused. Times typed with an offset mean the same instant in every zone and pass.
    if (window && *window != read) {
      throw std::invalid_argument(
          "--from/--to: vehicle " + request.vehicle +
          "'s cards were ingested in different zones, which read these times differently; give "
          "them with an offset (2021-01-25T08:00:00+01:00) or name the zone with --zone");
    }
    window = read;
  }
  return window.value_or(std::pair(ParseInstant(request.from), ParseInstant(request.to)));
}

int RunFind(const FindRequest& request) {
  if (request.near.empty() && request.vehicle.empty()) {
    throw std::invalid_argument("find needs --near LAT,LON, --vehicle ID or both");
  }
  if (!request.vehicle.empty()) {
    CheckVehicleId(request.vehicle);
  }
  // Read here first, so that a time that is not one is refused before the
  // catalogue is opened.
  ParseInstant(request.from);
  ParseInstant(request.to);
  if (!request.output.empty() && !request.output.ends_with(".geojson") &&
      !request.output.ends_with(".json")) {
    throw std::invalid_argument("-o: the found places are written as GeoJSON (NAME.geojson)");
  }
  const std::unique_ptr<Catalogue> catalogue = OpenCatalogue(request.archive, request.db, false);
  const auto [from_us, to_us] = Window(request, *catalogue);
  // Compared only now, because the order can depend on the zone when just one of the two times has
  // an offset. Equal times are refused too, as the window would be empty.
  if (to_us <= from_us) {
    throw std::invalid_argument("--to must be later than --from");
  }
  // --near decides the kind of search; a vehicle given with it only narrows the passes to that
  // vehicle.
  return request.near.empty() ? RunVehicle(request, *catalogue, from_us, to_us)
                              : RunNear(request, *catalogue, from_us, to_us);
}

}  // namespace

void AddFindCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "find",
      "Search an archive: with --near, every vehicle, card and channel whose track came within "
      "the radius of a place in a time window, the time it was there and the 'quodex export' "
      "command that exports it; with --vehicle alone, the footage the vehicle has in the "
      "window, fragments and gaps");
  // Shared, because CLI11 fills the fields after this function has returned, and the stored run
  // reads them later still.
  auto request = std::make_shared<FindRequest>();
  AddArchiveOptions(*command, &request->archive, &request->db);
  command->add_option("--near", request->near, "A place, LAT,LON in degrees (52.52,13.405)");
  command->add_option("--within", request->within,
                      "The radius around --near: 50m, 1.5km (50m when left out)");
  command
      ->add_option("--from", request->from,
                   "Start of the window (ISO 8601): without an offset a reading of the "
                   "vehicle's recorder clock with --vehicle (in the zone its cards were "
                   "ingested in, unless --zone names one), else in the local zone")
      ->required();
  command->add_option("--to", request->to, "End of the window (ISO 8601)")->required();
  command->add_option("--vehicle", request->vehicle, "Only this vehicle");
  command->add_flag("--json", request->json, "Print JSON instead of a table");
  command->add_option("-o,--output", request->output,
                      "Also write what was found as GeoJSON (NAME.geojson): the passes, or the "
                      "vehicle's track");
  command->add_flag("--force", request->force, "Replace the -o file if it exists");
  // Called once the command line has been parsed, and only stores the work for the caller to
  // start. The zone is looked at here because globals is filled by then; it is held by reference
  // and must still exist.
  command->callback([=, &globals] {
    request->zone_given = !globals.zone.empty();
    *run = [=] { return RunFind(*request); };
  });
}

}  // namespace quodex::cli
