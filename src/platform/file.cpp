#include "platform/file.h"

#include <algorithm>
#include <cstring>
#if defined(_WIN32)
#include <intrin.h>
#endif

#include "platform/platform.h"

namespace quodex::platform {

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + PathSeparator() + name;
}

// Beyond INT64_MAX no system's offset type reaches.
bool PositionedFile::Seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  position_ = offset;
  return true;
}

namespace {

FileSystem* replacement_file_system = nullptr;

// The Windows runtime's memcpy (Wine's above all) moves large blocks far
// slower than the processor's own string move does. Safe over overlapping
// ranges when the destination lies lower, as a forward copy is.
void CopyBytes(uint8_t* destination, const uint8_t* source, size_t count) {
#if defined(_WIN32)
  __movsb(destination, source, count);
#else
  std::memmove(destination, source, count);
#endif
}

// Bytes land in the buffer at the same offset modulo kCopyAlignment as they
// have in the file, as they do when the caller's own buffer is so aligned:
// copies between equally aligned addresses run several times faster.
class BufferedStream : public File {
 public:
  BufferedStream(std::unique_ptr<File> raw, size_t capacity)
      : raw_(std::move(raw)),
        storage_(new uint8_t[capacity + kCopyAlignment + kPageSize]),
        buffer_(AlignUp(storage_.get(), kPageSize)),
        capacity_(capacity) {}

  bool Size(uint64_t* size) override { return raw_->Size(size); }

  bool Seek(uint64_t offset) override {
    if (offset >= origin_ + begin_ && offset <= origin_ + end_) {
      cursor_ = static_cast<size_t>(offset - origin_);
      return true;
    }
    if (!raw_->Seek(offset)) {
      return false;
    }
    raw_position_ = offset;
    Empty();
    return true;
  }

  size_t Read(void* destination, size_t count) override {
    auto* bytes = static_cast<uint8_t*>(destination);
    size_t done = Take(bytes, count);
    if (done == count) {
      return done;
    }
    if (count - done >= capacity_) {
      // The buffer is empty here: a large read skips it.
      const size_t got = raw_->Read(bytes + done, count - done);
      raw_position_ += got;
      Empty();
      return done + got;
    }
    if (Refill()) {
      done += Take(bytes + done, count - done);
    }
    return done;
  }

  const uint8_t* Lend(size_t count) override {
    if (end_ - cursor_ < count) {
      if (count > capacity_ || !RefillKeepingRest() || end_ - cursor_ < count) {
        return nullptr;
      }
    }
    const uint8_t* lent = buffer_ + cursor_;
    cursor_ += count;
    return lent;
  }

 private:
  static uint8_t* AlignUp(uint8_t* address, size_t alignment) {
    const auto value = reinterpret_cast<uintptr_t>(address);
    return address + (alignment - value % alignment) % alignment;
  }

  size_t Take(uint8_t* destination, size_t count) {
    const size_t taken = std::min(count, end_ - cursor_);
    CopyBytes(destination, buffer_ + cursor_, taken);
    cursor_ += taken;
    return taken;
  }

  void Empty() {
    origin_ = raw_position_;
    begin_ = end_ = cursor_ = 0;
  }

  bool Refill() {
    const size_t shift = static_cast<size_t>(raw_position_ % kCopyAlignment);
    const size_t got = raw_->Read(buffer_ + shift, capacity_);
    origin_ = raw_position_ - shift;
    begin_ = cursor_ = shift;
    end_ = shift + got;
    raw_position_ += got;
    return got > 0;
  }

  // Moves the bytes not yet taken to the front, keeping their alignment, and
  // fills the room behind them, so that a lent block needs no second copy.
  bool RefillKeepingRest() {
    const size_t rest = end_ - cursor_;
    const uint64_t rest_at = origin_ + cursor_;
    const size_t shift = static_cast<size_t>(rest_at % kCopyAlignment);
    CopyBytes(buffer_ + shift, buffer_ + cursor_, rest);
    const size_t got = raw_->Read(buffer_ + shift + rest, capacity_ - rest);
    origin_ = rest_at - shift;
    begin_ = cursor_ = shift;
    end_ = shift + rest + got;
    raw_position_ += got;
    return got > 0;
  }

  static constexpr size_t kPageSize = 4096;

  std::unique_ptr<File> raw_;
  std::unique_ptr<uint8_t[]> storage_;  // left uninitialised: only filled bytes are read
  uint8_t* buffer_;                     // page-aligned within storage_
  size_t capacity_;
  uint64_t raw_position_ = 0;  // where the unbuffered file reads next
  uint64_t origin_ = 0;        // file offset of buffer_[0]
  size_t begin_ = 0;           // buffer_[begin_, end_) holds file bytes
  size_t end_ = 0;
  size_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<File> MakeBufferedStream(std::unique_ptr<File> raw, size_t capacity) {
  return std::make_unique<BufferedStream>(std::move(raw), std::max<size_t>(capacity, 1));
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
