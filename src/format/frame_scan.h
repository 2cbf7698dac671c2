// Footage that no trailer lists: the runs of frames in a data file outside
// the fragments its fragment table names, found from the frame headers
// alone, as a power cut, a lost trailer or a file cut short leaves them.
// Bytes in, records out: the caller supplies the file's bytes through a
// read function and the ranges that are known not to be frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "format/frame_stream.h"

namespace quodex {

// Reads up to out.size() bytes at offset into out; the count read (fewer at
// the end of the file).
using ScanRead = std::function<size_t(uint64_t offset, std::span<uint8_t> out)>;
// Whether a video frame's payload is a key frame (the caller's H.264 test).
using ScanKeyTest = std::function<bool(std::span<const uint8_t> payload)>;

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // just past
};

struct ScanOptions {
  uint64_t file_size = 0;
  // Never taken for frames: the listed fragments' frames, their key-frame
  // indexes and the trailer region when it is one.
  std::vector<ByteRange> excluded;
  // The frame rates the store's listed frames use; empty: any from 1 to 120.
  std::vector<uint8_t> frame_rates;
  // A forward jump in time longer than this, or any step back, starts a new
  // fragment.
  uint32_t max_gap_seconds = 5;
  // The latest end time of the listed fragments: a run that starts before
  // it, or before a run found earlier in the file, is older footage.
  uint32_t listed_until = 0;
  ScanKeyTest is_key_frame;  // null: a frame of type 1 is a key frame
};

struct RecoveredKeyFrame {
  uint64_t offset = 0;  // of its FrameHeader
  uint32_t seconds = 0;  // store second count
  uint32_t milliseconds = 0;
};

// A run of frames with continuous time stamps.
struct RecoveredFragment {
  uint64_t data_start = 0;  // the first frame's header
  uint64_t data_end = 0;    // just past the last whole frame
  uint32_t start_time = 0;  // store second count of its first frame
  uint32_t end_time = 0;    // the second after its last frame's
  uint64_t frames = 0;
  uint64_t video_frames = 0;
  std::vector<RecoveredKeyFrame> key_frames;  // earliest first
  // Recorded before footage that lies earlier in the file: what a loop
  // recording cycle left behind the newest frames.
  bool older = false;
  // Ends where the file ends, cut in a frame or between frames.
  bool cut = false;
};

// Every run of frames outside the excluded ranges, in file order. Memory is
// bounded by the key frames found, not by the file's size.
std::vector<RecoveredFragment> ScanForFrames(const ScanRead& read, const ScanOptions& options);

}  // namespace quodex
