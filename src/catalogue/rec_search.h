// The abstract search service: owns the catalogue and declares the
// operations that each recorder variant supplies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/record_info.h"
#include "quodex.h"

namespace quodex {
class CRecFile;
}

namespace quodex {

inline constexpr size_t kScanPathSize = 260;

// One recording file found by ScanFolder.
struct ScanRecord {
  char path[kScanPathSize];  // prefix and file name, zero-filled behind
  SystemTimeRecord time;     // from the name; day of week and milliseconds 0
  int32_t channel;           // from 0 for the first channel
};

class CRecSearch {
 public:
  CRecSearch() = default;
  virtual ~CRecSearch();
  CRecSearch(const CRecSearch&) = delete;
  CRecSearch& operator=(const CRecSearch&) = delete;

  // The host values and the flag are accepted and not used.
  virtual int32_t CheckFolder(const char* folder, int32_t host1, int32_t host2, int32_t host3,
                              int32_t host4, int32_t host5, int32_t flag);
  // A new, opened reader or nullptr; *open_code is always written (1 when no
  // reader could be made).
  virtual CRecFile* OpenFile(const char* path, int32_t channel, int32_t host1, int32_t host2,
                             int32_t host3, int32_t* open_code) = 0;
  // The last component of path when it is a 43-character name, else nullptr.
  virtual const char* CheckFileName(const char* path) = 0;
  // Sees every path that ScanFolder takes; does nothing here.
  virtual void NameHook(const char* path);

  // The name parsers answer 1 for a path whose last component is a
  // 43-character name, else 0, and then write nothing.
  virtual int32_t AddNameChannel(const char* path, std::vector<int32_t>& channels) = 0;
  // 1 when the name's mark is neither '0' nor '1'.
  virtual int32_t GetNameFlag(const char* path) = 0;
  // Leaves the day of week and the milliseconds alone.
  virtual int32_t GetNameTime(const char* path, SystemTimeRecord* time) = 0;
  virtual int32_t GetNameDigit(const char* path, int32_t* digit) = 0;

  // Completes startTime, durationMs, nameFlag and ioNames from the first path
  // whose recording has a duration (else the last path); 1 when completed,
  // 0 when a path cannot be opened or count is not within 1 to 16.
  virtual int32_t FillFileRecord(FileRecord* record);
  // Appends a ScanRecord per channel of every 43-character file name that
  // pattern matches, in the order the system yields them. The platform's
  // error number when the search cannot start, else the nonzero result of
  // ending it.
  virtual int32_t ScanFolder(const char* prefix, const char* pattern,
                             std::vector<ScanRecord>& records);
  // Moves the source records that started with the reference (at the same
  // time of day with exact, else within 6 seconds on the same date) into
  // target, at most one per channel there.
  virtual void MoveMatching(const ScanRecord& reference, int32_t exact,
                            std::vector<ScanRecord>& source, std::vector<ScanRecord>& target);

  CQMRecordInfo& catalogue() { return catalogue_; }
  const CQMRecordInfo& catalogue() const { return catalogue_; }

 private:
  void AddScanned(const char* prefix, const std::string& name, std::vector<ScanRecord>& records);

  CQMRecordInfo catalogue_;
};

}  // namespace quodex
