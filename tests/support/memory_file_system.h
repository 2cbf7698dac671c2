// A file system held in memory, for tests and fuzzers: files are byte
// strings, every open is recorded, nothing can be written through it. A
// file may be longer than its bytes: the rest reads as zeros, so a data file
// with its 1 MiB trailer region costs only the bytes that matter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace quodex::testing {

class MemoryFileSystem : public platform::FileSystem {
 public:
  // A file's stored bytes and its length, which may exceed them.
  struct Content {
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
  };

  // The file is max(bytes.size(), logical_size) long.
  void AddFile(const std::string& path, std::vector<uint8_t> bytes, uint64_t logical_size = 0);
  void RemoveFile(const std::string& path);

  std::unique_ptr<platform::File> OpenForReading(const std::string& path,
                                                 platform::FileAccess access, int* error) override;

  // Every path asked for, in order, whether it existed or not.
  const std::vector<std::string>& opened() const { return opened_; }

  // The error number an open of a missing file reports (ENOENT's value).
  static constexpr int kNotFound = 2;

 private:
  std::map<std::string, std::shared_ptr<const Content>> files_;
  std::vector<std::string> opened_;
};

// Installs a file system as the store's for the life of this object.
class ScopedStoreFileSystem {
 public:
  explicit ScopedStoreFileSystem(platform::FileSystem* file_system);
  ~ScopedStoreFileSystem();
  ScopedStoreFileSystem(const ScopedStoreFileSystem&) = delete;
  ScopedStoreFileSystem& operator=(const ScopedStoreFileSystem&) = delete;
};

}  // namespace quodex::testing
