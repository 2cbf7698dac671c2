/*
 * Feeds the frames of a channel plan's fragments, in order, to a sink and counts what it delivers.
 * PumpFrames builds one Pump for a run: Run opens a reader for each fragment, ReadFragment applies
 * the end time, and Deliver sorts the frames by kind. The first key frame delivered sets
 * first_pts, the start that audio, GPS and progress are measured against.
 */
#include "export/frame_pump.h"

#include <algorithm>
#include <cstring>

#include "frame_stats.h"
#include "h264.h"

namespace quodex::cli {

namespace {

class Pump {
 public:
  Pump(const ChannelPlan& plan, FrameSink& sink, Progress& progress)
      : plan_(plan), sink_(sink), progress_(progress) {}

  PumpCounts Run() {
    for (size_t i = 0; i < plan_.fragments.size() && !done_; ++i) {
      FragmentReader reader(plan_.fragments[i]);
      if (i == 0 && plan_.from_us) {
        PositionAt(reader, static_cast<uint64_t>(*plan_.from_us));
      }
      ReadFragment(reader);
    }
    progress_.Finish();
    return counts_;
  }

 private:
  // A time before the fragment's first key frame starts at its beginning.
  static void PositionAt(FragmentReader& reader, uint64_t from) {
    if (!reader.SeekKeyFrame(from)) {
      reader.Rewind();
    }
  }

  void ReadFragment(FragmentReader& reader) {
    StreamFrame frame;
    while (!done_ && reader.Next(&frame)) {
      // The end is exclusive. Audio or GPS past it is only skipped, as earlier video may still
      // follow; a video frame past it ends the run, later fragments included.
      if (plan_.to_us && frame.pts >= static_cast<uint64_t>(*plan_.to_us)) {
        done_ = frame.IsVideo();
        continue;
      }
      Deliver(frame);
    }
  }

  void Deliver(const StreamFrame& frame) {
    const std::span<const uint8_t> data(frame.data, frame.size);
    if (frame.IsVideo()) {
      const bool key = h264::IsKeyFrame(data);
      if (!counts_.first_pts && !key) {
        return;  // nothing decodes before the first key frame
      }
      counts_.first_pts = counts_.first_pts.value_or(frame.pts);
      sink_.Video(frame.pts, data, key);
      ++counts_.video;
      counts_.key_frames += key ? 1 : 0;
    } else if (!counts_.first_pts || frame.pts < *counts_.first_pts) {
      return;
    } else if (frame.kind == 2) {
      sink_.Audio(frame.pts, data);
      ++counts_.audio;
    } else {
      sink_.Gps(ToGpsPoint(frame));
      ++counts_.gps;
    }
    // A maximum, so a frame with an earlier pts than the one before does not move the end back.
    counts_.last_pts = std::max(counts_.last_pts, frame.pts);
    progress_.Update(SecondsSince(frame.pts, *counts_.first_pts));
  }

  const ChannelPlan& plan_;
  FrameSink& sink_;
  Progress& progress_;
  PumpCounts counts_;
  bool done_ = false;
};

}  // namespace

PumpCounts PumpFrames(const ChannelPlan& plan, FrameSink& sink, Progress& progress) {
  return Pump(plan, sink, progress).Run();
}

GpsPoint ToGpsPoint(const StreamFrame& frame) {
  PositionDataBlock block{};
  // A short frame leaves the rest of the block zero; a long one is cut.
  std::memcpy(&block, frame.data, std::min(frame.size, sizeof block));
  GpsPoint point;
  point.pts = frame.pts;
  point.latitude = double{block.gps.latitude};
  point.longitude = double{block.gps.longitude};
  // Stored in hundredths of a km/h: 5230 gives 52.3.
  point.speed_kmh = block.gps.speed / 100.0;
  return point;
}

}  // namespace quodex::cli
