// The search-family exports: a trace line, then the search service.
#include "catalogue/file_search_zkr.h"
#include "core/result_codes.h"
#include "core/trace.h"
#include "exports/export_guard.h"
#include "quodex.h"

extern "C" {

// A failure caught by the guard answers kEFail here, where QUODEX_CheckFileName answers kFailure.
// The trace line comes before the guard, so the call is logged even when loading then fails.
QUODEX_API int32_t QUODEX_CALL QUODEX_CheckFolder(const char* folder, int32_t host1, int32_t host2,
                                                  int32_t host3, int32_t host4, int32_t host5) {
  quodex::Trace("QUODEX_CheckFolder ........%s\r\n", folder);
  // Out of memory while loading: the catalogue stays unloaded.
  return quodex::Guarded(quodex::kEFail, [&] {
    // The host's five numbers go on unchanged and in order; the closing 1 is fixed here, so the
    // host has no say in it.
    return quodex::GetSearchService().CheckFolder(folder, host1, host2, host3, host4, host5, 1);
  });
}

QUODEX_API int32_t QUODEX_CALL QUODEX_CheckFileName(const char* path) {
  quodex::Trace("QUODEX_CheckFileName ........%s\r\n", path);
  return quodex::Guarded(quodex::kFailure, [&] {
    // The service answers with a pointer, of which only null or not null reaches the host.
    return quodex::GetSearchService().CheckFileName(path) != nullptr ? quodex::kSuccess
                                                                     : quodex::kFailure;
  });
}

QUODEX_API int32_t QUODEX_CALL QUODEX_SearchDay(const char* prefix, uintptr_t user,
                                                DayCallback callback) {
  quodex::Trace("QUODEX_SearchDay ........%s\r\n", prefix);
  // 0 whatever happens: the host is told nothing else of a search.
  return quodex::Guarded(quodex::kSuccess, [&] {
    return quodex::GetSearchService().SearchDay(prefix, user, callback);
  });
}

QUODEX_API int32_t QUODEX_CALL QUODEX_SearchFile(const char* day_path, uintptr_t user,
                                                 FileCallback callback) {
  quodex::Trace("QUODEX_SearchFile ........%s\r\n", day_path);
  // As with QUODEX_SearchDay, a search cut short by an exception answers kSuccess; callbacks made
  // before it are not undone.
  return quodex::Guarded(quodex::kSuccess, [&] {
    return quodex::GetSearchService().SearchFile(day_path, user, callback);
  });
}

QUODEX_API int32_t QUODEX_CALL QUODEX_SearchEvent(const char* path, int32_t value1,
                                                  int32_t value2) {
  quodex::Trace("QUODEX_SearchEvent ........%s\r\n", path);
  // No callback is taken here, so the return value is all this export itself hands back.
  return quodex::Guarded(quodex::kSuccess, [&] {
    return quodex::GetSearchService().SearchEvent(path, value1, value2);
  });
}

}  // extern "C"
