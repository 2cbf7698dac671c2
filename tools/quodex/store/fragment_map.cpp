/*
 * Maps one stored fragment to offsets in its data file and, where part of it is unreadable or
 * skipped, counts the frames lost by kind. FragmentMap::Of finds the record and loads the key
 * frame table; the first query that needs single frames triggers Walk, which fills the frame and
 * stretch lists once for all later calls. LossAfter adds up the walked frames in a gap and hands
 * each unreadable stretch in it to InStretch, which recovers headers through ChainTo and estimates
 * the rest from StepOf. Frame times have the host's clock bias taken off, while the record and its
 * entries stay in store time.
 */
#include "store/fragment_map.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "store/catalogue_order.h"
#include "store/frame_walk.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

// Both video kinds step together; the others by themselves.
int KindGroup(int kind) {
  return kind == QUODEX_FRAME_VIDEO_KEY ? QUODEX_FRAME_VIDEO : kind;
}

// One entry per group that FrameKinds counts. Key frames have none of their own, because KindGroup
// files them under video and they would be counted twice.
constexpr int kCountedKinds[] = {QUODEX_FRAME_VIDEO, QUODEX_FRAME_AUDIO, QUODEX_FRAME_POSITION};

// How far before the key frame after unreadable data the headers that lead
// to it are looked for: a group of pictures, with room to spare. Frames
// before that are counted from their time stamps.
constexpr uint64_t kChainWindow = uint64_t{8} << 20;

// A place where the walk lost the chain of frames. Without a resume offset the stretch is taken to
// reach the end of the fragment's data.
struct WalkStretch {
  uint64_t at;
  std::optional<uint64_t> resume;
  bool cut_short;
};

// Collects the walk, costing nothing until an export meets damage.
class Recorder : public WalkEvents {
 public:
  // Frames with a bad time are kept with in_time false: their bytes still count as frames that can
  // be lost, but their stamps are not used to measure steps or gaps.
  struct Seen {
    uint64_t offset;
    FrameHeader header;
    bool in_time;
  };
  std::vector<Seen> frames;
  std::vector<WalkStretch> stretches;

  bool Frame(const WalkedFrame& frame) override {
    frames.push_back({frame.offset, frame.header, true});
    return true;
  }
  bool BadTime(const WalkedFrame& frame) override {
    frames.push_back({frame.offset, frame.header, false});
    return true;
  }
  void Unreadable(const WalkedFrame& at, std::optional<uint64_t> resume) override {
    stretches.push_back({at.offset, resume, false});
  }
  void CutShort(uint64_t offset, bool) override {
    stretches.push_back({offset, std::nullopt, true});
  }
};

}  // namespace

// Kinds outside the three groups are dropped without an error, so the totals cover video, audio
// and position frames only.
void FrameKinds::Add(int kind, uint64_t count) {
  switch (KindGroup(kind)) {
    case QUODEX_FRAME_VIDEO:
      video += count;
      break;
    case QUODEX_FRAME_AUDIO:
      audio += count;
      break;
    case QUODEX_FRAME_POSITION:
      gps += count;
      break;
    default:
      break;
  }
}

FrameKinds& FrameKinds::operator+=(const FrameKinds& other) {
  video += other.video;
  audio += other.audio;
  gps += other.gps;
  return *this;
}

// Gives null both when the layout has no matching record and when the data file cannot be opened,
// so callers have to test the result. The record is copied out of the layout.
std::unique_ptr<FragmentMap> FragmentMap::Of(const StoreLayout& layout,
                                             const FragmentEntry& fragment) {
  // A later fragment of its channel and second is found by the library's order.
  const auto location = fragment.same_second_rank > 1
                            ? LocateListed(layout, fragment)
                            : LocateFragment(layout, fragment.channel, fragment.start_second);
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
  // Each entry is taken by value on purpose: entries_ must keep the store's seconds, because Walk
  // later passes it on together with the equally unshifted record.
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

// The flag is set before the work, so a walk is made at most once per map, whatever it finds.
void FragmentMap::Walk() {
  if (walked_) {
    return;
  }
  walked_ = true;
  Recorder recorder;
  FrameHeaderReader headers(*file_);
  WalkFragment(headers, record_, entries_, recorder);
  const int32_t bias = HostStoreClockBias();
  for (const Recorder::Seen& seen : recorder.frames) {
    // The stored frame type is one higher than the kind used in the QUODEX_FRAME constants, hence
    // the subtraction.
    frames_.push_back(
        {seen.offset,
         seen.offset + kFrameHeaderSize + static_cast<uint64_t>(seen.header.payloadSize),
         FramePts(seen.header, bias), seen.header.frameType - 1, seen.in_time});
  }
  for (const WalkStretch& stretch : recorder.stretches) {
    stretches_.push_back({stretch.at, stretch.resume, stretch.cut_short});
  }
}

// The kind is compared exactly, not by group, so a key frame is not found when asked for as a
// plain video frame. Of several frames with the same time, the first in the walk's order at or
// after from is given.
std::optional<uint64_t> FragmentMap::OffsetOf(uint64_t pts, int kind, uint64_t from) {
  Walk();
  for (const Frame& frame : frames_) {
    if (frame.offset >= from && frame.pts == pts && frame.kind == kind) {
      return frame.offset;
    }
  }
  return std::nullopt;
}

// An entry in the key frame table is no proof of a frame. It counts only if the walk met a video
// frame of either kind, with a good time, at exactly that offset.
bool FragmentMap::Readable(const MappedKeyFrame& key) {
  Walk();
  return std::any_of(frames_.begin(), frames_.end(), [&](const Frame& frame) {
    return frame.offset == key.offset && frame.in_time &&
           KindGroup(frame.kind) == QUODEX_FRAME_VIDEO;
  });
}

std::optional<uint64_t> FragmentMap::UnreadableAfter(uint64_t pts, int kind) {
  // OffsetOf also makes the walk that fills stretches_, so it has to run before the loop.
  const uint64_t after = OffsetOf(pts, kind).value_or(record_.data_start);
  for (const Stretch& stretch : stretches_) {
    if (stretch.at > after) {
      return stretch.at;
    }
  }
  return std::nullopt;
}

// The time between two frames of a kind, as most of the fragment's show it:
// the median, which a few stray or missing frames do not move.
std::optional<uint64_t> FragmentMap::StepOf(int kind) {
  const int group = KindGroup(kind);
  // Needs the walk to be done already: with no frames yet, a step of 0 would be cached for good.
  // An unset slot means not yet computed, and 0 means computed but not measurable, which callers
  // see as no value.
  if (steps_.empty()) {
    steps_.resize(QUODEX_FRAME_POSITION + 1);
  }
  auto& step = steps_.at(static_cast<size_t>(group));
  if (step) {
    return *step == 0 ? std::nullopt : step;
  }
  std::vector<uint64_t> deltas;
  std::optional<uint64_t> previous;
  for (const Frame& frame : frames_) {
    if (frame.in_time && KindGroup(frame.kind) == group) {
      // A time that does not advance gives no delta, which also keeps the unsigned difference from
      // wrapping, yet it still becomes the base for the next one.
      if (previous && frame.pts > *previous) {
        deltas.push_back(frame.pts - *previous);
      }
      previous = frame.pts;
    }
  }
  step = 0;
  if (!deltas.empty()) {
    std::nth_element(deltas.begin(), deltas.begin() + deltas.size() / 2, deltas.end());
    // With steps of 40000, 40000, 40000 and 120000, index 2 picks 40000, where the mean would be
    // 60000.
    step = deltas[deltas.size() / 2];
  }
  return *step == 0 ? std::nullopt : step;
}

// The frames whose headers, read one after the other from some offset after
// from, end exactly at target: the intact frames after unreadable bytes.
// Each offset is tried once; a chain met again is known to fail or succeed.
std::vector<FragmentMap::Frame> FragmentMap::ChainTo(uint64_t from, uint64_t target) {
  // Limits the search, and the one byte per offset allocated below, to 8 MiB. The comparison keeps
  // the subtraction from going below zero for a target near the start of the file.
  from = std::max(from, target > kChainWindow ? target - kChainWindow : 0);
  if (target <= from) {
    return {};
  }
  constexpr uint8_t kUnknown = 0, kReaches = 1, kFails = 2;
  std::vector<uint8_t> reach(target - from, kUnknown);
  FrameHeaderReader headers(*file_);
  // Random bytes often look like a size, so the time must lie within the record's times as well.
  // Both are in store seconds here, with no bias to take off.
  const auto next_of = [&](uint64_t at) -> std::optional<uint64_t> {
    const auto header = headers.At(at);
    if (!header || !PayloadSizeInRange(*header) || header->seconds < record_.start_time ||
        header->seconds > record_.end_time) {
      return std::nullopt;
    }
    return at + kFrameHeaderSize + static_cast<uint64_t>(header->payloadSize);
  };
  std::vector<uint64_t> path;
  // Starts are tried in ascending order, so the first chain that reaches the target is also the
  // one that begins earliest.
  for (uint64_t start = from; start < target; ++start) {
    path.clear();
    uint8_t result = kFails;
    for (uint64_t at = start;;) {
      if (at >= target || reach[at - from] != kUnknown) {
        // Only landing exactly on the target is a success. For a target of 5000, a chain stepping
        // from 4900 to 5000 reaches it, and one stepping from 4900 to 5010 fails.
        result = at == target ? kReaches : at > target ? kFails : reach[at - from];
        break;
      }
      path.push_back(at);
      const auto next = next_of(at);
      if (!next) {
        break;
      }
      at = *next;
    }
    // All offsets on the path lead to the same end, so they share its result. Without this,
    // overlapping chains would be read again from each start.
    for (uint64_t at : path) {
      reach[at - from] = result;
    }
    if (result == kReaches) {
      std::vector<Frame> chain;
      const int32_t bias = HostStoreClockBias();
      for (uint64_t at = start; at < target;) {
        // Dereferenced without a test because next_of has already accepted the header at each
        // offset of this chain, its time included.
        const FrameHeader header = *headers.At(at);
        const uint64_t end = at + kFrameHeaderSize + static_cast<uint64_t>(header.payloadSize);
        chain.push_back({at, end, FramePts(header, bias), header.frameType - 1, true});
        at = end;
      }
      return chain;
    }
  }
  return {};
}

MappedLoss FragmentMap::InStretch(const Stretch& stretch, uint64_t to, uint64_t until_pts) {
  MappedLoss loss;
  const uint64_t target = stretch.resume.value_or(record_.data_end);
  // The search begins one byte on, as the header at the stretch's own start is the one that
  // failed. After a walk that was cut short there is nothing to search towards.
  const std::vector<Frame> found =
      stretch.cut_short ? std::vector<Frame>() : ChainTo(stretch.at + 1, target);
  for (const Frame& frame : found) {
    if (frame.offset < to) {
      loss.frames.Add(frame.kind);
    }
  }
  // The frames whose headers the unreadable bytes hold lie, for each kind,
  // between the last one before and the first one found after, a frame step
  // apart.
  const uint64_t first_after = found.empty() ? target : found.front().offset;
  std::optional<uint64_t> last_before_any;
  for (const Frame& frame : frames_) {
    if (frame.in_time && frame.offset < stretch.at) {
      last_before_any = frame.pts;
    }
  }
  for (const int kind : kCountedKinds) {
    // A kind without a measurable step cannot be estimated and adds nothing, which also keeps zero
    // out of the divisions below.
    const auto step = StepOf(kind);
    if (!step) {
      continue;
    }
    const auto of_kind = [&](const Frame& frame) {
      return frame.in_time && KindGroup(frame.kind) == kind;
    };
    std::optional<uint64_t> before;
    for (const Frame& frame : frames_) {
      if (frame.offset < stretch.at && of_kind(frame)) {
        before = frame.pts;
      }
    }
    uint64_t after = until_pts;
    if (const auto it = std::find_if(found.begin(), found.end(), of_kind); it != found.end()) {
      after = it->pts;
    } else {
      for (const Frame& frame : frames_) {
        if (frame.offset >= first_after && of_kind(frame)) {
          after = frame.pts;
          break;
        }
      }
    }
    // Frames from until_pts on are not part of this loss, even if the next readable one of the
    // kind lies later.
    after = std::min(after, until_pts);
    uint64_t missing = 0;
    if (before && after > *before) {
      missing = (after - *before + *step / 2) / *step - 1;
    } else if (!before && last_before_any && after > *last_before_any) {
      // None of the kind before it: those from the last frame on.
      missing = (after - *last_before_any + *step / 2) / *step;
    }
    // Estimated frames go into both numbers, so inferred says how much of the total was not read
    // from headers.
    loss.frames.Add(kind, missing);
    loss.inferred += missing;
  }
  return loss;
}

// Both offsets are exclusive bounds. Without last_offset the gap opens at the start of the
// fragment, and without resume_offset it runs to the end.
MappedLoss FragmentMap::LossAfter(std::optional<uint64_t> last_offset,
                                  std::optional<uint64_t> resume_offset, uint64_t until_pts) {
  Walk();
  MappedLoss loss;
  const uint64_t to = resume_offset.value_or(std::numeric_limits<uint64_t>::max());
  const auto lost = [&](uint64_t offset) {
    return (!last_offset || offset > *last_offset) && offset < to;
  };
  for (const Frame& frame : frames_) {
    if (lost(frame.offset)) {
      loss.frames.Add(frame.kind);
    }
  }
  for (const Stretch& stretch : stretches_) {
    if (!lost(stretch.at)) {
      continue;
    }
    // Only the first stretch in the gap sets the position and last_cut. The latter holds when the
    // last frame before the gap ends exactly where the stretch begins: a frame from 5000 to 6000
    // and a stretch at 6000.
    if (!loss.unreadable_at) {
      loss.unreadable_at = stretch.at;
      loss.last_cut = !stretch.cut_short && last_offset &&
                      std::any_of(frames_.begin(), frames_.end(), [&](const Frame& frame) {
                        return frame.offset == *last_offset && frame.end == stretch.at;
                      });
    }
    const MappedLoss part = InStretch(stretch, to, until_pts);
    loss.frames += part.frames;
    loss.inferred += part.inferred;
  }
  return loss;
}

}  // namespace quodex::cli::inline store
