// The recorded H.264 as a container takes it, for the export's files and the
// viewer's media segments alike: the picture size libavcodec's parser reads
// from a key frame's SPS, and the stream copied without re-encoding.
#pragma once

#include <cstdint>
#include <span>

struct AVFormatContext;
struct AVStream;

namespace quodex::cli::inline media {

struct PictureSize {
  int width = 0;
  int height = 0;
};

// 0 by 0 when the key frame has no SPS the parser can read.
PictureSize ReadPictureSize(std::span<const uint8_t> key_frame);

// A copied H.264 stream of that picture size, with the key frame's SPS and
// PPS as its extradata and time stamps in microseconds.
AVStream* AddH264Stream(AVFormatContext* context, std::span<const uint8_t> key_frame,
                        PictureSize picture);

}  // namespace quodex::cli::inline media
