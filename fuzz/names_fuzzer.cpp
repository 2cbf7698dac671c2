// The parsers of names and paths: the 43-character name form, virtual day
// folder paths and virtual file paths, over a catalogue made once.
#include <string>

#include "catalogue/file_search_zkr.h"
#include "fuzz_common.h"
#include "platform/platform.h"
#include "store_builder.h"
#include "support/memory_file_system.h"

namespace {

namespace sb = quodex::storebuilder;

constexpr char kRoot[] = "card";
constexpr size_t kMaxPath = 4096;

struct Catalogue {
  Catalogue() {
    for (auto& [name, bytes] : sb::BuildStore(sb::SampleStore(1611561600))) {
      files.AddFile(quodex::platform::JoinPath(kRoot, name), std::move(bytes));
    }
    quodex::testing::ScopedStoreFileSystem scoped(&files);
    service.CheckFolder(kRoot, 0, 0, 0, 0, 0, 1);
  }
  quodex::testing::MemoryFileSystem files;
  quodex::CFileSearchZKR service;
};

void QUODEX_CALL IgnoreFile(const FileRecord*, uintptr_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quodex;
  static Catalogue* catalogue = new Catalogue();
  if (size == 0 || size > kMaxPath) {
    return 0;
  }
  // The first byte picks the channel; the rest, up to a zero, is the text.
  const int32_t channel = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* path = text.c_str();
  testing::ScopedStoreFileSystem scoped(&catalogue->files);
  fuzz::ScopedService scoped_service(catalogue->service);

  const char* name = catalogue->service.CheckFileName(path);
  if (name != nullptr && (name < path || name > path + text.size())) {
    __builtin_trap();  // the answer must lie inside the caller's path
  }
  QUODEX_CheckFileName(path);
  // The name-form parsers (AddNameChannel, GetNameFlag, GetNameTime,
  // GetNameDigit) go here, each given path and, when it is one, name.

  QUODEX_SearchFile(path, 0, IgnoreFile);
  fuzz::PlayThrough({text, channel});
  return 0;
}
