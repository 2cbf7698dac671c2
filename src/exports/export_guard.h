// No exception may reach the host: each export's work runs inside Guarded,
// which answers with the export's own failure result instead.
#pragma once

#include <cstdint>

namespace quodex {

template <typename Work>
int32_t Guarded(int32_t failure, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return failure;
  }
}

}  // namespace quodex
