// The tool's only way to the store: the library's exports and callbacks, in
// the order a playback host calls them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quodex.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct Day {
  int year = 0;
  int month = 0;
  int day = 0;
  std::string path;  // the virtual day folder
};

struct FragmentEntry {
  std::string path;  // the virtual file path
  int channel = 0;
  int64_t start_second = 0;  // reduced clock, seconds since 1970 UTC
  uint32_t duration_ms = 0;
  std::string day_text;  // YYYYMMDD
  // The start read as an instant, once for the store (StartInstants); every
  // later time in the fragment is this plus the media time elapsed.
  int64_t start_utc_us = 0;
  // 1 for the first of the channel's fragments starting in that second, in
  // the library's order, 2 for the next ...: the library's open reaches only
  // the first.
  int same_second_rank = 1;
  int64_t EndSecond() const { return start_second + duration_ms / 1000; }
  // A library time stamp of the fragment as an instant, and back.
  int64_t UtcOf(uint64_t pts) const {
    return start_utc_us + (static_cast<int64_t>(pts) - start_second * 1000000);
  }
  uint64_t PtsOf(int64_t utc_us) const {
    return static_cast<uint64_t>(
        std::max<int64_t>(utc_us - start_utc_us + start_second * 1000000, 0));
  }
  int64_t EndUtcUs() const { return start_utc_us + (EndSecond() - start_second) * 1000000; }
};

// Gives the fragments their start instants, as one clock for the store:
// all must be the store's fragments.
void ReadStartInstants(std::vector<FragmentEntry>& fragments);

// Loads the store once; throws std::runtime_error naming the folder when the
// store cannot be used at all, and says on stderr, one line each, what is
// damaged in it. Fragments whose times lie outside the range the index gives
// their data file are left out (they are what random bytes read as a table
// give), unless ShowAllFragments was set.
class StoreSession {
 public:
  explicit StoreSession(const std::string& root);
  // With the store's files read already, for a command that reads them
  // before it knows whether the library can load the store.
  StoreSession(const std::string& root, StoreLayout layout);
  // --all-fragments.
  static void ShowAllFragments(bool show);
  const std::string& root() const { return root_; }
  // The store's files as the session read them, kept for the command: the
  // index is opened by the library's load and this read only.
  const StoreLayout& layout() const { return layout_; }
  std::vector<Day> Days() const;
  std::vector<FragmentEntry> Fragments(const Day& day) const;
  std::vector<FragmentEntry> AllFragments() const;

 private:
  void LeaveOut();

  std::string root_;
  StoreLayout layout_;
  // Channel and start second, signed as in the library's virtual paths.
  std::set<std::pair<int, int32_t>> left_out_;
  void ReadInstants();
  // Start second and instant, by start: one reading of the recorder's
  // clock, one instant.
  std::vector<std::pair<int64_t, int64_t>> start_instants_;
};

struct StreamFrame {
  uint64_t pts = 0;
  int kind = 0;  // 0 and 1 video, 2 audio, 3 position
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool IsVideo() const { return kind == QUODEX_FRAME_VIDEO_KEY || kind == QUODEX_FRAME_VIDEO; }
};

struct WaveInfo {
  WaveFormat format{};
  int32_t block_size = 0;
  int32_t type = 0;
  int32_t param = 0;
};

// The library finds a key frame at or before a time only up to a fragment's
// last one; that one's time is found by stepping back from end_pts until a
// seek succeeds, then by bisection, a few dozen seeks that read nothing.
// Leaves the reader at the last key frame after from_pts; false when there
// is none.
template <typename Seek>
bool SeekLastSeekable(uint64_t from_pts, uint64_t end_pts, Seek seek) {
  uint64_t missed = end_pts;
  uint64_t found = 0;
  for (uint64_t back = 1000000;; back *= 2) {
    const uint64_t at = missed > from_pts + back ? missed - back : from_pts;
    if (seek(at)) {
      found = at;
      break;
    }
    if (at == from_pts) {
      return false;
    }
    missed = at;
  }
  while (missed - found > 1) {
    const uint64_t middle = found + (missed - found) / 2;
    (seek(middle) ? found : missed) = middle;
  }
  return seek(found);
}

// What a FragmentReader reads: the library's reader, or the data file read
// the way that reader reads it.
class FragmentSource {
 public:
  virtual ~FragmentSource() = default;
  virtual FileInfo Info() const = 0;
  virtual WaveInfo Wave() const = 0;
  virtual bool Next(StreamFrame* frame) = 0;
  virtual void Rewind() = 0;
  virtual bool SeekKeyFrame(uint64_t pts) = 0;
};

// The library's reader of a fragment; null when its open fails.
std::unique_ptr<FragmentSource> OpenLibrarySource(const FragmentEntry& fragment);

// One open fragment. Frames are valid until the next call.
class FragmentReader {
 public:
  using Frame = StreamFrame;
  // Through the library's open, which reaches only a channel's first
  // fragment of a second: throws for a later one.
  explicit FragmentReader(const FragmentEntry& fragment);
  // Through the library where its open reaches the fragment, else from its
  // data file in the session's layout.
  FragmentReader(const FragmentEntry& fragment, const StoreLayout& layout);
  explicit FragmentReader(std::unique_ptr<FragmentSource> source);
  ~FragmentReader();
  FragmentReader(const FragmentReader&) = delete;
  FragmentReader& operator=(const FragmentReader&) = delete;

  FileInfo Info() const { return source_->Info(); }
  WaveInfo Wave() const { return source_->Wave(); }
  // False at the end of the fragment or at a frame it cannot read.
  bool Next(StreamFrame* frame) { return source_->Next(frame); }
  void Rewind() { source_->Rewind(); }
  // Key frame at or before time; false when there is none.
  bool SeekKeyFrame(uint64_t pts) { return source_->SeekKeyFrame(pts); }
  // The last key frame before end_pts and after from_pts; false when there
  // is none.
  bool SeekLastKeyFrame(uint64_t from_pts, uint64_t end_pts);

 private:
  std::unique_ptr<FragmentSource> source_;
};

// "quodex: warning: TEXT" on stderr.
void PrintWarning(const std::string& text);

// Sends the library's trace lines to stderr.
void EnableTrace();

}  // namespace quodex::cli::inline store
