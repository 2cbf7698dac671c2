// Reads one channel's frames for an export: a whole fragment, or a time
// range over consecutive fragments starting at the key frame at or before
// its start, and hands them to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "progress.h"
#include "store/fragment_map.h"
#include "store/library_session.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

struct ChannelPlan {
  int channel = 0;
  std::vector<FragmentEntry> fragments;
  // Instants, microseconds since 1970 UTC.
  std::optional<int64_t> from_us;  // none: from each fragment's start
  std::optional<int64_t> to_us;    // none: to the last fragment's end
  // The session's read of the store, where damage is looked up; read anew
  // when null.
  const StoreLayout* layout = nullptr;
  // The first fragment, opened once while planning and played from there.
  std::shared_ptr<FragmentReader> first_reader;
  // Per fragment, what its frames are moved by on the output's timeline: a
  // fragment that starts while the one before it still recorded (a reset
  // clock gives several the same start) follows it instead of being lost.
  // Empty: nothing moved.
  std::vector<int64_t> placed_us;
  int64_t PlacedUs(size_t fragment) const {
    return fragment < placed_us.size() ? placed_us[fragment] : 0;
  }
  // Per fragment, the read of the store it lies in, where the plan joins
  // several stores (a vehicle's cards one after another). The library holds
  // only layout's store: the others are read from their data files. Empty:
  // every fragment is layout's.
  std::vector<const StoreLayout*> layouts;
  const StoreLayout* LayoutOf(size_t fragment) const {
    return fragment < layouts.size() ? layouts[fragment] : layout;
  }
};

struct GpsPoint {
  uint64_t pts = 0;
  double latitude = 0;
  double longitude = 0;
  double speed_kmh = 0;
  uint64_t store_pts = 0;  // as the library gives it; pts is its instant
  int64_t placed_us = 0;   // its fragment's move on the output's timeline
};

// Points more than this far apart in time start a new stretch.
inline constexpr uint64_t kSegmentGapUs = 5000000;

// A sink gets every frame at its instant, microseconds since 1970 UTC: its
// fragment's start instant plus the media time elapsed since, so that one
// timeline runs across fragments and clock changes.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Video(uint64_t pts, std::span<const uint8_t> data, bool key) = 0;
  virtual void Audio(uint64_t pts, std::span<const uint8_t> data) = 0;
  virtual void Gps(const GpsPoint& point) = 0;
  // A dry run of a container lays the file out by its frames' sizes: once a
  // sink no longer needs a video frame's bytes, it may be given only the
  // size the frame takes in the output.
  virtual bool WantsVideoBytes() const { return true; }
  virtual void VideoSize(uint64_t pts, uint64_t size, bool key);
  // The same for audio, asked once before the frames are read ahead.
  virtual bool WantsAudioBytes() const { return true; }
  virtual void AudioSize(uint64_t pts, uint64_t size);
};

// A frame sink that writes one output and completes it in Finish.
class StreamWriter : public FrameSink {
 public:
  virtual void Finish() {}
};

// A stretch of a fragment lost to unreadable data: from the last intact
// frame kept before it to the key frame reading resumes at, or to the
// fragment's end when none follows.
struct LostSpan {
  std::string path;       // the fragment's virtual path
  std::string fragment;   // "STV00001.DAT fragment 0"
  uint64_t from_pts = 0;  // the library's time stamps
  uint64_t to_pts = 0;
  int64_t from_utc_us = 0;  // their instants
  int64_t to_utc_us = 0;
  std::optional<uint64_t> unreadable_at;  // offsets in the data file
  std::optional<uint64_t> resumes_at;
  FrameKinds frames;      // skipped until reading resumes
  uint64_t inferred = 0;  // of those, counted from time stamps
  // The frame just before the unreadable data, dropped: its end may be part
  // of it.
  struct Damaged {
    uint64_t pts = 0;
    int kind = 0;
    std::optional<uint64_t> offset;
    int64_t utc_us = 0;
  };
  std::optional<Damaged> damaged;
};

struct PumpCounts {
  uint64_t video = 0;
  uint64_t key_frames = 0;
  uint64_t audio = 0;
  uint64_t gps = 0;
  // Instants, as the sink got them.
  std::optional<uint64_t> first_pts;  // of the first video frame written
  uint64_t last_pts = 0;
  // Frames read and left out: a time stamp that does not fit, or bytes
  // unreadable data may have overwritten.
  uint64_t dropped = 0;
  std::vector<LostSpan> lost;
  // What was damaged, as printed on stderr, one line each.
  std::vector<std::string> warnings;

  FrameKinds Lost() const;
  uint64_t LostUs() const;
};

// "14 video, 8 audio and 1 GPS frames lost over 1.040 s", naming only the
// kinds lost.
std::string LostText(const FrameKinds& kinds, uint64_t us);

// Frames whose time stamp lies outside their fragment, or goes back, are
// dropped; after unreadable data the pump resumes at the next key frame and
// counts what it skipped.
PumpCounts PumpFrames(const ChannelPlan& plan, FrameSink& sink, Progress& progress);

// The size a video frame takes in the output, from its bytes as stored.
using VideoSizer = std::function<uint64_t(std::span<const uint8_t>)>;

// As PumpFrames, for a dry run: the fragments are read ahead on threads of
// their own, each frame summed up by its size, and handed over as sizes once
// the sink wants no more bytes (the first fragment's first video frames with
// their bytes too); a fragment that could not be read ahead is read in turn.
// What was dropped or lost is not said again. reading, when given, is called
// once the readers run: for work that must not hold back their start.
PumpCounts PumpSizes(const ChannelPlan& plan, FrameSink& sink, Progress& progress,
                     const VideoSizer& sizer, const std::function<void()>& reading = {});

// The instant of the first key frame the plan's export starts at (the one
// at or before its start, or the first of a later fragment), over frames with
// stray time stamps; the first fragment's start when there is none.
uint64_t FirstKeyFramePts(const ChannelPlan& plan);

GpsPoint ToGpsPoint(const StreamFrame& frame);

// The plan's fragment i opened: through the library where it lies in the
// store the library holds, else from its data file.
std::shared_ptr<FragmentReader> OpenPlanned(const ChannelPlan& plan, size_t i);

// An instant of the plan as the library's time stamp in the fragment that
// was recording then (or the last one started before it).
uint64_t StorePts(const ChannelPlan& plan, uint64_t instant);

}  // namespace quodex::cli::inline store
