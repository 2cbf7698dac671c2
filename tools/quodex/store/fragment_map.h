// Where a fragment's frames and key frames lie in its data file, read with
// the library's decoders: what an export needs to name the offset of a
// damaged frame and to find the key frames after unreadable data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct MappedKeyFrame {
  uint64_t pts = 0;  // on the reader's clock
  uint64_t offset = 0;
};

class FragmentMap {
 public:
  // Null when the fragment is not in the layout's readable files.
  static std::unique_ptr<FragmentMap> Of(const StoreLayout& layout, int channel,
                                         int64_t start_second);

  // "STV00001.DAT fragment 0".
  std::string Name() const;
  // Ascending in time.
  const std::vector<MappedKeyFrame>& key_frames() const { return key_frames_; }
  // The offset of the first frame from offset from of that kind (the
  // reader's: 0 and 1 video, 2 audio, 3 position) with that time stamp.
  std::optional<uint64_t> OffsetOf(uint64_t pts, int kind, uint64_t from = 0);
  // The first unreadable data after the frame of that kind and time stamp.
  std::optional<uint64_t> UnreadableAfter(uint64_t pts, int kind);

 private:
  struct Frame {
    uint64_t offset;
    uint64_t pts;
    int kind;
  };
  void Walk();

  std::shared_ptr<const StoreFile> file_;
  std::string file_name_;
  FragmentRecord record_;
  size_t number_ = 0;
  std::vector<KeyFrameEntry> entries_;
  std::vector<MappedKeyFrame> key_frames_;
  bool walked_ = false;
  std::vector<Frame> frames_;
  std::vector<uint64_t> unreadable_;
};

}  // namespace quodex::cli::inline store
