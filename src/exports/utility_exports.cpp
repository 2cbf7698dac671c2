// The utility exports: the watermark test, the string test and file copying.
#include "core/result_codes.h"
#include "core/trace.h"
#include "exports/export_guard.h"
#include "platform/platform.h"
#include "quodex.h"
#include "utilities/watermark.h"

extern "C" {

QUODEX_API int32_t QUODEX_CALL QUODEX_CheckWaterMark(const void* block, int32_t size) {
  quodex::Trace("QUODEX_CheckWaterMark ........\r\n");
  return quodex::Guarded(quodex::kFailure, [&] {
    return quodex::CarriesWatermark(static_cast<const uint8_t*>(block), size) ? quodex::kSuccess
                                                                              : quodex::kFailure;
  });
}

// Accepts every value.
QUODEX_API int32_t QUODEX_CALL QUODEX_CheckString(int32_t) {
  return quodex::kSuccess;
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FECopyFile(const char* source, const char* destination,
                                                 uint32_t fail_if_exists) {
  // The flag is a one-byte truth value widened to 32 bits by the caller.
  const bool keep_existing = (fail_if_exists & 0xFFu) != 0;
  return quodex::Guarded(quodex::kFailure, [&] {
    return quodex::platform::CopyFileTo(source, destination, keep_existing) ? quodex::kSuccess
                                                                            : quodex::kFailure;
  });
}

}  // extern "C"
