// Who was near a place in a window: each card's passes through a circle,
// by the channels that filmed them, as 'find --near' and the viewer list them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/catalogue.h"

namespace quodex::cli::inline archive {

struct NearPass {
  CardRef ref;
  int channel = 0;
  int64_t from_us = 0;  // UTC
  int64_t to_us = 0;
  std::vector<FixHit> fixes;  // the pass's fixes within the radius
  double closest_m = 0;       // to a tenth of a metre
};

bool SameCard(const CardRef& a, const CardRef& b);

// By vehicle, card, time and channel; only spans a channel filmed.
std::vector<NearPass> NearPasses(Catalogue& catalogue, const Circle& circle, int64_t from_us,
                                 int64_t to_us, const std::optional<std::string>& vehicle);

}  // namespace quodex::cli::inline archive
