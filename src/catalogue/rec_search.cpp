#include "catalogue/rec_search.h"

#include "boundary/result_codes.h"

namespace quodex {

CRecSearch::~CRecSearch() = default;

int32_t CRecSearch::CheckFolder(const char* folder, int32_t, int32_t, int32_t, int32_t, int32_t,
                                int32_t) {
  return catalogue_.LoadFolder(folder) == kSuccess ? kSuccess : E_FAIL;
}

void CRecSearch::NameHook(int32_t) {}

}  // namespace quodex
