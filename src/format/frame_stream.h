// The frames inside a fragment: a 32-byte header followed by its payload,
// and how a frame is handed to the host through a FrameInfo.
//
// A reader uses it in this order for every frame:
//   1. read kFrameHeaderSize bytes and DecodeFrameHeader them;
//   2. FillFrameInfoFromHeader (pts, sizes, kind);
//   3. stop at a header for which PayloadSizeInRange is false;
//   4. read payloadSize bytes to the start of its frame buffer;
//   5. ConvertPayload, which sets data and converts audio and position
//      payloads in place; skip the frame unless it answers kDelivered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quodex.h"

namespace quodex {

inline constexpr size_t kFrameHeaderSize = 32;
inline constexpr int32_t kMaxPayloadSize = 1048576;

// Frame types.
inline constexpr uint8_t kVideoFrameType = 1;
inline constexpr uint8_t kOtherVideoFrameType = 2;
inline constexpr uint8_t kAudioFrameType = 3;
inline constexpr uint8_t kPositionFrameType = 4;

// The audio prefix that is not handed out.
inline constexpr int32_t kAudioPrefixSize = 8;
// The bytes of a position payload that are read.
inline constexpr int32_t kPositionPayloadSize = 16;
// What a position frame becomes; the frame buffer must hold it.
inline constexpr int32_t kPositionDataBlockSize = 48;

struct FrameHeader {
  int32_t payloadSize = 0;
  uint8_t frameType = 0;
  uint8_t frameRate = 0;
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  // The header byte for byte, for callers that pass the whole header on.
  std::array<uint8_t, kFrameHeaderSize> bytes{};
};

FrameHeader DecodeFrameHeader(const std::array<uint8_t, kFrameHeaderSize>& bytes);

// 0 to kMaxPayloadSize; a reader reads no further in a fragment at a header
// outside that range.
bool PayloadSizeInRange(const FrameHeader& header);

bool IsVideoFrame(const FrameHeader& header);

// Microseconds on the reduced clock: (seconds - bias) in 32-bit wrap-around,
// times 1,000,000 in 64 bits, plus microseconds as they stand.
uint64_t FramePts(const FrameHeader& header, int32_t bias);

// pts, dataSize = deliveredSize = payloadSize, kind = frameType - 1; data and
// audioSize are left alone.
void FillFrameInfoFromHeader(const FrameHeader& header, int32_t bias, FrameInfo* info);

enum class FrameConversion {
  kDelivered,         // info describes the frame, data points into the buffer
  kUnrecognisedType,  // not a frame for the host: skip it
  kMalformed,         // too short for its type, or larger than the buffer: skip it
};

// Expects the payload at the start of buffer (buffer_capacity bytes, which
// may be 0 with no buffer for an empty payload). On kDelivered sets data and,
// for audio and position frames, the sizes (and audioSize) anew; a position
// payload is rewritten in place into the 48-byte position data block, and
// *written (when given) receives its GpsRecord, for the caller's trace. On
// any other answer nothing is read or written and info is left alone.
FrameConversion ConvertPayload(const FrameHeader& header, uint8_t* buffer, size_t buffer_capacity,
                               FrameInfo* info, GpsRecord* written = nullptr);

// A single-precision coordinate rounded to six decimals, as printing it with
// "%0.6f" and reading that back gives in the C locale, whatever the
// process's locale is.
double RoundToSixDecimals(float value);

}  // namespace quodex
