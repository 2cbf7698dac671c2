// Helpers for tests of the catalogue: a store built by the store builder in
// memory, and a diagnostic log of the test's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/trace.h"
#include "store_builder.h"
#include "support/memory_file_system.h"
#include "support/temp_folder.h"

namespace quodex::testing {

// Puts every file of the store into the file system under root.
void AddStore(MemoryFileSystem& file_system, const std::string& root,
              const storebuilder::StoreSpec& layout);

// The reduced second count of a local wall-clock time.
uint32_t LocalSeconds(int year, int month, int day, int hour, int minute, int second);

// What the recorder writes for a reduced second count.
uint32_t StoredSeconds(uint32_t reduced);

// printf into a string, for expected trace lines.
std::string Format(const char* format, ...) QUODEX_PRINTF_FORMAT(1, 2);

// Natively, points TMPDIR (and so the diagnostic log) at a fresh folder for
// this object's life, so that tests in parallel processes keep apart. On
// Windows the log has one fixed place.
class ScopedLogFolder {
 public:
  ScopedLogFolder();
  ~ScopedLogFolder();
  ScopedLogFolder(const ScopedLogFolder&) = delete;
  ScopedLogFolder& operator=(const ScopedLogFolder&) = delete;

  // The log's whole content as it stands.
  static std::string ReadLog();

 private:
  std::unique_ptr<TempFolder> folder_;
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace quodex::testing
