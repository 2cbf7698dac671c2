// A day's recording per channel as inline SVG: one row per channel, the
// fragments as bars (damaged ones marked), the gaps between them shaded.
#pragma once

#include <string>

#include "report/card_facts.h"

namespace quodex::cli::report {

std::string DayTimeline(const DayFacts& day);

}  // namespace quodex::cli::report
