// The lifecycle exports. Neither writes a trace line.
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "exports/export_guard.h"
#include "quodex.h"

extern "C" {

QUODEX_API int32_t QUODEX_CALL QUODEX_Initialize(void) {
  return quodex::Guarded(quodex::kSuccess, [] {
    quodex::ComputeStoreClockBias();
    return quodex::kSuccess;
  });
}

// The search service and its catalogue outlive this call on purpose: a host
// that goes on calling finds them as they were.
QUODEX_API int32_t QUODEX_CALL QUODEX_UnInitialize(void) {
  return quodex::kSuccess;
}

}  // extern "C"
