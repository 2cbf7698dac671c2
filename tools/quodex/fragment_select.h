// Fragments named the way users think of them: by channel and a time inside
// them, by the virtual path the library hands out, or by a time range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library_host.h"

namespace quodex::cli {

struct FragmentQuery {
  std::string path;  // a virtual file path, or empty
  std::vector<int> channels;
  std::string at;  // ISO 8601, or empty
};

// The fragments a query names, one per channel: a virtual path names the
// fragment of every channel recorded under it unless --channel picks some.
// Throws std::runtime_error saying why there are none.
std::vector<FragmentEntry> ResolveFragments(const std::vector<FragmentEntry>& all,
                                            const FragmentQuery& query);
// The one fragment a query names; throws when it names none or several.
FragmentEntry ResolveFragment(const std::vector<FragmentEntry>& all, const FragmentQuery& query);

// A channel's fragments that overlap [from, to) microseconds, by start.
std::vector<FragmentEntry> FragmentsInRange(const std::vector<FragmentEntry>& all, int channel,
                                            int64_t from_us, int64_t to_us);

// "2021-01-25" or "20210125" as the library's day text.
std::string DayText(const std::string& day);

// Seconds between a fragment and the previous one of its channel in the list
// (by start); none for a channel's first fragment.
std::vector<std::optional<int64_t>> GapsBefore(const std::vector<FragmentEntry>& fragments);

}  // namespace quodex::cli
