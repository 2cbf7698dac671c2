/*
 * Turns the position fixes a catalogue returns for a circle's bounding box into passes, one for
 * each channel that filmed during a run of fixes. Fixes are first filtered by exact distance, then
 * split into runs of one card without long gaps, and the runs' spans go to the catalogue in a
 * single call. Runs, spans and the returned fragment lists share one index, so they must stay
 * parallel. Only neighbouring fixes are compared, so they must arrive grouped by card and
 * ascending in time.
 */
#include "archive/near_passes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace quodex::cli::inline archive {

namespace {

// Fixes further apart than this are two passes, not one.
constexpr int64_t kPassGapUs = 5000000;
// A fix stands for the second up to the next one.
constexpr int64_t kFixHoldUs = 1000000;

}  // namespace

bool SameCard(const CardRef& a, const CardRef& b) {
  return a.vehicle == b.vehicle && a.card == b.card;
}

std::vector<NearPass> NearPasses(Catalogue& catalogue, const Circle& circle, int64_t from_us,
                                 int64_t to_us, const std::optional<std::string>& vehicle) {
  const SearchArea area{circle, BoxAround(circle), from_us, to_us};
  std::vector<FixHit> near;
  std::vector<double> distances;  // of each near fix, in metres
  for (FixHit& fix : catalogue.Fixes(area, vehicle)) {
    const double metres =
        HaversineMetres(circle.latitude, circle.longitude, fix.latitude, fix.longitude);
    if (metres <= circle.radius_m) {
      near.push_back(std::move(fix));
      distances.push_back(metres);
    }
  }
  // Each card's passes first, then all their fragments in one lookup.
  std::vector<std::pair<size_t, size_t>> runs;
  std::vector<VehicleSpan> spans;
  for (size_t first = 0; first < near.size();) {
    size_t last = first;
    while (last + 1 < near.size() && SameCard(near[last + 1].ref, near[first].ref) &&
           near[last + 1].utc_us - near[last].utc_us <= kPassGapUs) {
      ++last;
    }
    runs.emplace_back(first, last);
    // Fixes at 10 s and 14 s make one run with the span 10 s to 15 s, since the last fix holds for
    // a second; the window then cuts it.
    spans.push_back({near[first].ref.vehicle, std::max(from_us, near[first].utc_us),
                     std::min(to_us, near[last].utc_us + kFixHoldUs)});
    first = last + 1;
  }
  const std::vector<std::vector<FragmentHit>> fragments = catalogue.FragmentsOfSpans(spans);
  std::vector<NearPass> passes;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto [first, last] = runs[i];
    const CardRef& ref = near[first].ref;
    const double closest = *std::min_element(distances.begin() + static_cast<ptrdiff_t>(first),
                                             distances.begin() + static_cast<ptrdiff_t>(last) + 1);
    std::map<int, std::pair<int64_t, int64_t>> filmed;  // by channel
    for (const FragmentHit& fragment : fragments[i]) {
      if (!SameCard(fragment.ref, ref)) {
        continue;
      }
      auto [at, added] =
          filmed.try_emplace(fragment.channel, fragment.start_utc_us, fragment.end_utc_us);
      // A channel's fragments widen one outer span: 0 to 4 s and 6 to 9 s become 0 to 9 s.
      at->second.first = std::min(at->second.first, fragment.start_utc_us);
      at->second.second = std::max(at->second.second, fragment.end_utc_us);
    }
    const size_t made = passes.size();
    for (const auto& [channel, span] : filmed) {
      const int64_t from = std::max(spans[i].from_utc_us, span.first);
      const int64_t to = std::min(spans[i].to_utc_us, span.second);
      // A fragment that merely touches the span's edge leaves both ends equal, and an empty
      // stretch makes no pass.
      if (from < to) {
        passes.push_back({ref, channel, from, to, {}, std::round(closest * 10) / 10});
      }
    }
    // The run's fixes go to each channel's pass: copied, and moved into the last.
    for (size_t k = made; k < passes.size(); ++k) {
      const auto begin = near.begin() + static_cast<ptrdiff_t>(first);
      const auto end = near.begin() + static_cast<ptrdiff_t>(last) + 1;
      // ref points into the range moved from here, so it must not be read after this loop.
      passes[k].fixes = k + 1 < passes.size() ? std::vector<FixHit>(begin, end)
                                              : std::vector<FixHit>(std::make_move_iterator(begin),
                                                                    std::make_move_iterator(end));
    }
  }
  return passes;
}

}  // namespace quodex::cli::inline archive
