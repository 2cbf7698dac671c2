#pragma once

// The library's version macros, generated from the project's one version;
// the tool is released with the library it is built with.
#include "quodex_version.h"

namespace quodex::cli {

inline constexpr char kToolVersion[] = QUODEX_VERSION_STRING;

}  // namespace quodex::cli
