// Every file an export writes goes first to a hidden temporary file in its
// target folder and is renamed into place only when the whole export is
// complete: a failure, a full disk or Ctrl-C leaves nothing under the final
// name and an existing file as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "output/output_kind.h"
#include "output/sha256.h"
#include "progress.h"

namespace quodex::cli::inline output {

class FileHashes;

// The system's reason for a failed write, a full disk said plainly (strerror
// has it as a bare "No space left on device", which is easily read past).
std::string WriteFailureReason(int error);

// Writes all of bytes at the descriptor's position; errno when it cannot.
int WriteAll(int fd, std::span<const uint8_t> bytes);

struct WrittenFile {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;  // empty while pending
  // The temporary file whose hash a FileHashes is still taking.
  std::string pending;
  // Fills in the pending hash, waiting for it.
  void Complete(FileHashes& hashes);
};

class OutputFile {
 public:
  // Creates the temporary file; replace: whether the final name may be
  // replaced (--force); hashed: whether its SHA-256 is taken.
  OutputFile(const OutputName& name, bool replace, bool hashed = true);
  // Removes the temporary file unless it was published.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& final_path() const { return final_path_; }
  // Where a library that opens files itself (libavformat) writes.
  const std::string& temp_path() const { return temp_path_; }

  // Appends, hashing on the way; throws naming the final file and the
  // system's reason.
  void Write(std::span<const uint8_t> bytes);
  void Write(const std::string& text);
  // Writes over earlier bytes (a header completed at the end); the hash is
  // then taken from the finished file.
  void WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  // The file was written by someone else through temp_path().
  void WrittenElsewhere() { rehash_ = true; }
  // For a writer in C that seeks (libavformat): appends, or moves where the
  // next bytes go, and then takes the hash from the finished file. Each
  // returns -errno once a write failed; nothing throws.
  int Put(std::span<const uint8_t> bytes);
  int64_t Seek(int64_t offset, int whence);
  // Everything put so far is in the file, for readers of temp_path().
  int Sync();
  // An ostream that writes through Write(); its errors surface in Finish().
  std::ostream& Stream();

  // Flushes the file to the disk and closes it; size and hash are final.
  const WrittenFile& Finish(ProgressMode mode);
  // The same, but a hash that must be read back from the file is left to
  // hashes, to be filled in by WrittenFile::Complete before publishing.
  const WrittenFile& Finish(FileHashes& hashes);
  // Renames the finished file to its final name.
  void Publish();
  // Removes a published file again unless it replaced one.
  void Withdraw();
  const WrittenFile& written() const { return written_; }

 private:
  class Buffer;
  class WriteBehind;
  void Fail(const char* what) const;
  void Close();

  std::string final_path_;
  std::string temp_path_;
  bool replace_ = false;
  bool hashed_ = true;
  int fd_ = -1;
  std::atomic<bool> rehash_{false};
  bool published_ = false;
  bool replaced_ = false;
  Sha256 hash_;
  std::unique_ptr<WriteBehind> behind_;
  WrittenFile written_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

}  // namespace quodex::cli::inline output
