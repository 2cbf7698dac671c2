#pragma once

namespace quodex::cli {

inline constexpr char kToolVersion[] = QUODEX_TOOL_VERSION;

}  // namespace quodex::cli
