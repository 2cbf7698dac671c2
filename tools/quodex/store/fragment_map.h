// Where a fragment's frames and key frames lie in its data file, read with
// the library's decoders: what an export needs to name the offset of a
// damaged frame, to find the key frames after unreadable data and to count
// the frames that data cost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/library_session.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct MappedKeyFrame {
  uint64_t pts = 0;  // on the reader's clock
  uint64_t offset = 0;
};

// Frames by what they carry.
struct FrameKinds {
  uint64_t video = 0;
  uint64_t audio = 0;
  uint64_t gps = 0;

  // The reader's kinds: 0 and 1 video, 2 audio, 3 position; others are
  // skipped by every reader and not counted.
  void Add(int kind, uint64_t count = 1);
  FrameKinds& operator+=(const FrameKinds& other);
  uint64_t Total() const { return video + audio + gps; }
};

// The frames a reader skips after the frame it read last, up to where it
// resumes.
struct MappedLoss {
  FrameKinds frames;
  // Of those, the frames whose headers lie in the unreadable bytes, counted
  // from the time stamps around them at each kind's frame rate.
  uint64_t inferred = 0;
  // The first header that is no frame (or the frame cut off by the file's
  // end) after the frame read last.
  std::optional<uint64_t> unreadable_at;
  // The frame read last runs up to unreadable data that is not the file's
  // end: its own bytes may be part of it.
  bool last_cut = false;
};

class FragmentMap {
 public:
  // Null when the fragment is not in the layout's readable files.
  static std::unique_ptr<FragmentMap> Of(const StoreLayout& layout, const FragmentEntry& fragment);

  // "STV00001.DAT fragment 0".
  std::string Name() const;
  // Ascending in time.
  const std::vector<MappedKeyFrame>& key_frames() const { return key_frames_; }
  // Whether the walk found a video frame at the key frame's offset: one the
  // index lists amid unreadable data is no place to resume.
  bool Readable(const MappedKeyFrame& key);
  // The offset of the first frame from offset from of that kind (the
  // reader's: 0 and 1 video, 2 audio, 3 position) with that time stamp.
  std::optional<uint64_t> OffsetOf(uint64_t pts, int kind, uint64_t from = 0);
  // The first unreadable data after the frame of that kind and time stamp.
  std::optional<uint64_t> UnreadableAfter(uint64_t pts, int kind);
  // What is lost after the frame at last_offset (none: before the first)
  // up to the frame at resume_offset (none: to the fragment's end);
  // until_pts is that frame's time stamp, or the fragment's end.
  MappedLoss LossAfter(std::optional<uint64_t> last_offset, std::optional<uint64_t> resume_offset,
                       uint64_t until_pts);

 private:
  struct Frame {
    uint64_t offset;
    uint64_t end;
    uint64_t pts;
    int kind;
    bool in_time;  // within the fragment's time range
  };
  struct Stretch {
    uint64_t at;
    std::optional<uint64_t> resume;  // the key frame the walk resumed at
    bool cut_short;                  // by the file's end, not by junk
  };
  void Walk();
  std::vector<Frame> ChainTo(uint64_t from, uint64_t target);
  MappedLoss InStretch(const Stretch& stretch, uint64_t to, uint64_t until_pts);
  std::optional<uint64_t> StepOf(int kind);

  std::shared_ptr<const StoreFile> file_;
  std::string file_name_;
  FragmentRecord record_;
  size_t number_ = 0;
  std::vector<KeyFrameEntry> entries_;
  std::vector<MappedKeyFrame> key_frames_;
  bool walked_ = false;
  std::vector<Frame> frames_;  // in file order
  std::vector<Stretch> stretches_;
  std::vector<std::optional<uint64_t>> steps_;  // by kind, once asked for
};

}  // namespace quodex::cli::inline store
