// A fleet of recorder cards for the archive's tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace quodex::bench {

struct FleetShape {
  int vehicles = 1;
  int days = 1;
  double hours_per_day = 4.0;
  uint64_t seed = 1;
  // Video padded with filler data to this rate, for cards as heavy as real
  // ones; 0 leaves the bare stream of a few dozen bytes a second.
  int video_kbits = 0;
};

// Writes OUT/<vehicle>/card-<n>/ (a card a vehicle a week) and
// OUT/manifest.json; false, said on stderr, when a file cannot be written.
bool WriteFleet(const std::string& out, const FleetShape& shape);

}  // namespace quodex::bench
