/*
 * Steps from frame header to frame header through one fragment and tells a WalkEvents object what
 * it meets. Each header gives the payload size and so the place of the next one. Where that chain
 * breaks, the walk resumes at the next indexed key frame that proves to be a video frame. It ends
 * at the fragment's end, at the end of the file, when no such key frame is left, or when a
 * callback for a frame returns false.
 */
#include "check/frame_walk.h"

#include <algorithm>
#include <array>

namespace quodex::cli {

namespace {

class Walk {
 public:
  Walk(const StoreFile& file, const FragmentRecord& record,
       const std::vector<KeyFrameEntry>& key_frames, WalkEvents& events)
      : file_(file), record_(record), events_(events) {
    for (const KeyFrameEntry& entry : key_frames) {
      key_offsets_.push_back(entry.offset);
    }
    // KeyFrameAfter searches by halves and needs ascending offsets; the index's own order is not
    // relied on.
    std::sort(key_offsets_.begin(), key_offsets_.end());
  }

  void Run() {
    for (uint64_t offset = record_.data_start; offset < record_.data_end;) {
      const auto header = ReadFrameHeader(file_, offset);
      if (!header) {
        events_.CutShort(offset, false);
        return;
      }
      const uint64_t next = offset + kFrameHeaderSize + static_cast<uint64_t>(header->payloadSize);
      // The size is checked first, so that a nonsense size goes to the recovery below and is not
      // taken for a frame cut short by the file's end.
      if (PayloadSizeInRange(*header) && next > file_.size()) {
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
    const auto header = ReadFrameHeader(file_, offset);
    return header && IsFrame(*header);
  }

  std::optional<uint64_t> KeyFrameAfter(uint64_t offset) const {
    // Looks strictly after offset, so the walk cannot resume where it is stuck: with key frames at
    // 100, 400 and 900, offset 400 gives 900.
    for (auto it = std::upper_bound(key_offsets_.begin(), key_offsets_.end(), offset);
         it != key_offsets_.end() && *it < record_.data_end; ++it) {
      const auto header = ReadFrameHeader(file_, *it);
      if (header && IsFrame(*header) && IsVideoFrame(*header)) {
        return *it;
      }
    }
    return std::nullopt;
  }

  const StoreFile& file_;
  const FragmentRecord& record_;
  WalkEvents& events_;
  std::vector<uint64_t> key_offsets_;
};

}  // namespace

std::optional<FrameHeader> ReadFrameHeader(const StoreFile& file, uint64_t offset) {
  std::array<uint8_t, kFrameHeaderSize> bytes{};
  if (!file.ReadExactly(offset, bytes)) {
    return std::nullopt;
  }
  return DecodeFrameHeader(bytes);
}

void WalkFragment(const StoreFile& file, const FragmentRecord& record,
                  const std::vector<KeyFrameEntry>& key_frames, WalkEvents& events) {
  Walk(file, record, key_frames, events).Run();
}

}  // namespace quodex::cli
