// The store is never written: outputs inside it are refused, and no output
// is overwritten without --force.
#pragma once

#include <string>

namespace quodex::cli {

// Throws std::runtime_error naming the output and the reason.
void CheckOutputPath(const std::string& output, const std::string& store_root, bool force);

}  // namespace quodex::cli
