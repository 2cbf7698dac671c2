/*
 * Keeps each file as an immutable block shared between the path map and the files opened on it.
 * Replacing or removing a path therefore leaves readers that are already open on the old bytes.
 * ScopedStoreFileSystem installs a file system for the store and clears it again on destruction.
 */
#include "support/memory_file_system.h"

#include <algorithm>
#include <cstring>

namespace quodex::testing {

namespace {

using Content = MemoryFileSystem::Content;

class MemoryFile : public platform::File {
 public:
  explicit MemoryFile(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

  bool Size(uint64_t* size) override {
    *size = content_->size;
    return true;
  }

  // Accepts offsets beyond the end; the next Read then returns 0.
  bool Seek(uint64_t offset) override {
    position_ = offset;
    return true;
  }

  size_t Read(void* buffer, size_t count) override {
    if (position_ >= content_->size) {
      return 0;
    }
    const size_t got = static_cast<size_t>(std::min<uint64_t>(count, content_->size - position_));
    const std::vector<uint8_t>& bytes = content_->bytes;
    // With 10 stored bytes, a size of 100 and a read of 20 at position 4, got is 20 and stored is
    // 6, so 14 zeros follow.
    const size_t stored =
        position_ < bytes.size() ? std::min(got, static_cast<size_t>(bytes.size() - position_)) : 0;
    auto* out = static_cast<uint8_t*>(buffer);
    if (stored > 0) {
      std::memcpy(out, bytes.data() + position_, stored);
    }
    std::memset(out + stored, 0, got - stored);
    position_ += got;
    return got;
  }

 private:
  std::shared_ptr<const Content> content_;
  uint64_t position_ = 0;
};

}  // namespace

void MemoryFileSystem::AddFile(const std::string& path, std::vector<uint8_t> bytes,
                               uint64_t logical_size) {
  // Taken before the move below, which empties bytes.
  const uint64_t size = std::max<uint64_t>(bytes.size(), logical_size);
  files_[path] = std::make_shared<const Content>(Content{std::move(bytes), size});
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
  // Sets null, not the file system installed before, so an inner scope ends the outer one's
  // installation too.
  platform::SetStoreFileSystem(nullptr);
}

}  // namespace quodex::testing
