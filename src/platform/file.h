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

}  // namespace quodex::platform
