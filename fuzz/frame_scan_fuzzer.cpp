// The scan for frames that no trailer lists: the input's first bytes choose
// the options and how read behaves, the rest is the data file. Every result
// must lie inside the file and every payload handed to the key test inside
// what was read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/frame_scan.h"

namespace {

constexpr size_t kOptionBytes = 8;

struct Input {
  const uint8_t* file = nullptr;
  size_t size = 0;
  uint64_t claimed_size = 0;
  size_t largest_read = 0;  // 0: read gives what it is asked for
  quodex::ScanOptions options;
};

Input Decode(const uint8_t* data, size_t size) {
  Input input;
  uint8_t head[kOptionBytes] = {};
  std::memcpy(head, data, std::min(size, kOptionBytes));
  input.file = data + std::min(size, kOptionBytes);
  input.size = size - std::min(size, kOptionBytes);
  input.options.max_gap_seconds = head[0] % 16;
  if (head[1] & 1) {
    input.options.frame_rates = {25, static_cast<uint8_t>(head[1] >> 1)};
  }
  // A range of the file excluded, as a listed fragment would be.
  const uint64_t from = static_cast<uint64_t>(head[2]) * input.size / 256;
  const uint64_t length = static_cast<uint64_t>(head[3]) * input.size / 256;
  input.options.excluded = {{from, from + length}};
  input.options.listed_until = static_cast<uint32_t>(head[4]) << 8;
  // A file size that lies, and a read that stops giving early.
  input.claimed_size =
      input.size + (head[5] & 0x80 ? static_cast<uint64_t>(head[5] & 0x7F) << 16 : 0);
  input.largest_read = head[6] & 1 ? static_cast<size_t>(head[6]) * 64 : 0;
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input = Decode(data, size);
  input.options.file_size = input.claimed_size;
  const bool with_key_test = size > 7 && (data[7] & 1) != 0;
  if (with_key_test) {
    input.options.is_key_frame = [](std::span<const uint8_t> payload) {
      uint8_t sum = 0;
      for (const uint8_t byte : payload) {
        sum = static_cast<uint8_t>(sum + byte);
      }
      return sum % 2 == 0;
    };
  }
  const quodex::ScanRead read = [&](uint64_t offset, std::span<uint8_t> out) -> size_t {
    if (offset >= input.size) {
      return 0;
    }
    size_t count = static_cast<size_t>(std::min<uint64_t>(out.size(), input.size - offset));
    if (input.largest_read != 0) {
      count = std::min(count, input.largest_read);
    }
    std::memcpy(out.data(), input.file + offset, count);
    return count;
  };
  for (const quodex::RecoveredFragment& fragment : quodex::ScanForFrames(read, input.options)) {
    const bool inside = fragment.frames > 0 && fragment.data_start < fragment.data_end &&
                        fragment.data_end <= input.size && fragment.start_time <= fragment.end_time;
    if (!inside || fragment.video_frames > fragment.frames ||
        fragment.key_frames.size() > fragment.video_frames) {
      __builtin_trap();
    }
    for (const quodex::RecoveredKeyFrame& key : fragment.key_frames) {
      if (key.offset < fragment.data_start || key.offset >= fragment.data_end ||
          key.milliseconds >= 1000) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
