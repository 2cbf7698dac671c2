/*
 * Picks fragments out of a store's list by virtual path, by channel and moment, or by time range,
 * and measures the gaps between them. ResolveFragments goes by the path if the query has one and
 * otherwise needs channels and a time. Both lookups throw rather than return nothing, which
 * ResolveFragment relies on when it takes the front element; FragmentsInRange may return an empty
 * list. Results are copies, and the list given stays as it was.
 */
#include "fragment_select.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "times.h"

namespace quodex::cli {

namespace {

bool ChannelWanted(const FragmentQuery& query, int channel) {
  return query.channels.empty() ||
         std::find(query.channels.begin(), query.channels.end(), channel) != query.channels.end();
}

std::vector<FragmentEntry> ByPath(const std::vector<FragmentEntry>& all,
                                  const FragmentQuery& query) {
  std::vector<FragmentEntry> found;
  for (const FragmentEntry& fragment : all) {
    if (fragment.path == query.path && ChannelWanted(query, fragment.channel)) {
      found.push_back(fragment);
    }
  }
  if (found.empty()) {
    throw std::runtime_error(query.path + ": no such fragment in the store (see 'quodex ls')");
  }
  return found;
}

std::vector<FragmentEntry> ByChannelAndTime(const std::vector<FragmentEntry>& all,
                                            const FragmentQuery& query) {
  if (query.channels.empty() || query.at.empty()) {
    throw std::runtime_error(
        "name a fragment by its virtual path, or by --channel N and --at TIME");
  }
  const int64_t at = ParseIso(query.at) / 1000000;
  std::vector<FragmentEntry> found;
  // Gives one fragment for each channel asked for, in the query's order; a single channel without
  // one fails the whole call. The end is exclusive: a fragment from 100 to 110 matches 109 but not
  // 110. The extra test for the start keeps a fragment findable whose EndSecond equals its start.
  for (int channel : query.channels) {
    const auto match = std::find_if(all.begin(), all.end(), [&](const FragmentEntry& fragment) {
      return fragment.channel == channel && fragment.start_second <= at &&
             (at < fragment.EndSecond() || at == fragment.start_second);
    });
    if (match == all.end()) {
      throw std::runtime_error("no fragment of channel " + std::to_string(channel) +
                               " is recording at " + LocalIso(at));
    }
    found.push_back(*match);
  }
  return found;
}

}  // namespace

std::vector<FragmentEntry> ResolveFragments(const std::vector<FragmentEntry>& all,
                                            const FragmentQuery& query) {
  return query.path.empty() ? ByChannelAndTime(all, query) : ByPath(all, query);
}

FragmentEntry ResolveFragment(const std::vector<FragmentEntry>& all, const FragmentQuery& query) {
  const std::vector<FragmentEntry> found = ResolveFragments(all, query);
  if (found.size() > 1) {
    std::string channels;
    for (const FragmentEntry& fragment : found) {
      channels += (channels.empty() ? "" : ", ") + std::to_string(fragment.channel);
    }
    throw std::runtime_error(query.path + ": channels " + channels +
                             " recorded this fragment; choose one with --channel");
  }
  return found.front();
}

std::vector<FragmentEntry> FragmentsInRange(const std::vector<FragmentEntry>& all, int channel,
                                            int64_t from_us, int64_t to_us) {
  std::vector<FragmentEntry> chosen;
  for (const FragmentEntry& fragment : all) {
    const int64_t start_us = fragment.start_second * 1000000;
    const int64_t end_us = start_us + int64_t{fragment.duration_ms} * 1000;
    // Both spans are half-open: a fragment from 10 s to 20 s is not chosen for a range that starts
    // at 20 s or ends at 10 s.
    if (fragment.channel == channel && start_us < to_us && from_us < end_us) {
      chosen.push_back(fragment);
    }
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const auto& a, const auto& b) { return a.start_second < b.start_second; });
  return chosen;
}

std::string DayText(const std::string& day) {
  std::string digits;
  for (char c : day) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != '-') {
      // Clearing the digits makes the length test below fail, whatever came before the bad
      // character.
      digits.clear();
      break;
    }
  }
  if (digits.size() != 8) {
    throw std::runtime_error("'" + day + "' is not a day such as 2021-01-25");
  }
  return digits;
}

// Answers in the order of the input although the walk goes by start: order holds indexes, and
// gaps[i] belongs to fragments[i]. A channel's first fragment gets no value. On one channel, an
// end at 160 and a next start at 170 give 10 seconds; a next start at 155 gives -5, an overlap.
std::vector<std::optional<int64_t>> GapsBefore(const std::vector<FragmentEntry>& fragments) {
  std::vector<size_t> order(fragments.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return fragments[a].start_second < fragments[b].start_second;
  });
  std::vector<std::optional<int64_t>> gaps(fragments.size());
  std::map<int, int64_t> previous_end;
  for (size_t i : order) {
    const FragmentEntry& fragment = fragments[i];
    const auto found = previous_end.find(fragment.channel);
    if (found != previous_end.end()) {
      gaps[i] = fragment.start_second - found->second;
    }
    previous_end[fragment.channel] = fragment.EndSecond();
  }
  return gaps;
}

}  // namespace quodex::cli
