// The recorded H.264 as a container takes it, for the export's files and the
// viewer's media segments alike: the picture size libavcodec's parser reads
// from a key frame's SPS, and the stream copied without re-encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace quodex::cli::inline media {

struct PictureSize {
  int width = 0;
  int height = 0;
};

// 0 by 0 when the key frame has no SPS the parser can read.
PictureSize ReadPictureSize(std::span<const uint8_t> key_frame);

// The AVC decoder configuration record (ISO/IEC 14496-15 "avcC") of a key
// frame's SPS and PPS, for NAL units behind 4-byte lengths; empty when the
// frame lacks either.
std::vector<uint8_t> AvcConfiguration(std::span<const uint8_t> key_frame);

// An Annex B access unit rewritten with each NAL unit behind its 4-byte
// big-endian length, as MKV and MP4 store it; in place when every start code
// has four bytes, as the recorders write them. Bytes before the first start
// code are no NAL unit and go.
void ToLengthPrefixed(std::vector<uint8_t>& access_unit);
// The same, from bytes that are not kept, in one copy; with room for libav's
// padding behind it.
std::vector<uint8_t> LengthPrefixedCopy(std::span<const uint8_t> access_unit);
// Its size so rewritten.
uint64_t LengthPrefixedSize(std::span<const uint8_t> access_unit);

// A copied H.264 stream of that picture size with time stamps in
// microseconds. Its extradata is the key frame's SPS and PPS behind start
// codes, or with length_prefixed their avcC record, when there is one: the
// muxer then copies packets given by ToLengthPrefixed instead of converting
// each. Says through length_prefixed whether it took that form.
AVStream* AddH264Stream(AVFormatContext* context, std::span<const uint8_t> key_frame,
                        PictureSize picture, bool* length_prefixed = nullptr);

}  // namespace quodex::cli::inline media
