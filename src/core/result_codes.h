// Result codes shared by the exports.
#pragma once

#include <cstdint>

#include "quodex.h"

namespace quodex {

inline constexpr int32_t kSuccess = QUODEX_OK;
inline constexpr int32_t kFailure = QUODEX_FAILED;
// The platform's generic failure result (E_FAIL), as a signed 32-bit result.
inline constexpr int32_t kEFail = QUODEX_E_FAIL;

}  // namespace quodex
