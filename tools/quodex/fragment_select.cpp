#include "fragment_select.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "times.h"

namespace quodex::cli {

namespace {

FragmentEntry ByPath(const std::vector<FragmentEntry>& all, const FragmentQuery& query) {
  for (const FragmentEntry& fragment : all) {
    const bool channel_matches = query.channels.empty() || query.channels[0] == fragment.channel;
    if (fragment.path == query.path && channel_matches) {
      return fragment;
    }
  }
  throw std::runtime_error(query.path + ": no such fragment in the store (see 'quodex ls')");
}

FragmentEntry ByChannelAndTime(const std::vector<FragmentEntry>& all, const FragmentQuery& query) {
  if (query.channels.size() != 1 || query.at.empty()) {
    throw std::runtime_error(
        "name a fragment by its virtual path, or by --channel N and --at TIME");
  }
  const int64_t at = ParseIso(query.at) / 1000000;
  for (const FragmentEntry& fragment : all) {
    if (fragment.channel == query.channels[0] && fragment.start_second <= at &&
        (at < fragment.EndSecond() || at == fragment.start_second)) {
      return fragment;
    }
  }
  throw std::runtime_error("no fragment of channel " + std::to_string(query.channels[0]) +
                           " is recording at " + LocalIso(at));
}

}  // namespace

FragmentEntry ResolveFragment(const std::vector<FragmentEntry>& all, const FragmentQuery& query) {
  return query.path.empty() ? ByChannelAndTime(all, query) : ByPath(all, query);
}

std::vector<FragmentEntry> FragmentsInRange(const std::vector<FragmentEntry>& all, int channel,
                                            int64_t from_us, int64_t to_us) {
  std::vector<FragmentEntry> chosen;
  for (const FragmentEntry& fragment : all) {
    const int64_t start_us = fragment.start_second * 1000000;
    const int64_t end_us = start_us + int64_t{fragment.duration_ms} * 1000;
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
      digits.clear();
      break;
    }
  }
  if (digits.size() != 8) {
    throw std::runtime_error("'" + day + "' is not a day such as 2021-01-25");
  }
  return digits;
}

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
