/*
 * Turns what a user asks for (an id, a virtual path, a time or a range) into entries of the
 * store's fragment list, and derives ids, listing order, days and gaps from that same list.
 * ResolveFragments picks ByName or ByTime from the query, and ResolveFragment adds the demand for
 * a single match. Ids rest on SameSecondRanks, which counts positions within the list passed in,
 * so functions that make or match ids need the whole list and not a filtered part. No state is
 * kept between calls: ids and orders are computed anew each time, and results are copies or
 * positions in the caller's vector.
 */
#include "store/fragment_select.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <date/date.h>

#include "times.h"

namespace quodex::cli::inline store {

namespace {

// An empty channel list in the query means that no channel is ruled out.
bool ChannelWanted(const FragmentQuery& query, int channel) {
  return query.channels.empty() ||
         std::find(query.channels.begin(), query.channels.end(), channel) != query.channels.end();
}

// 1 for a channel's first fragment starting in a second, 2 for the next ...
// Positions sorted by key_of(position), equal keys in position order. The
// keys are sorted along with their positions rather than looked up in the
// entries while sorting: a store holds hundreds of thousands.
template <class KeyOf>
std::vector<size_t> StableOrder(size_t count, KeyOf key_of) {
  // The position is the second half of each pair, so it breaks ties between equal keys and plain
  // std::sort gives a stable order.
  std::vector<std::pair<decltype(key_of(size_t{})), size_t>> keyed;
  keyed.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    keyed.emplace_back(key_of(i), i);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<size_t> order;
  order.reserve(count);
  for (const auto& entry : keyed) {
    order.push_back(entry.second);
  }
  return order;
}

// Sorting by channel and second puts fragments that share both next to each other, in list order,
// so each rank is its neighbour's plus one. Three fragments of one channel and second at positions
// 4, 7 and 9 get 1, 2 and 3; ranks are returned by position in all, not in sorted order.
std::vector<int> SameSecondRanks(const std::vector<FragmentEntry>& all) {
  const auto key = [&](size_t i) { return std::pair(all[i].channel, all[i].start_second); };
  const std::vector<size_t> order = StableOrder(all.size(), key);
  std::vector<int> ranks(all.size(), 1);
  for (size_t k = 1; k < order.size(); ++k) {
    if (key(order[k]) == key(order[k - 1])) {
      ranks[order[k]] = ranks[order[k - 1]] + 1;
    }
  }
  return ranks;
}

// Numeric order without repeats: channels 10, 2, 2 give "2, 10". ByName takes a comma in the
// result to mean more than one channel, so the separator must keep one.
std::string ChannelList(const std::vector<FragmentEntry>& fragments) {
  std::vector<int> channels;
  for (const FragmentEntry& fragment : fragments) {
    channels.push_back(fragment.channel);
  }
  std::sort(channels.begin(), channels.end());
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  std::string list;
  for (int channel : channels) {
    list += (list.empty() ? "" : ", ") + std::to_string(channel);
  }
  return list;
}

// Stops at one character, so that a root of "/" does not become empty.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
    path.pop_back();
  }
  return path;
}

// Equal text settles it without touching the disk. The error code overload of equivalent keeps a
// folder that does not exist from throwing: the answer is then false.
bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code error;
  const std::string x = WithoutTrailingSeparators(a);
  const std::string y = WithoutTrailingSeparators(b);
  return x == y || std::filesystem::equivalent(x, y, error);
}

struct VirtualPath {
  std::string root;
  std::string day;
  int64_t second = 0;
};

// ROOT\20210125\1611561600.dat, with '/' or '\' before the day and the file.
std::optional<VirtualPath> ParseVirtualPath(const std::string& path) {
  // Both separators must have text before them, which also keeps file_at - 1 from wrapping. An id
  // such as "20210125/080000" has a single separator and so never parses as a virtual path.
  const size_t file_at = path.find_last_of("/\\");
  if (file_at == std::string::npos || file_at == 0) {
    return std::nullopt;
  }
  const size_t day_at = path.find_last_of("/\\", file_at - 1);
  if (day_at == std::string::npos || day_at == 0) {
    return std::nullopt;
  }
  VirtualPath parsed{path.substr(0, day_at), path.substr(day_at + 1, file_at - day_at - 1), 0};
  // The number is read first and what remains must be exactly ".dat": "1611561600.dat" passes,
  // "1611561600-2.dat" does not.
  std::istringstream file(path.substr(file_at + 1));
  std::string rest;
  if (!(file >> parsed.second) || !std::getline(file, rest) || rest != ".dat") {
    return std::nullopt;
  }
  return parsed;
}

// Cuts the file and the day off the entry's path, which is split at backslashes only:
// ROOT\20210125\1611561600.dat gives ROOT.
std::string RootOf(const FragmentEntry& fragment) {
  const size_t file_at = fragment.path.rfind('\\');
  return fragment.path.substr(0, fragment.path.rfind('\\', file_at - 1));
}

// A virtual path's second is the recorder's reading less the bias of the
// zone it was listed under: one copied from a listing in another zone names
// a fragment whose start lies a whole number of quarter hours away.
std::string OtherZoneHint(const std::vector<FragmentEntry>& all,
                          const std::vector<std::string>& ids, const VirtualPath& path) {
  constexpr int64_t kQuarterHour = 900;
  constexpr int64_t kMaxBias = 14 * 3600;
  // A set, because channels recorded from the same second share an id and should count as one
  // candidate.
  std::set<std::string> named;
  int64_t bias = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Adding this zone's bias to the difference gives the bias the path was listed under. With a
    // bias of 3600 here, a start of 1611561600 and a path naming 1611558000, it is 7200, or
    // +02:00. A result equal to this zone's own bias is no other zone and is passed over.
    const int64_t then = all[i].start_second - path.second + StoreClockBias();
    if (then != StoreClockBias() && then % kQuarterHour == 0 && std::abs(then) <= kMaxBias &&
        SameFolder(path.root, RootOf(all[i]))) {
      named.insert(ids[i]);
      bias = then;
    }
  }
  // With several candidates the path could mean any of them, so no hint is given, as with none.
  if (named.size() != 1) {
    return "";
  }
  // The sign is printed apart from the digits: a bias of -12600 is 210 minutes and reads "-03:30".
  const int64_t minutes = std::abs(bias) / 60;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02lld:%02lld", bias < 0 ? '-' : '+',
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return "; a virtual path depends on the zone it was listed in, and listed under a zone of " +
         std::string(offset) + " (not " + ZoneName() + ") this one is the fragment " +
         *named.begin() + ": give its id, the same in every zone";
}

// Gives positions in all, one for each channel that shares the name, and throws rather than return
// none.
std::vector<size_t> ByIdOrPath(const std::vector<FragmentEntry>& all, const std::string& name) {
  const std::vector<std::string> ids = FragmentIds(all);
  const std::vector<int> ranks = SameSecondRanks(all);
  const std::optional<VirtualPath> path = ParseVirtualPath(name);
  std::vector<size_t> found;
  for (size_t i = 0; i < all.size(); ++i) {
    const FragmentEntry& f = all[i];
    // A virtual path carries no rank, so it stands for the first fragment of each channel in that
    // second; later ones are reached by their "-2" or "-3" id. SameFolder comes last because it
    // may ask the file system.
    if (ids[i] == name || (path && ranks[i] == 1 && f.day_text == path->day &&
                           f.start_second == path->second && SameFolder(path->root, RootOf(f)))) {
      found.push_back(i);
    }
  }
  if (found.empty()) {
    throw std::runtime_error(name + ": no such fragment in the store (see 'quodex ls')" +
                             (path ? OtherZoneHint(all, ids, *path) : std::string()));
  }
  return found;
}

std::vector<FragmentEntry> ByName(const std::vector<FragmentEntry>& all,
                                  const FragmentQuery& query) {
  // Keeps every channel's match, wanted or not, so that the error below can say which channels the
  // fragment does have.
  std::vector<FragmentEntry> named;
  std::vector<FragmentEntry> found;
  for (size_t i : ByIdOrPath(all, query.path)) {
    named.push_back(all[i]);
    if (ChannelWanted(query, all[i].channel)) {
      found.push_back(all[i]);
    }
  }
  // Throws only when none of the channels asked for matches; if some do, the others are left out
  // without a word. ByTime instead throws for each channel it cannot find.
  if (found.empty()) {
    const bool several = ChannelList(named).find(',') != std::string::npos;
    throw std::runtime_error(query.path + ": not recorded on the channel asked for; it has " +
                             (several ? "channels " : "channel ") + ChannelList(named) +
                             " (choose with --channel)");
  }
  return found;
}

std::vector<FragmentEntry> ByTime(const std::vector<FragmentEntry>& all,
                                  const FragmentQuery& query) {
  // Rounded down to the whole second: a time of 08:00:05.700 is looked up as 08:00:05.
  const int64_t at =
      date::floor<std::chrono::seconds>(std::chrono::microseconds{ParseInstant(query.at)}).count() *
      1000000;
  std::map<int, FragmentEntry> found;
  for (const FragmentEntry& fragment : all) {
    // The end is exclusive, so where one fragment ends as the next starts only the next matches.
    // The second test lets a fragment of no length match at its own start.
    const bool recording =
        fragment.start_utc_us <= at && (at < fragment.EndUtcUs() || at == fragment.start_utc_us);
    if (recording && ChannelWanted(query, fragment.channel)) {
      // emplace leaves an existing entry alone: where two fragments of a channel overlap at this
      // time, the first in the list is taken.
      found.emplace(fragment.channel, fragment);
    }
  }
  for (int channel : query.channels) {
    if (found.count(channel) == 0) {
      throw std::runtime_error("no fragment of channel " + std::to_string(channel) +
                               " is recording at " + LocalText(at));
    }
  }
  // Reached with nothing found only when the query names no channels, as the loop above throws
  // otherwise.
  if (found.empty()) {
    throw std::runtime_error("no fragment is recording at " + LocalText(at));
  }
  // Taken from the map, so the result ascends by channel.
  std::vector<FragmentEntry> chosen;
  for (auto& [channel, fragment] : found) {
    chosen.push_back(std::move(fragment));
  }
  return chosen;
}

}  // namespace

std::string FragmentId(const FragmentEntry& fragment, int rank) {
  return RecorderClock(fragment.start_second, "%Y%m%d/%H%M%S") +
         (rank > 1 ? "-" + std::to_string(rank) : "");
}

// Parallel to all: ids[i] belongs to all[i], which the callers rely on when they look up by
// position.
std::vector<std::string> FragmentIds(const std::vector<FragmentEntry>& all) {
  const std::vector<int> ranks = SameSecondRanks(all);
  std::vector<std::string> ids;
  for (size_t i = 0; i < all.size(); ++i) {
    ids.push_back(FragmentId(all[i], ranks[i]));
  }
  return ids;
}

// Fragments equal in both start and channel keep their order in the list, so "-2" follows the
// fragment it shares a second with.
std::vector<size_t> ListingOrder(const std::vector<FragmentEntry>& all) {
  return StableOrder(all.size(),
                     [&](size_t i) { return std::pair(all[i].start_second, all[i].channel); });
}

std::vector<ListedFragment> ListFragments(const std::vector<FragmentEntry>& all) {
  const std::vector<std::string> ids = FragmentIds(all);
  std::vector<ListedFragment> listed;
  listed.reserve(all.size());
  for (size_t i : ListingOrder(all)) {
    listed.push_back({all[i], ids[i]});
  }
  return listed;
}

// Duration is compared as well because fragments of one channel starting in the same second share
// a path. An entry not found in all gets its path instead of an id. Each call builds the ids of
// the whole list, so for many fragments use FragmentIds or ListFragments once.
std::string IdOf(const std::vector<FragmentEntry>& all, const FragmentEntry& fragment) {
  const std::vector<std::string> ids = FragmentIds(all);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == fragment.path && all[i].channel == fragment.channel &&
        all[i].duration_ms == fragment.duration_ms) {
      return ids[i];
    }
  }
  return fragment.path;
}

std::vector<FragmentEntry> ResolveFragments(const std::vector<FragmentEntry>& all,
                                            const FragmentQuery& query) {
  if (!query.path.empty() && !query.at.empty()) {
    throw std::invalid_argument("give a FRAGMENT or --at, not both");
  }
  if (!query.path.empty()) {
    return ByName(all, query);
  }
  // Channels alone do not name a fragment, so a query with nothing else ends here.
  if (query.at.empty()) {
    throw std::invalid_argument(
        "name a fragment by its virtual path or its id as 'quodex ls' prints them, or by --at "
        "TIME");
  }
  return ByTime(all, query);
}

FragmentEntry ResolveFragment(const std::vector<FragmentEntry>& all, const FragmentQuery& query) {
  // Never empty, since ResolveFragments throws when nothing matches; front() below depends on
  // that.
  const std::vector<FragmentEntry> found = ResolveFragments(all, query);
  if (found.size() > 1) {
    // Which channel is meant is the request's to say: a usage error.
    throw std::invalid_argument((query.path.empty() ? query.at : query.path) + ": channels " +
                                ChannelList(found) +
                                " recorded this fragment; choose one with --channel");
  }
  return found.front();
}

std::vector<FragmentEntry> FragmentsInRange(const std::vector<FragmentEntry>& all, int channel,
                                            int64_t from_us, int64_t to_us) {
  std::vector<FragmentEntry> chosen;
  for (size_t i = 0; i < all.size(); ++i) {
    const FragmentEntry& fragment = all[i];
    const int64_t start_us = fragment.start_utc_us;
    // Widened before multiplying: in 32 signed bits, anything beyond about 35 minutes in
    // milliseconds would overflow when turned into microseconds.
    const int64_t end_us = start_us + int64_t{fragment.duration_ms} * 1000;
    // Both ends are exclusive: a fragment from 10 s to 20 s is left out of a range starting at 20
    // s and kept in one starting at 19 s.
    if (fragment.channel != channel || start_us >= to_us || from_us >= end_us) {
      continue;
    }
    chosen.push_back(fragment);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto& a, const auto& b) { return a.start_utc_us < b.start_utc_us; });
  return chosen;
}

namespace {

date::sys_days ParseDay(const std::string& day) {
  date::year_month_day parsed{};
  for (const char* format : {"%F", "%Y%m%d"}) {
    // A fresh stream for each format, as a failed parse leaves the stream in error and partly
    // read. The check for the end of the text rejects "2021-01-25x".
    std::istringstream attempt(day);
    attempt >> date::parse(format, parsed);
    if (!attempt.fail() && attempt.peek() == std::char_traits<char>::eof()) {
      return date::sys_days{parsed};
    }
  }
  throw std::invalid_argument("'" + day + "' is not a day such as 2021-01-25 or 20210125");
}

}  // namespace

std::string DayText(const std::string& day) {
  return date::format("%Y%m%d", ParseDay(day));
}

// The day is added to a count of days, so it carries over month and year ends: "2021-01-31" gives
// "2021-02-01" as its second bound.
std::pair<std::string, std::string> DayBounds(const std::string& day) {
  const date::sys_days first = ParseDay(day);
  return {date::format("%F", first), date::format("%F", first + date::days{1})};
}

std::string RecorderDay(const FragmentEntry& fragment) {
  return RecorderClock(fragment.start_second, "%Y%m%d");
}

std::vector<RecordedDay> RecordedDays(const std::vector<FragmentEntry>& all) {
  // Keyed by "2021-01-25" text, whose alphabetical order is also the order of the dates, so the
  // days come out ascending.
  std::map<std::string, RecordedDay> days;
  // Listed by start: most fragments share the last one's day.
  RecordedDay* day = nullptr;
  for (size_t i : ListingOrder(all)) {
    std::string name = RecorderClock(all[i].start_second, "%F");
    if (day == nullptr || name != day->day) {
      // Map elements stay where they are when others are added, so the pointer holds across
      // iterations. The name is moved only after the lookup has used it as the key.
      day = &days[name];
      day->day = std::move(name);
    }
    day->fragments.push_back(i);
    day->recorded_ms[all[i].channel] += all[i].duration_ms;
  }
  std::vector<RecordedDay> listed;
  listed.reserve(days.size());
  for (auto& [name, recorded] : days) {
    listed.push_back(std::move(recorded));
  }
  return listed;
}

// Lists every position in turn and leaves the work to the overload below.
std::vector<std::optional<int64_t>> GapsBefore(const std::vector<FragmentEntry>& fragments) {
  std::vector<size_t> order(fragments.size());
  std::iota(order.begin(), order.end(), size_t{0});
  return GapsBefore(fragments, order);
}

std::vector<std::optional<int64_t>> GapsBefore(const std::vector<FragmentEntry>& all,
                                               const std::vector<size_t>& listed) {
  const std::vector<size_t> order =
      StableOrder(listed.size(), [&](size_t k) { return all[listed[k]].start_utc_us; });
  // Indexed as listed is, though the loop below goes by start: the caller's order may differ from
  // time order.
  std::vector<std::optional<int64_t>> gaps(listed.size());
  std::map<int, int64_t> previous_end;
  for (size_t k : order) {
    const FragmentEntry& fragment = all[listed[k]];
    const auto found = previous_end.find(fragment.channel);
    if (found != previous_end.end()) {
      // Whole seconds, cut toward zero: 1.9 s gives 1, and a fragment that starts 2.5 s before the
      // previous one ends gives -2.
      gaps[k] = (fragment.start_utc_us - found->second) / 1000000;
    }
    // The end of the fragment just before by start, even if an earlier one of the channel ran
    // longer.
    previous_end[fragment.channel] = fragment.EndUtcUs();
  }
  return gaps;
}

}  // namespace quodex::cli::inline store
