// Walks a fragment's frame headers in a data file, over damage: a header that
// is no frame (an impossible size, or a time outside the fragment followed by
// another such header) starts unreadable data, and the walk resumes at the
// next key frame after it, as a reader that seeks by key frame would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/frame_stream.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct WalkedFrame {
  uint64_t offset = 0;
  FrameHeader header;
};

class WalkEvents {
 public:
  virtual ~WalkEvents() = default;
  // Each return false to end the walk.
  virtual bool Frame(const WalkedFrame& frame) = 0;
  // An intact frame whose time lies outside the fragment's.
  virtual bool BadTime(const WalkedFrame& frame) = 0;
  // Data at offset that is no frame; the walk goes on at resume, if any.
  virtual void Unreadable(const WalkedFrame& at, std::optional<uint64_t> resume) = 0;
  // A header (or, with header_read, the payload) cut short by the file's end.
  virtual void CutShort(uint64_t offset, bool header_read) = 0;
};

// A data file's frame headers, read a large block at a time: a walk asks for
// millions of 32-byte headers, nearly all in file order, and one system call
// each would cost far more than the bytes.
class FrameHeaderReader {
 public:
  explicit FrameHeaderReader(const StoreFile& file);
  const StoreFile& file() const { return file_; }
  // The header at offset, if the file holds all of it.
  std::optional<FrameHeader> At(uint64_t offset);
  // Bytes from offset into out, from the block where it holds them, so that
  // a frame read whole is not read from the file twice; how many the file
  // had.
  size_t Read(uint64_t offset, std::span<uint8_t> out);

 private:
  bool Holds(uint64_t offset, size_t size) const;
  void ReadBlockAt(uint64_t offset);

  const StoreFile& file_;
  std::vector<uint8_t> block_;
  uint64_t block_start_ = 0;
  size_t block_size_ = 0;
};

void WalkFragment(FrameHeaderReader& headers, const FragmentRecord& record,
                  const std::vector<KeyFrameEntry>& key_frames, WalkEvents& events);

}  // namespace quodex::cli::inline store
