// No exception may reach the host: each export's work runs inside Guarded,
// which answers with the export's own failure result instead.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace quodex {

template <typename Work, typename... Arguments>
int32_t Guarded(int32_t failure, Work&& work, Arguments&&... arguments) noexcept {
  if constexpr (std::is_nothrow_invocable_v<Work, Arguments...>) {
    // Nothing to catch, and the call can stay a tail call.
    static_cast<void>(failure);
    return std::invoke(std::forward<Work>(work), std::forward<Arguments>(arguments)...);
  } else {
    try {
      return std::invoke(std::forward<Work>(work), std::forward<Arguments>(arguments)...);
    } catch (...) {
      return failure;
    }
  }
}

}  // namespace quodex
