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
  for (const FixHit& fix : catalogue.Fixes(area, vehicle)) {
    if (HaversineMetres(circle.latitude, circle.longitude, fix.latitude, fix.longitude) <=
        circle.radius_m) {
      near.push_back(fix);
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
    spans.push_back({near[first].ref.vehicle, std::max(from_us, near[first].utc_us),
                     std::min(to_us, near[last].utc_us + kFixHoldUs)});
    first = last + 1;
  }
  const std::vector<std::vector<FragmentHit>> fragments = catalogue.FragmentsOfSpans(spans);
  std::vector<NearPass> passes;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto [first, last] = runs[i];
    const int64_t pass_from = spans[i].from_utc_us;
    const int64_t pass_to = spans[i].to_utc_us;
    const std::vector<FixHit> fixes(near.begin() + static_cast<ptrdiff_t>(first),
                                    near.begin() + static_cast<ptrdiff_t>(last) + 1);
    double closest = circle.radius_m;
    for (const FixHit& fix : fixes) {
      closest = std::min(
          closest, HaversineMetres(circle.latitude, circle.longitude, fix.latitude, fix.longitude));
    }
    std::map<int, std::pair<int64_t, int64_t>> filmed;  // by channel
    for (const FragmentHit& fragment : fragments[i]) {
      if (!SameCard(fragment.ref, near[first].ref)) {
        continue;
      }
      auto [at, added] =
          filmed.try_emplace(fragment.channel, fragment.start_utc_us, fragment.end_utc_us);
      at->second.first = std::min(at->second.first, fragment.start_utc_us);
      at->second.second = std::max(at->second.second, fragment.end_utc_us);
    }
    for (const auto& [channel, span] : filmed) {
      NearPass pass{near[first].ref,
                    channel,
                    std::max(pass_from, span.first),
                    std::min(pass_to, span.second),
                    fixes,
                    std::round(closest * 10) / 10};
      if (pass.from_us < pass.to_us) {
        passes.push_back(std::move(pass));
      }
    }
  }
  return passes;
}

}  // namespace quodex::cli::inline archive
