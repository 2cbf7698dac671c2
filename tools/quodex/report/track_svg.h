// A day's GPS track as inline SVG: a map on a plain projected background
// (equirectangular, longitudes scaled by the cosine of the mid latitude) with
// its start and end marked, and a plot of the speed over time.
#pragma once

#include <string>

#include "report/card_facts.h"

namespace quodex::cli::report {

// Empty when the day has no position with a fix.
std::string TrackMap(const DayFacts& day);
std::string SpeedPlot(const DayFacts& day);

}  // namespace quodex::cli::report
