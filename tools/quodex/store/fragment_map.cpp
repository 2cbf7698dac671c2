#include "store/fragment_map.h"

#include <algorithm>
#include <filesystem>

#include "store/frame_walk.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

// Collects the walk, costing nothing until an export meets damage.
class Recorder : public WalkEvents {
 public:
  Recorder(int32_t bias, std::vector<uint64_t>* unreadable)
      : bias_(bias), unreadable_(unreadable) {}
  std::vector<std::pair<uint64_t, FrameHeader>> frames;

  bool Frame(const WalkedFrame& frame) override {
    frames.push_back({frame.offset, frame.header});
    return true;
  }
  bool BadTime(const WalkedFrame& frame) override { return Frame(frame); }
  void Unreadable(const WalkedFrame& at, std::optional<uint64_t>) override {
    unreadable_->push_back(at.offset);
  }
  void CutShort(uint64_t offset, bool) override { unreadable_->push_back(offset); }
  int32_t bias() const { return bias_; }

 private:
  int32_t bias_;
  std::vector<uint64_t>* unreadable_;
};

}  // namespace

std::unique_ptr<FragmentMap> FragmentMap::Of(const StoreLayout& layout, int channel,
                                             int64_t start_second) {
  const auto location = LocateFragment(layout, channel, start_second);
  if (!location) {
    return nullptr;
  }
  std::string problem;
  auto file = OpenDataFile(*location->file, &problem);
  if (file == nullptr) {
    return nullptr;
  }
  auto map = std::unique_ptr<FragmentMap>(new FragmentMap);
  map->file_name_ = std::filesystem::path(location->file->path).filename().string();
  map->record_ = *location->record;
  map->number_ = location->number;
  map->entries_ = ReadKeyFrames(*file, map->record_);
  map->file_ = std::move(file);
  const auto bias = static_cast<uint32_t>(HostStoreClockBias());
  for (KeyFrameEntry entry : map->entries_) {
    entry.seconds -= bias;
    map->key_frames_.push_back({static_cast<uint64_t>(KeyFrameTimeUs(entry)), entry.offset});
  }
  std::sort(map->key_frames_.begin(), map->key_frames_.end(),
            [](const MappedKeyFrame& a, const MappedKeyFrame& b) { return a.pts < b.pts; });
  return map;
}

std::string FragmentMap::Name() const {
  return file_name_ + " fragment " + std::to_string(number_);
}

void FragmentMap::Walk() {
  if (walked_) {
    return;
  }
  walked_ = true;
  Recorder recorder(HostStoreClockBias(), &unreadable_);
  FrameHeaderReader headers(*file_);
  WalkFragment(headers, record_, entries_, recorder);
  for (const auto& [offset, header] : recorder.frames) {
    frames_.push_back({offset, FramePts(header, recorder.bias()), header.frameType - 1});
  }
}

std::optional<uint64_t> FragmentMap::OffsetOf(uint64_t pts, int kind, uint64_t from) {
  Walk();
  for (const Frame& frame : frames_) {
    if (frame.offset >= from && frame.pts == pts && frame.kind == kind) {
      return frame.offset;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> FragmentMap::UnreadableAfter(uint64_t pts, int kind) {
  const uint64_t after = OffsetOf(pts, kind).value_or(record_.data_start);
  for (uint64_t offset : unreadable_) {
    if (offset > after) {
      return offset;
    }
  }
  return std::nullopt;
}

}  // namespace quodex::cli::inline store
