#include "support/catalogue_fixture.h"

#include <cstdlib>

#include "platform/platform.h"

namespace quodex::testing {

void AddStore(MemoryFileSystem& file_system, const std::string& root,
              const storebuilder::StoreSpec& spec) {
  for (auto& [name, bytes] : storebuilder::BuildStore(spec)) {
    file_system.AddFile(platform::JoinPath(root, name), std::move(bytes));
  }
}

ScopedLogFolder::ScopedLogFolder() {
#ifndef _WIN32
  folder_ = std::make_unique<TempFolder>();
  if (const char* previous = std::getenv("TMPDIR")) {
    previous_ = previous;
    had_previous_ = true;
  }
  setenv("TMPDIR", folder_->path().string().c_str(), 1);
#endif
}

ScopedLogFolder::~ScopedLogFolder() {
#ifndef _WIN32
  if (had_previous_) {
    setenv("TMPDIR", previous_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
#endif
}

std::string ScopedLogFolder::ReadLog() {
  return TempFolder::ReadFile(platform::DiagnosticLogPath());
}

}  // namespace quodex::testing
