// A fragment read the way the library's reader reads it, but from the data
// file the session holds open: planning an export learns where each
// fragment's frames start and where its video ends without opening a reader,
// so that the store's files are opened once for the plan and once per
// fragment played.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "store/frame_walk.h"
#include "store/library_session.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct StoredFrame {
  uint64_t pts = 0;
  int kind = 0;  // as the reader's: 0 and 1 video, 2 audio, 3 position
  bool IsVideo() const { return kind == QUODEX_FRAME_VIDEO_KEY || kind == QUODEX_FRAME_VIDEO; }
};

// The frames a reader delivers, with its stops (a header or a payload cut
// short, a size no frame has, the fragment's end), the frames it skips (of
// no kind it knows, or too short for theirs) and its key-frame seeks. Only
// headers are read, in large blocks; payloads are skipped.
class StoredFragment {
 public:
  using Frame = StoredFrame;
  // Null when the layout cannot stand in for the library: the fragment is
  // in no file it keeps, or another of its channel starts in that second.
  static std::unique_ptr<StoredFragment> Of(const StoreLayout& layout,
                                            const FragmentEntry& fragment);

  bool Next(StoredFrame* frame);
  void Rewind() { consumed_ = 0; }
  bool SeekKeyFrame(uint64_t pts);
  bool SeekLastKeyFrame(uint64_t from_pts, uint64_t end_pts) {
    return SeekLastSeekable(from_pts, end_pts, [this](uint64_t at) { return SeekKeyFrame(at); });
  }

 private:
  StoredFragment(std::shared_ptr<const StoreFile> file, const FragmentRecord& record);

  std::shared_ptr<const StoreFile> file_;
  FrameHeaderReader headers_;  // of *file_, a block at a time
  FragmentRecord record_;
  std::vector<KeyFrameEntry> key_frames_;  // earliest first, reduced seconds
  int32_t bias_ = 0;
  int64_t consumed_ = 0;
};

}  // namespace quodex::cli::inline store
