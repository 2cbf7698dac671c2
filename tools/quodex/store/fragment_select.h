// Fragments named the way users think of them: by the id 'quodex ls' prints,
// by the virtual path the library hands out, by a time inside them, or by a
// time range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/library_session.h"

namespace quodex::cli::inline store {

struct FragmentQuery {
  std::string path;  // a fragment id or virtual file path, or empty
  std::vector<int> channels;
  std::string at;  // ISO 8601, or empty
};

// One id per fragment, "20210125/080000": the recorder's day and start time,
// the same in every zone. Channels recording from the same second share it,
// as they share the virtual path; a further fragment of one channel starting
// in that second gets "-2", "-3" in the library's order.
std::vector<std::string> FragmentIds(const std::vector<FragmentEntry>& all);
// The id of one fragment, given its rank among its channel's fragments
// starting in that second (the session's same_second_rank).
std::string FragmentId(const FragmentEntry& fragment, int rank);

struct ListedFragment {
  FragmentEntry fragment;
  std::string id;
};
// Every fragment with its id, by start, then channel.
std::vector<ListedFragment> ListFragments(const std::vector<FragmentEntry>& all);
// The same order as indexes into all, for listings too large to copy.
std::vector<size_t> ListingOrder(const std::vector<FragmentEntry>& all);
std::string IdOf(const std::vector<FragmentEntry>& all, const FragmentEntry& fragment);

// The fragments a query names, one per channel: a FRAGMENT names the
// fragment of every channel recorded under it unless --channel picks some.
// Throws std::invalid_argument for a query that does not name fragments,
// std::runtime_error saying why the store has none that match.
std::vector<FragmentEntry> ResolveFragments(const std::vector<FragmentEntry>& all,
                                            const FragmentQuery& query);
// The one fragment a query names; throws when it names none or several.
FragmentEntry ResolveFragment(const std::vector<FragmentEntry>& all, const FragmentQuery& query);

// A channel's fragments that overlap [from, to), instants in microseconds
// since 1970 UTC, by start.
std::vector<FragmentEntry> FragmentsInRange(const std::vector<FragmentEntry>& all, int channel,
                                            int64_t from_us, int64_t to_us);

// "2021-01-25" or "20210125" as "20210125"; throws std::invalid_argument.
std::string DayText(const std::string& day);
// The recorder's day as a range for --from and --to: "2021-01-25" and
// "2021-01-26", its midnight and the next; throws std::invalid_argument.
std::pair<std::string, std::string> DayBounds(const std::string& day);
// The recorder's day of a fragment's start, "20210125".
std::string RecorderDay(const FragmentEntry& fragment);

// The recorder's days with what each holds, as 'quodex days' lists them:
// the library's day folders follow the recorder's clock only while the
// zone's offset equals its bias.
struct RecordedDay {
  std::string day;                      // "2021-01-25"
  std::vector<size_t> fragments;        // into all, in listing order
  std::map<int, uint64_t> recorded_ms;  // by channel
};
std::vector<RecordedDay> RecordedDays(const std::vector<FragmentEntry>& all);

// Seconds between a fragment and the previous one of its channel in the list
// (by start); none for a channel's first fragment.
std::vector<std::optional<int64_t>> GapsBefore(const std::vector<FragmentEntry>& fragments);
// The same for the fragments all[listed[0]], all[listed[1]] ...
std::vector<std::optional<int64_t>> GapsBefore(const std::vector<FragmentEntry>& all,
                                               const std::vector<size_t>& listed);

}  // namespace quodex::cli::inline store
