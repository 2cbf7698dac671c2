// A container written to a pipe (standard output, or a player's input)
// rather than to a file: counted and hashed as it goes, and a reader that
// went away told from a failed write.
#pragma once

#include <cstdint>
#include <string>

#include "output/output_file.h"

struct AVIOContext;

namespace quodex::cli::inline media {

class PipeOutput {
 public:
  // name: how messages and the sidecar call it.
  // hashed: whether its SHA-256 is taken on the way.
  PipeOutput(int fd, std::string name, bool hashed = true);
  ~PipeOutput();
  PipeOutput(const PipeOutput&) = delete;
  PipeOutput& operator=(const PipeOutput&) = delete;

  const std::string& name() const { return name_; }
  // libavformat's target for the container, made on the first call.
  AVIOContext* Avio();
  // Writes what libavformat still buffers; false when that failed.
  bool Flush();
  // The reader closed its end before everything was written.
  bool reader_gone() const { return reader_gone_; }
  WrittenFile Written();

 private:
  static int WritePacket(void* opaque, const uint8_t* data, int size);
  int Put(const uint8_t* data, int size);

  int fd_;
  std::string name_;
  AVIOContext* avio_ = nullptr;
  bool reader_gone_ = false;
  uint64_t bytes_ = 0;
  bool hashed_;
  Sha256 hash_;
};

}  // namespace quodex::cli::inline media
