// A day's recording per channel as inline SVG: one row per channel, the
// fragments as bars (damaged ones marked), the gaps between them shaded.
// Every channel of the card has its row, in ascending order, so that a
// channel keeps its place from day to day.
#pragma once

#include <string>
#include <vector>

#include "report/card_facts.h"

namespace quodex::cli::report {

std::string DayTimeline(const DayFacts& day, const std::vector<int>& channels);

}  // namespace quodex::cli::report
