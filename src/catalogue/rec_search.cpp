/*
 * Supplies the search service's defaults: loading the catalogue from a folder, and a name hook
 * that does nothing.
 */
#include "catalogue/rec_search.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/result_codes.h"
#include "core/trace.h"
#include "platform/platform.h"

namespace quodex {

CRecSearch::~CRecSearch() = default;

int32_t CRecSearch::CheckFolder(const char* folder, int32_t, int32_t, int32_t, int32_t, int32_t,
                                int32_t) {
  // Every load failure becomes kEFail; the loader's own code goes no further.
  return catalogue_.LoadFolder(folder) == kSuccess ? kSuccess : kEFail;
}

void CRecSearch::NameHook(const char*) {}

}  // namespace quodex
