// Helpers for tests of the catalogue: a store built by the store builder in
// memory, and a diagnostic log of the test's own.
#pragma once

#include <memory>
#include <string>

#include "store_builder.h"
#include "support/memory_file_system.h"
#include "support/temp_folder.h"

namespace quodex::testing {

// Puts every file of the store into the file system under root.
void AddStore(MemoryFileSystem& file_system, const std::string& root,
              const storebuilder::StoreSpec& spec);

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
