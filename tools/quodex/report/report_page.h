// The case-file report as one self-contained HTML page: inline CSS and SVG,
// no script, nothing fetched.
#pragma once

#include <string>

#include "report/card_facts.h"

namespace quodex::cli::report {

std::string ReportPage(const CardFacts& facts);

}  // namespace quodex::cli::report
