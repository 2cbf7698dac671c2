/*
 * Tallies an open fragment's frames and bytes by kind, rewinding the reader first so that the
 * count covers the whole fragment wherever reading stood before.
 */
#include "store/frame_stats.h"

#include <algorithm>

#include "h264.h"

namespace quodex::cli::inline store {

void FrameStats::Add(const StreamFrame& frame) {
  if (!any) {
    first_pts = frame.pts;
    any = true;
  }
  last_pts = std::max(last_pts, frame.pts);
  if (frame.IsVideo()) {
    ++video;
    video_bytes += frame.size;
    key_frames += h264::IsKeyFrame({frame.data, frame.size}) ? 1 : 0;
  } else if (frame.kind == QUODEX_FRAME_AUDIO) {
    ++audio;
    audio_bytes += frame.size;
  } else {
    ++gps;
  }
}

FrameStats CountFrames(FragmentReader& reader, Progress& progress) {
  FrameStats stats;
  reader.Rewind();
  StreamFrame frame;
  while (reader.Next(&frame)) {
    stats.Add(frame);
    progress.Update(SecondsSince(frame.pts, stats.first_pts));
  }
  progress.Finish();
  return stats;
}

double SecondsSince(uint64_t pts, uint64_t origin) {
  // A pts before origin wraps the unsigned difference; the signed cast makes it negative: 1000000
  // less 3000000 gives -2.0.
  return static_cast<double>(static_cast<int64_t>(pts - origin)) / 1e6;
}

}  // namespace quodex::cli::inline store
