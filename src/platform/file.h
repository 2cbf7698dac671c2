// The narrow file interface through which the store's files are read.
// Production opens real files read-only, denying no other reader or writer;
// tests and fuzzers plug in a file system of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quodex::platform {

class File {
 public:
  virtual ~File() = default;
  virtual bool Size(uint64_t* size) = 0;
  // Positions from the start of the file; 64-bit so that 4 GiB files are
  // reached on 32-bit builds too.
  virtual bool Seek(uint64_t offset) = 0;
  // Reads up to count bytes at the current position; fewer at the end of the
  // file or on an error.
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Lends the next count bytes where they already lie in memory and moves
  // past them; the bytes stay valid and unchanged until the next call on the
  // file, and must not be written. Null, with the position unchanged, when
  // the file cannot lend them (then Read them instead).
  virtual const uint8_t* Lend(size_t count) {
    (void)count;
    return nullptr;
  }
};

// A file that keeps its own read position, so that a seek costs no system
// call; the systems' files read at position_ and move it.
class PositionedFile : public File {
 public:
  bool Seek(uint64_t offset) override;

 protected:
  uint64_t position_ = 0;
};

enum class FileAccess {
  kBufferedStream,  // data files, read frame by frame
  kRawDescriptor,   // the index file and the trailers, read in large blocks
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Null with *error set when the file cannot be opened.
  virtual std::unique_ptr<File> OpenForReading(const std::string& path, FileAccess access,
                                               int* error) = 0;
};

// The real files of the system.
FileSystem& NativeFileSystem();
// The file system the library reads the store through.
FileSystem& StoreFileSystem();
// Replaces it (tests, fuzzers); nullptr restores the real one.
void SetStoreFileSystem(FileSystem* file_system);

// Reads until count bytes have arrived or the file gives no more.
size_t ReadFully(File& file, void* buffer, size_t count);

// The buffer of a data file stream: large enough that a system call moves
// many typical frames and that few frames straddle a refill (each of those
// costs a move of its buffered part), small enough to stay in the
// processor's cache.
inline constexpr size_t kStreamBufferSize = 512 * 1024;
// Callers that read into buffers of their own copy fastest when an address
// there has the same remainder modulo this as the file offset it receives.
inline constexpr size_t kCopyAlignment = 64;

// A buffered stream over an unbuffered file: small reads are served from the
// buffer, reads of at least a buffer's size go straight to the caller's
// memory, a seek within the buffered bytes costs no system call, and up to a
// buffer's size can be lent in place.
std::unique_ptr<File> MakeBufferedStream(std::unique_ptr<File> raw,
                                         size_t capacity = kStreamBufferSize);

}  // namespace quodex::platform
