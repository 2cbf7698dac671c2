// A fragment read the way the library's reader reads it, but from the data
// file the session holds open: planning an export learns where each
// fragment's frames start and where its video ends without opening a reader,
// so that the store's files are opened once for the plan and once per
// fragment played; and a fragment that the library's open cannot reach (a
// channel's second one starting in the same second) is read all the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
// no kind it knows, or too short for theirs) and its key-frame seeks. Next
// reads only headers, in large blocks, and skips payloads; Read delivers
// payloads too, converted as the reader converts them.
class StoredFragment {
 public:
  using Frame = StoredFrame;
  // Null when the layout holds no readable file with the fragment that the
  // library lists under the entry.
  static std::unique_ptr<StoredFragment> Of(const StoreLayout& layout,
                                            const FragmentEntry& fragment);

  bool Next(StoredFrame* frame);
  // Valid until the next call.
  bool Read(StreamFrame* frame);
  void Rewind();
  bool SeekKeyFrame(uint64_t pts);
  bool SeekLastKeyFrame(uint64_t from_pts, uint64_t end_pts) {
    return SeekLastSeekable(from_pts, end_pts, [this](uint64_t at) { return SeekKeyFrame(at); });
  }
  // As the reader fills them in when it opens the fragment.
  FileInfo Info() const { return info_; }
  static WaveInfo Wave();

 private:
  StoredFragment(std::shared_ptr<const StoreFile> file, const FragmentRecord& record, int channel);
  // The next frame the reader delivers, with its payload at *payload_at.
  std::optional<FrameHeader> NextDelivered(uint64_t* payload_at);
  FileInfo OpenInfo(int channel);

  std::shared_ptr<const StoreFile> file_;
  FrameHeaderReader headers_;  // of *file_, a block at a time
  FragmentRecord record_;
  std::vector<KeyFrameEntry> key_frames_;  // earliest first, reduced seconds
  int32_t bias_ = 0;
  // The reader's stream position and its count of the fragment's bytes
  // consumed; a header with an impossible size moves the one, not the other.
  uint64_t position_ = 0;
  int64_t consumed_ = 0;
  // The time stamp of the last header read, which the reader's frame
  // information keeps even when it delivers no frame.
  uint64_t header_pts_ = 0;
  std::vector<uint8_t> payload_;
  FileInfo info_{};
};

// A reader over StoredFragment::Read; null as StoredFragment::Of.
std::unique_ptr<FragmentSource> OpenStoredSource(const StoreLayout& layout,
                                                 const FragmentEntry& fragment);

}  // namespace quodex::cli::inline store
