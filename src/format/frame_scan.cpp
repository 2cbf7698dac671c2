#include "format/frame_scan.h"

#include "format/store_formats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace quodex {

namespace {

// Frames in a row that bytes out of sync must show before they are taken for
// footage (fewer when the area ends first).
constexpr int kSyncFrames = 3;
constexpr uint8_t kMaxAnyFrameRate = 120;
constexpr uint32_t kMicrosecondsPerSecond = 1000000;
constexpr uint32_t kMicrosecondsPerMillisecond = 1000;

// The FrameHeader bytes that a search looks at before decoding a header.
constexpr size_t kPayloadSizeTopOffset = 7;  // the top byte of payloadSize
constexpr size_t kFrameTypeOffset = 13;
constexpr size_t kFrameRateOffset = 14;

constexpr uint64_t kLargestFrame = kFrameHeaderSize + static_cast<uint64_t>(kMaxPayloadSize);
// A whole sync chain from its first byte, so that checking one never slides
// the window past the candidate.
constexpr uint64_t kChainSpan = kSyncFrames * kLargestFrame + kFrameHeaderSize;
constexpr size_t kWindowSize = 4 * 1024 * 1024;
static_assert(kWindowSize >= kChainSpan);

// The file through one buffer that slides forward; read is called once per
// slide, in blocks of up to kWindowSize. The first short read marks the end
// of the file, whatever file_size claimed.
class Window {
 public:
  Window(const ScanRead& read, uint64_t file_size)
      : read_(read), end_(file_size), bytes_(kWindowSize) {}

  uint64_t end() const { return end_; }

  // Whether [offset, offset + length) is in the buffer after loading it (as
  // far as the file goes). length is at most kWindowSize.
  bool Load(uint64_t offset, uint64_t length) {
    const uint64_t filled_end = start_ + filled_;
    const bool inside = offset >= start_ && offset + length <= filled_end;
    if (!inside && (offset < start_ || filled_end < end_)) {
      Slide(offset);
    }
    return offset >= start_ && offset + length <= start_ + filled_;
  }

  uint64_t loaded_end() const { return start_ + filled_; }

  // Only for bytes that Load has answered for.
  const uint8_t* At(uint64_t offset) const {
    return bytes_.data() + static_cast<size_t>(offset - start_);
  }

 private:
  void Slide(uint64_t offset) {
    size_t keep = 0;
    if (offset >= start_ && offset < start_ + filled_) {
      const auto skip = static_cast<size_t>(offset - start_);
      keep = filled_ - skip;
      std::memmove(bytes_.data(), bytes_.data() + skip, keep);
    }
    start_ = offset;
    filled_ = keep;
    const uint64_t from = start_ + filled_;
    if (from >= end_ || !read_) {
      end_ = std::min(end_, from);
      return;
    }
    const auto want = static_cast<size_t>(std::min<uint64_t>(bytes_.size() - filled_, end_ - from));
    const size_t got =
        std::min(read_(from, std::span<uint8_t>(bytes_.data() + filled_, want)), want);
    filled_ += got;
    if (got < want) {
      end_ = start_ + filled_;
    }
  }

  const ScanRead& read_;
  uint64_t end_;
  std::vector<uint8_t> bytes_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// The stretches of the file outside the excluded ranges, in file order.
std::vector<ByteRange> Areas(std::vector<ByteRange> excluded, uint64_t file_size) {
  std::sort(excluded.begin(), excluded.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> areas;
  uint64_t at = 0;
  for (const ByteRange& range : excluded) {
    if (range.end <= range.start) {
      continue;
    }
    if (range.start > at) {
      areas.push_back({at, std::min(range.start, file_size)});
    }
    at = std::max(at, range.end);
    if (at >= file_size) {
      break;
    }
  }
  if (at < file_size) {
    areas.push_back({at, file_size});
  }
  std::erase_if(areas, [](const ByteRange& area) { return area.end <= area.start; });
  return areas;
}

uint32_t SecondAfter(uint32_t seconds) {
  return seconds == std::numeric_limits<uint32_t>::max() ? seconds : seconds + 1;
}

class Scanner {
 public:
  Scanner(const ScanRead& read, const ScanOptions& options)
      : options_(options), window_(read, options.file_size) {
    if (options.frame_rates.empty()) {
      for (unsigned rate = 1; rate <= kMaxAnyFrameRate; ++rate) {
        rates_[rate] = true;
      }
    } else {
      for (const uint8_t rate : options.frame_rates) {
        rates_[rate] = true;
      }
    }
  }

  std::vector<RecoveredFragment> Run() {
    for (const ByteRange& area : Areas(options_.excluded, options_.file_size)) {
      ScanArea(area.start, area.end);
    }
    return std::move(found_);
  }

 private:
  void ScanArea(uint64_t begin, uint64_t limit) {
    uint64_t at = begin;
    while (at < AreaEnd(limit)) {
      const std::optional<uint64_t> start = FindSync(at, limit);
      if (!start) {
        return;
      }
      at = Walk(*start, limit);
    }
  }

  // The area's end as far as the file really goes.
  uint64_t AreaEnd(uint64_t limit) const { return std::min(limit, window_.end()); }

  std::optional<FrameHeader> HeaderAt(uint64_t offset, uint64_t limit) {
    if (offset + kFrameHeaderSize > AreaEnd(limit) || !window_.Load(offset, kFrameHeaderSize)) {
      return std::nullopt;
    }
    std::array<uint8_t, kFrameHeaderSize> bytes;
    std::memcpy(bytes.data(), window_.At(offset), bytes.size());
    return DecodeFrameHeader(bytes);
  }

  // Everything a header alone can tell, short of where its payload ends.
  bool Sane(const FrameHeader& header) const {
    if (!PayloadSizeInRange(header) || header.microseconds >= kMicrosecondsPerSecond ||
        !rates_[header.frameRate]) {
      return false;
    }
    switch (header.frameType) {
      case kVideoFrameType:
      case kOtherVideoFrameType:
        return true;
      case kAudioFrameType:
        return header.payloadSize >= kAudioPrefixSize;
      case kPositionFrameType:
        return header.payloadSize >= kPositionPayloadSize;
      default:
        return false;
    }
  }

  bool Continues(uint32_t previous, uint32_t seconds) const {
    return seconds >= previous && seconds - previous <= options_.max_gap_seconds;
  }

  static uint64_t NextOffset(uint64_t offset, const FrameHeader& header) {
    return offset + kFrameHeaderSize + static_cast<uint64_t>(header.payloadSize);
  }

  // A first look at the raw bytes, so that a search through data that holds
  // no frames costs little per byte: a known type, a usable rate and a
  // payload size below 16 MiB.
  bool MayBeHeader(const uint8_t* bytes) const {
    const uint8_t type = bytes[kFrameTypeOffset];
    return type >= kVideoFrameType && type <= kPositionFrameType &&
           bytes[kPayloadSizeTopOffset] == 0 && rates_[bytes[kFrameRateOffset]];
  }

  std::optional<uint64_t> FindSync(uint64_t from, uint64_t limit) {
    uint64_t at = from;
    while (at + kFrameHeaderSize <= AreaEnd(limit) && window_.Load(at, kFrameHeaderSize)) {
      // Every candidate whose header is wholly in the window and the area.
      const uint64_t last = std::min(window_.loaded_end(), AreaEnd(limit)) - kFrameHeaderSize;
      const uint8_t* bytes = window_.At(at);
      while (at <= last && !MayBeHeader(bytes)) {
        ++at;
        ++bytes;
      }
      if (at > last) {
        continue;
      }
      const std::optional<FrameHeader> header = HeaderAt(at, limit);
      if (header && Sane(*header) && ChainsFrom(at, limit)) {
        return at;
      }
      ++at;
    }
    return std::nullopt;
  }

  // kSyncFrames sane frames in a row with continuous times, or fewer that end
  // where the area ends (or, at the file's end, run into it).
  bool ChainsFrom(uint64_t offset, uint64_t limit) {
    window_.Load(offset, std::min(kChainSpan, AreaEnd(limit) - offset));
    uint64_t at = offset;
    std::optional<uint32_t> previous;
    for (int count = 0; count < kSyncFrames; ++count) {
      const uint64_t end = AreaEnd(limit);
      if (count > 0 && at == end) {
        return true;
      }
      const std::optional<FrameHeader> header = HeaderAt(at, limit);
      if (!header || !Sane(*header) || (previous && !Continues(*previous, header->seconds))) {
        return false;
      }
      at = NextOffset(at, *header);
      if (at > end) {
        return count > 0 && end == window_.end();
      }
      previous = header->seconds;
    }
    return true;
  }

  // What follows a frame ending at next: the area's end, a sane header, or
  // the first bytes of one cut by the end of the file.
  bool NextFollows(uint64_t next, uint64_t limit) {
    const uint64_t end = AreaEnd(limit);
    if (next == end) {
      return true;
    }
    if (next + kFrameHeaderSize > end) {
      return end == window_.end();
    }
    const std::optional<FrameHeader> header = HeaderAt(next, limit);
    return header && Sane(*header);
  }

  // What a recorder writes after a fragment's last frame: unwritten space
  // (zeros) or a key-frame index, whose first entry points back into the
  // frames before it. A frame in a chain followed by either is whole; one
  // followed by anything else (junk over its payload) is not taken.
  bool EndsRecording(uint64_t next, uint64_t limit) {
    const uint64_t end = AreaEnd(limit);
    const uint64_t span = std::min<uint64_t>(kKeyFrameEntrySize, end - std::min(end, next));
    if (span == 0 || !window_.Load(next, span)) {
      return false;
    }
    const uint8_t* bytes = window_.At(next);
    if (std::all_of(bytes, bytes + span, [](uint8_t byte) { return byte == 0; })) {
      return true;
    }
    if (span < kKeyFrameEntrySize) {
      return false;
    }
    const std::optional<KeyFrameEntry> entry =
        DecodeKeyFrameEntry(std::span<const uint8_t>(bytes, span));
    return entry && entry->offset < next && entry->milliseconds < 1000;
  }

  bool IsKeyFrame(uint64_t offset, const FrameHeader& header) {
    if (!options_.is_key_frame) {
      return header.frameType == kVideoFrameType;
    }
    const uint64_t payload = offset + kFrameHeaderSize;
    const auto size = static_cast<size_t>(header.payloadSize);
    if (!window_.Load(payload, size)) {
      return false;
    }
    return options_.is_key_frame(std::span<const uint8_t>(window_.At(payload), size));
  }

  // Takes frames from a synced offset for as long as they chain with
  // continuous times; where the walk stopped.
  uint64_t Walk(uint64_t offset, uint64_t limit) {
    RecoveredFragment fragment;
    fragment.data_start = offset;
    std::optional<uint32_t> last;
    uint64_t at = offset;
    while (true) {
      const std::optional<FrameHeader> header = HeaderAt(at, limit);
      if (!header) {
        // At the file's end, exactly or inside a header it cut.
        fragment.cut = AreaEnd(limit) == window_.end();
        break;
      }
      if (!Sane(*header)) {
        break;
      }
      // The frame and the header after it in one piece; the window slides
      // only when a frame crosses its end.
      const uint64_t next = NextOffset(at, *header);
      window_.Load(at, std::min(next + kFrameHeaderSize, AreaEnd(limit)) - at);
      const uint64_t end = AreaEnd(limit);
      if (next > end) {
        fragment.cut = end == window_.end();
        if (fragment.cut) {
          at = end;
        }
        break;
      }
      if ((last && !Continues(*last, header->seconds)) ||
          !(NextFollows(next, limit) || (last && EndsRecording(next, limit)))) {
        break;
      }
      Take(at, *header, &fragment);
      last = header->seconds;
      at = next;
    }
    if (fragment.frames == 0) {
      return std::max(at, offset + 1);
    }
    fragment.end_time = SecondAfter(*last);
    Finish(std::move(fragment));
    return at;
  }

  void Take(uint64_t offset, const FrameHeader& header, RecoveredFragment* fragment) {
    if (fragment->frames == 0) {
      fragment->start_time = header.seconds;
    }
    ++fragment->frames;
    fragment->data_end = NextOffset(offset, header);
    if (!IsVideoFrame(header)) {
      return;
    }
    ++fragment->video_frames;
    if (IsKeyFrame(offset, header)) {
      fragment->key_frames.push_back(
          {offset, header.seconds, header.microseconds / kMicrosecondsPerMillisecond});
    }
  }

  // A run that starts before footage already seen is what an earlier
  // recording cycle left; starting within the last second of it is not.
  void Finish(RecoveredFragment fragment) {
    const uint64_t start = static_cast<uint64_t>(fragment.start_time) + 1;
    fragment.older = start < options_.listed_until || start < latest_end_;
    latest_end_ = std::max(latest_end_, fragment.end_time);
    found_.push_back(std::move(fragment));
  }

  const ScanOptions& options_;
  Window window_;
  std::array<bool, 256> rates_{};
  uint32_t latest_end_ = 0;
  std::vector<RecoveredFragment> found_;
};

}  // namespace

std::vector<RecoveredFragment> ScanForFrames(const ScanRead& read, const ScanOptions& options) {
  return Scanner(read, options).Run();
}

}  // namespace quodex
