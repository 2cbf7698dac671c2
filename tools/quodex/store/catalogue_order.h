// Which stored fragment the library lists under an entry: its catalogue
// orders fragments by start second only, so the order of a channel's
// fragments that start in the same second is the one its load gives them.
#pragma once

#include <optional>

#include "store/library_session.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

// The fragment table record that an entry of the library's listing names;
// none when the layout holds no record of its channel, second, rank and
// duration.
std::optional<FragmentLocation> LocateListed(const StoreLayout& layout,
                                             const FragmentEntry& fragment);

}  // namespace quodex::cli::inline store
