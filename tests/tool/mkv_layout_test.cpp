// A Matroska dry run laid out from the packets' sizes against libavformat's
// own dry run of the same packets: the completed header and the file's size
// must agree byte for byte, at the edges of the muxer's cluster and
// interleaving rules; what the layout cannot follow it declines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/av_muxer.h"
#include "media/in_order_io.h"

namespace quodex::cli {
namespace {

// SPS, PPS and the start of an IDR slice: enough for the stream's avcC.
std::vector<uint8_t> KeyFrame() {
  return {0, 0,    0,    1,    0x67, 0x42, 0xc0, 0x1e, 0xda, 0x05, 0x07, 0xe4, 0,    0,    0,
          1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x21, 0x43, 0x10};
}

constexpr uint64_t kOrigin = 1614556800000000;  // 2021-03-01, in microseconds
constexpr int64_t kFrameUs = 40000;
constexpr int64_t kChunkUs = 20000;  // 320 bytes of 8 kHz mono

struct Recording {
  int64_t seconds = 30;
  int gop = 25;                  // frames from one key frame to the next
  uint64_t frame_bytes = 20000;  // a key frame has eight times as many
  bool audio = true;
  int64_t gap_at_s = -1;  // both streams stop here for gap_s
  int64_t gap_s = 0;
  int64_t mute_from_s = -1;  // the audio alone stops here for mute_s
  int64_t mute_s = 0;
  int64_t audio_lead_us = 0;  // the audio starts this much before the video
  int64_t audio_lag_us = 0;   // each audio chunk is given this much after its time
  bool small_frames = false;  // frames around a block length's one-byte limit
  int64_t repeat = -1;        // this frame has its predecessor's time
};

struct Laid {
  std::optional<ContainerFront> front;
  int64_t size = 0;
  bool declined = false;
};

Laid DryRun(const Recording& r, bool lay_out) {
  DryOutput dry(FrontLayout::kAsWritten, lay_out);
  MuxSettings settings;
  settings.format = "matroska";
  settings.audio = r.audio ? AudioMode::kPcm : AudioMode::kNone;
  settings.wave.format = {1, 1, 8000, 16000, 2, 16, 0};
  settings.origin_pts = kOrigin;
  settings.creation_time = "2021-03-01T00:00:00.000000Z";
  settings.chapters = {{0, std::min<int64_t>(r.seconds, 10) * 1000000, "first"}};
  if (r.seconds > 10) {
    settings.chapters.push_back({10000000, r.seconds * 1000000, "second"});
  }
  settings.crc = false;
  settings.dry = &dry;
  AvMuxer muxer(settings);
  const auto shifted = [&](int64_t at) {
    return r.gap_at_s >= 0 && at >= r.gap_at_s * 1000000 ? at + r.gap_s * 1000000 : at;
  };
  int64_t audio_at = -r.audio_lead_us;
  const int64_t frames = r.seconds * 1000000 / kFrameUs;
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t at = i * kFrameUs;
    for (; r.audio && audio_at < at + kFrameUs - r.audio_lag_us; audio_at += kChunkUs) {
      const bool muted = r.mute_from_s >= 0 && audio_at >= r.mute_from_s * 1000000 &&
                         audio_at < (r.mute_from_s + r.mute_s) * 1000000;
      if (!muted) {
        muxer.Audio(kOrigin + static_cast<uint64_t>(shifted(audio_at)),
                    std::vector<uint8_t>(320, 0x11));
      }
    }
    const bool key = i % r.gop == 0;
    const uint64_t pts =
        kOrigin + static_cast<uint64_t>(shifted(i == r.repeat ? at - kFrameUs : at));
    if (i == 0) {
      muxer.Video(pts, KeyFrame(), true);
      continue;
    }
    uint64_t size = r.small_frames
                        ? 118 + static_cast<uint64_t>(i % 14)
                        : r.frame_bytes / 2 + (static_cast<uint64_t>(i) * 7919) % r.frame_bytes;
    size = key ? size * 8 : size;
    if (muxer.WantsVideoBytes()) {
      // The first frames as the reader gives them, one slice each.
      std::vector<uint8_t> frame(size, 0xaa);
      frame[0] = frame[1] = frame[2] = 0;
      frame[3] = 1;
      frame[4] = key ? 0x65 : 0x41;
      muxer.Video(pts, frame, key);
    } else {
      muxer.VideoSize(pts, size, key);
    }
  }
  muxer.Finish();
  return {dry.Front(), dry.Size(), dry.declined()};
}

TEST(MatroskaLayout, AgreesWithTheMuxerAtTheEdgesOfItsRules) {
  struct Case {
    const char* name;
    Recording recording;
  };
  std::vector<Case> cases;
  cases.push_back({"one-second groups with PCM", {}});
  cases.push_back({"video alone, not interleaved", {.audio = false}});
  cases.push_back({"groups over twice a cluster's time", {.seconds = 40, .gop = 300}});
  cases.push_back(
      {"groups larger than a cluster's size", {.seconds = 20, .gop = 50, .frame_bytes = 250000}});
  cases.push_back({"a gap longer than a block's 16-bit time", {.gap_at_s = 10, .gap_s = 40}});
  cases.push_back({"audio silent for a while", {.seconds = 40, .mute_from_s = 5, .mute_s = 15}});
  cases.push_back({"audio given late enough to force the interleaving",
                   {.seconds = 40, .gop = 60, .audio_lag_us = 11000000}});
  cases.push_back({"blocks at a length's one-byte limit", {.seconds = 8, .small_frames = true}});
  cases.push_back({"audio from before the first frame", {.seconds = 4, .audio_lead_us = 100000}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Laid muxed = DryRun(c.recording, false);
    const Laid laid = DryRun(c.recording, true);
    ASSERT_TRUE(muxed.front.has_value());
    ASSERT_FALSE(laid.declined);
    ASSERT_TRUE(laid.front.has_value());
    EXPECT_EQ(laid.front->head, muxed.front->head);
    EXPECT_EQ(laid.size, muxed.size);
  }
}

TEST(MatroskaLayout, DeclinesAFrameWithoutDuration) {
  // The muxer would guess one; the dry run then goes through it.
  const Recording repeated{.seconds = 4, .repeat = 30};
  const Laid laid = DryRun(repeated, true);
  EXPECT_TRUE(laid.declined);
  EXPECT_FALSE(laid.front.has_value());
  EXPECT_TRUE(DryRun(repeated, false).front.has_value());
}

}  // namespace
}  // namespace quodex::cli
