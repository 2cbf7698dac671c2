#include "platform/file.h"

namespace quodex::platform {

namespace {
FileSystem* replacement_file_system = nullptr;
}

FileSystem& StoreFileSystem() {
  return replacement_file_system != nullptr ? *replacement_file_system : NativeFileSystem();
}

void SetStoreFileSystem(FileSystem* file_system) {
  replacement_file_system = file_system;
}

size_t ReadFully(File& file, void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t total = 0;
  while (total < count) {
    const size_t got = file.Read(bytes + total, count - total);
    if (got == 0) {
      break;
    }
    total += got;
  }
  return total;
}

}  // namespace quodex::platform
