#include "support/memory_file_system.h"

#include <algorithm>
#include <cstring>

namespace quodex::testing {

namespace {

class MemoryFile : public platform::File {
 public:
  explicit MemoryFile(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}

  bool Size(uint64_t* size) override {
    *size = bytes_->size();
    return true;
  }

  bool Seek(uint64_t offset) override {
    position_ = offset;
    return true;
  }

  size_t Read(void* buffer, size_t count) override {
    if (position_ >= bytes_->size()) {
      return 0;
    }
    const size_t available = static_cast<size_t>(bytes_->size() - position_);
    const size_t got = std::min(count, available);
    std::memcpy(buffer, bytes_->data() + position_, got);
    position_ += got;
    return got;
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  uint64_t position_ = 0;
};

}  // namespace

void MemoryFileSystem::AddFile(const std::string& path, std::vector<uint8_t> bytes) {
  files_[path] = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

void MemoryFileSystem::RemoveFile(const std::string& path) {
  files_.erase(path);
}

std::unique_ptr<platform::File> MemoryFileSystem::OpenForReading(const std::string& path,
                                                                 platform::FileAccess, int* error) {
  opened_.push_back(path);
  const auto found = files_.find(path);
  if (found == files_.end()) {
    *error = kNotFound;
    return nullptr;
  }
  return std::make_unique<MemoryFile>(found->second);
}

ScopedStoreFileSystem::ScopedStoreFileSystem(platform::FileSystem* file_system) {
  platform::SetStoreFileSystem(file_system);
}

ScopedStoreFileSystem::~ScopedStoreFileSystem() {
  platform::SetStoreFileSystem(nullptr);
}

}  // namespace quodex::testing
