// The search service of the recorder variant in use, and the accessor of the
// one instance a process has.
#pragma once

#include <cstdint>
#include <mutex>

#include "catalogue/rec_search.h"
#include "quodex.h"

namespace quodex {

class CFileSearchZKR final : public CRecSearch {
 public:
  ~CFileSearchZKR() override;

  // Loads the catalogue under the service's load lock: a caller that comes
  // while another thread loads waits for that load and then answers as a
  // later call would.
  int32_t CheckFolder(const char* folder, int32_t host1, int32_t host2, int32_t host3,
                      int32_t host4, int32_t host5, int32_t flag) override;

  // Makes a recording reader and opens it; destroys it again when that fails.
  CRecFile* OpenFile(const char* path, int32_t channel, int32_t host1, int32_t host2, int32_t host3,
                     int32_t* open_code) override;
  const char* CheckFileName(const char* path) override;
  // The name holds one channel digit, from '1' for channel 0.
  int32_t AddNameChannel(const char* path, std::vector<int32_t>& channels) override;
  int32_t GetNameFlag(const char* path) override;
  // The date and time in the name, taken as local time; years from 2000.
  int32_t GetNameTime(const char* path, SystemTimeRecord* time) override;
  int32_t GetNameDigit(const char* path, int32_t* digit) override;

  // The searches read the catalogue only once its load is complete; until
  // then they find it empty, as before any load.
  // One DayRecord per recorded day, ascending; always 0.
  int32_t SearchDay(const char* prefix, uintptr_t user, DayCallback callback) const;
  // One FileRecord per fragment of the day that day_path names; always 0.
  int32_t SearchFile(const char* day_path, uintptr_t user, FileCallback callback) const;
  // The recorder keeps no events; always 0.
  int32_t SearchEvent(const char* path, int32_t value1, int32_t value2) const;
  const Fragment* FindFragment(const char* day_text, int32_t channel, int32_t start_second) const;

 private:
  std::mutex load_lock_;
};

// Made on the first call, once even when several threads make that call
// together, and kept until the process ends.
CFileSearchZKR& GetSearchService();

// For tests and fuzzers only, never exported: GetSearchService answers with
// service from now on (nullptr: with the process's own again), so that each
// case can load a catalogue of its own. The caller keeps ownership.
void ReplaceSearchServiceForTesting(CFileSearchZKR* service);

}  // namespace quodex
