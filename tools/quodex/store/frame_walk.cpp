/*
 * Walks a fragment from frame header to frame header and reports to a WalkEvents what it meets:
 * good frames, frames with a time outside the record's, unreadable stretches and data that ends
 * early. Each payload size leads to the next header; where a header makes no sense, the walk
 * resumes at a later key frame from the index. Header and payload reads go through one block
 * buffer, so neighbouring reads can share a file call.
 */
#include "store/frame_walk.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quodex::cli::inline store {

namespace {

// Small enough to stay in the processor's cache while the kernel copies into
// it: larger blocks make fewer calls but copy slower.
constexpr size_t kBlockSize = size_t{128} << 10;
// Blocks start on a page boundary, which the page cache copies fastest.
constexpr uint64_t kBlockAlignment = 4096;

class Walk {
 public:
  Walk(FrameHeaderReader& headers, const FragmentRecord& record,
       const std::vector<KeyFrameEntry>& key_frames, WalkEvents& events)
      : headers_(headers), record_(record), events_(events) {
    for (const KeyFrameEntry& entry : key_frames) {
      key_offsets_.push_back(entry.offset);
    }
    std::sort(key_offsets_.begin(), key_offsets_.end());
  }

  void Run() {
    for (uint64_t offset = record_.data_start; offset < record_.data_end;) {
      const auto header = headers_.At(offset);
      if (!header) {
        events_.CutShort(offset, false);
        return;
      }
      const uint64_t next = offset + kFrameHeaderSize + static_cast<uint64_t>(header->payloadSize);
      // Only a size in range can show that the file ends inside this payload; any other falls
      // through to the damage handling below.
      if (PayloadSizeInRange(*header) && next > headers_.file().size()) {
        events_.CutShort(offset, true);
        return;
      }
      const WalkedFrame frame{offset, *header};
      if (IsFrame(*header)) {
        if (!events_.Frame(frame)) {
          return;
        }
        offset = next;
      } else if (PayloadSizeInRange(*header) && IsFrameAt(next)) {
        // The time alone is wrong if the size still leads to a good header or to the fragment's
        // end; otherwise the size can't be relied on either.
        if (!events_.BadTime(frame)) {
          return;
        }
        offset = next;
      } else if (const auto resume = KeyFrameAfter(offset)) {
        events_.Unreadable(frame, resume);
        offset = *resume;
      } else {
        events_.Unreadable(frame, std::nullopt);
        return;
      }
    }
  }

 private:
  bool IsFrame(const FrameHeader& header) const {
    return PayloadSizeInRange(header) && header.seconds >= record_.start_time &&
           header.seconds <= record_.end_time;
  }

  // The fragment's end has no header to compare with.
  bool IsFrameAt(uint64_t offset) const {
    if (offset >= record_.data_end) {
      return true;
    }
    const auto header = headers_.At(offset);
    return header && IsFrame(*header);
  }

  std::optional<uint64_t> KeyFrameAfter(uint64_t offset) const {
    // upper_bound passes over offset itself, so the walk moves forward: with entries at 100, 500
    // and 900, damage at 500 tries 900 next. An entry whose header is damaged too is skipped.
    for (auto it = std::upper_bound(key_offsets_.begin(), key_offsets_.end(), offset);
         it != key_offsets_.end() && *it < record_.data_end; ++it) {
      const auto header = headers_.At(*it);
      if (header && IsFrame(*header) && IsVideoFrame(*header)) {
        return *it;
      }
    }
    return std::nullopt;
  }

  // Held by reference, so the caller's objects must outlive the walk.
  FrameHeaderReader& headers_;
  const FragmentRecord& record_;
  WalkEvents& events_;
  std::vector<uint64_t> key_offsets_;
};

}  // namespace

FrameHeaderReader::FrameHeaderReader(const StoreFile& file) : file_(file), block_(kBlockSize) {}

bool FrameHeaderReader::Holds(uint64_t offset, size_t size) const {
  // The first test keeps the subtraction from wrapping.
  return offset >= block_start_ && offset - block_start_ + size <= block_size_;
}

void FrameHeaderReader::ReadBlockAt(uint64_t offset) {
  // Offset 10000 gives a block from 8192.
  block_start_ = offset - offset % kBlockAlignment;
  block_size_ = file_.ReadInto(block_start_, block_);
}

std::optional<FrameHeader> FrameHeaderReader::At(uint64_t offset) {
  if (!Holds(offset, kFrameHeaderSize)) {
    // A header across the block's end is read again at the start of the next.
    ReadBlockAt(offset);
    if (!Holds(offset, kFrameHeaderSize)) {
      return std::nullopt;
    }
  }
  std::array<uint8_t, kFrameHeaderSize> bytes;
  std::memcpy(bytes.data(), block_.data() + (offset - block_start_), bytes.size());
  return DecodeFrameHeader(bytes);
}

size_t FrameHeaderReader::Read(uint64_t offset, std::span<uint8_t> out) {
  if (!Holds(offset, out.size())) {
    // Rounding the start down can cost up to 4095 bytes of the block, so a larger request might
    // not fit.
    if (out.size() + kBlockAlignment > block_.size()) {
      return file_.ReadInto(offset, out);  // no block holds it
    }
    ReadBlockAt(offset);  // the headers after it come with it
  }
  const uint64_t within = offset - block_start_;
  // After a short read, only the bytes held are copied, or none when offset lies past them.
  const size_t got =
      within < block_size_ ? std::min(out.size(), static_cast<size_t>(block_size_ - within)) : 0;
  std::memcpy(out.data(), block_.data() + within, got);
  return got;
}

void WalkFragment(FrameHeaderReader& headers, const FragmentRecord& record,
                  const std::vector<KeyFrameEntry>& key_frames, WalkEvents& events) {
  Walk(headers, record, key_frames, events).Run();
}

}  // namespace quodex::cli::inline store
