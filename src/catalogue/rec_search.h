// The abstract search service: owns the catalogue and declares the
// operations that each recorder variant supplies.
#pragma once

#include <cstdint>

#include "catalogue/record_info.h"

namespace quodex {
class CRecFile;
}

namespace quodex {

class CRecSearch {
 public:
  CRecSearch() = default;
  virtual ~CRecSearch();
  CRecSearch(const CRecSearch&) = delete;
  CRecSearch& operator=(const CRecSearch&) = delete;

  // The virtual operations keep the recorder's slot order. The host values
  // and the flag are accepted and not used.
  virtual int32_t CheckFolder(const char* folder, int32_t host1, int32_t host2, int32_t host3,
                              int32_t host4, int32_t host5, int32_t flag);
  // A new, opened reader or nullptr; *open_code is always written (1 when no
  // reader could be made).
  virtual CRecFile* OpenFile(const char* path, int32_t channel, int32_t host1, int32_t host2,
                             int32_t host3, int32_t* open_code) = 0;
  // The last component of path when it is a 43-character name, else nullptr.
  virtual const char* CheckFileName(const char* path) = 0;
  virtual void NameHook(int32_t value);
  // slots: AddNameChannel, GetNameFlag, GetNameTime, GetNameDigit, FillFileRecord,
  // ScanFolder, MoveMatching (the name-form scan)

  CQMRecordInfo& catalogue() { return catalogue_; }
  const CQMRecordInfo& catalogue() const { return catalogue_; }

 private:
  CQMRecordInfo catalogue_;
};

}  // namespace quodex
