// The search service's way to a reader: the recording reader of this
// recorder variant.
#include <memory>
#include <new>

#include "catalogue/file_search_zkr.h"
#include "core/result_codes.h"
#include "reader/qm_rec_file.h"

namespace quodex {

CRecFile* CFileSearchZKR::OpenFile(const char* path, int32_t channel, int32_t host1, int32_t host2,
                                   int32_t host3, int32_t* open_code) {
  *open_code = kFailure;
  // Owned here until it opens, also when opening throws.
  std::unique_ptr<CQMRecFile> reader(new (std::nothrow) CQMRecFile());
  if (reader == nullptr) {
    return nullptr;
  }
  *open_code = reader->Open(path, channel, host1, host2, host3);
  return *open_code == kSuccess ? reader.release() : nullptr;
}

}  // namespace quodex
