/*
 * Decodes frame headers and turns each payload, inside the caller's own buffer, into what a
 * FrameInfo hands to the host. The decoded header drives everything after it: the range test, the
 * time stamp and the choice of conversion. FillFrameInfoFromHeader has to run before
 * ConvertPayload, because a video frame keeps the sizes set there and gains only its data pointer.
 * Audio is delivered by stepping past a prefix, a position frame by overwriting its payload with a
 * larger block. No state is kept between calls.
 */
#include "format/frame_stream.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <system_error>

#include "format/little_endian.h"

namespace quodex {

namespace {

// FrameHeader.
constexpr size_t kPayloadSizeOffset = 4;
constexpr size_t kFrameTypeOffset = 13;
constexpr size_t kFrameRateOffset = 14;
constexpr size_t kSecondsOffset = 16;
constexpr size_t kMicrosecondsOffset = 20;

// Position payload.
constexpr size_t kSpeedOffset = 4;
constexpr size_t kExtraOffset = 6;
constexpr size_t kLongitudeOffset = 8;
constexpr size_t kLatitudeOffset = 12;

// Position data block: a 32-bit 1, then the GpsRecord.
constexpr size_t kBlockMarkerOffset = 0;
// Counting from here, the two doubles land at bytes 16 and 24 of the block, so the last field ends
// at byte 32 of 48.
constexpr size_t kGpsOffset = 4;
constexpr size_t kGpsOneOffset = kGpsOffset + 0;
constexpr size_t kGpsAlsoOneOffset = kGpsOffset + 4;
constexpr size_t kGpsExtraOffset = kGpsOffset + 8;
constexpr size_t kGpsSpeedOffset = kGpsOffset + 10;
constexpr size_t kGpsLongitudeOffset = kGpsOffset + 12;
constexpr size_t kGpsLatitudeOffset = kGpsOffset + 20;

// Being 64 bits wide, it widens the product in FramePts; a 32-bit product would wrap after 4294
// seconds.
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr unsigned kSpeedScale = QUODEX_GPS_SPEED_SCALE;

// Checks the total size only: a field moved within the struct would still need its offset above
// changed by hand.
static_assert(sizeof(PositionDataBlock) == kPositionDataBlockSize);

// Reads bytes 4 to 15 without checking, so ConvertibleInPlace must have accepted the payload
// first.
GpsRecord DecodePositionPayload(const uint8_t* payload) {
  GpsRecord gps{};
  gps.one = 1;
  gps.alsoOne = 1;
  gps.extra = LoadLe16(payload + kExtraOffset);
  // The cast keeps the low 16 bits of the scaled speed.
  gps.speed = static_cast<uint16_t>(LoadLe16(payload + kSpeedOffset) * kSpeedScale);
  gps.longitude = RoundToSixDecimals(std::bit_cast<float>(LoadLe32(payload + kLongitudeOffset)));
  gps.latitude = RoundToSixDecimals(std::bit_cast<float>(LoadLe32(payload + kLatitudeOffset)));
  return gps;
}

void WritePositionDataBlock(const GpsRecord& gps, uint8_t* block) {
  // Bytes 32 to 47 belong to no field; without this fill they would hand the host whatever the
  // buffer held before.
  std::fill(block, block + kPositionDataBlockSize, uint8_t{0});
  StoreLe32(block + kBlockMarkerOffset, 1);
  StoreLe32(block + kGpsOneOffset, static_cast<uint32_t>(gps.one));
  StoreLe32(block + kGpsAlsoOneOffset, static_cast<uint32_t>(gps.alsoOne));
  StoreLe16(block + kGpsExtraOffset, gps.extra);
  StoreLe16(block + kGpsSpeedOffset, gps.speed);
  // The record packs its doubles to 4 bytes: copy them out before taking
  // their bits.
  const double longitude = gps.longitude;
  const double latitude = gps.latitude;
  StoreLe64(block + kGpsLongitudeOffset, std::bit_cast<uint64_t>(longitude));
  StoreLe64(block + kGpsLatitudeOffset, std::bit_cast<uint64_t>(latitude));
}

// Nothing is moved: a payload of 168 bytes gives data at buffer + 8 and 160 for all three sizes.
// The prefix check in ConvertibleInPlace keeps the size from going negative.
FrameConversion ConvertAudio(const FrameHeader& header, uint8_t* payload, FrameInfo* info) {
  const int32_t size = header.payloadSize - kAudioPrefixSize;
  info->data = payload + kAudioPrefixSize;
  info->dataSize = size;
  info->deliveredSize = size;
  info->audioSize = size;
  return FrameConversion::kDelivered;
}

FrameConversion ConvertPosition(uint8_t* buffer, FrameInfo* info, GpsRecord* written) {
  // Everything is read from the payload before the block overwrites it.
  const GpsRecord gps = DecodePositionPayload(buffer);
  WritePositionDataBlock(gps, buffer);
  info->data = buffer;
  info->dataSize = kPositionDataBlockSize;
  info->deliveredSize = kPositionDataBlockSize;
  if (written != nullptr) {
    *written = gps;
  }
  return FrameConversion::kDelivered;
}

// The payload must lie inside the buffer, and the type's conversion must find
// the bytes it reads and the room it writes.
bool ConvertibleInPlace(const FrameHeader& header, size_t buffer_capacity) {
  // The range test comes first, so a negative size never reaches the cast to size_t.
  if (!PayloadSizeInRange(header) || static_cast<size_t>(header.payloadSize) > buffer_capacity) {
    return false;
  }
  switch (header.frameType) {
    case kAudioFrameType:
      return header.payloadSize >= kAudioPrefixSize;
    case kPositionFrameType:
      // A 16-byte payload grows to 48 bytes, so room for the payload alone is not enough.
      return header.payloadSize >= kPositionPayloadSize &&
             buffer_capacity >= static_cast<size_t>(kPositionDataBlockSize);
    default:
      return true;
  }
}

}  // namespace

FrameHeader DecodeFrameHeader(const std::array<uint8_t, kFrameHeaderSize>& bytes) {
  FrameHeader header;
  // A stored size with its top bit set turns negative here and is left for PayloadSizeInRange to
  // refuse; decoding itself rejects nothing.
  header.payloadSize = static_cast<int32_t>(LoadLe32(bytes.data() + kPayloadSizeOffset));
  header.frameType = bytes[kFrameTypeOffset];
  header.frameRate = bytes[kFrameRateOffset];
  header.seconds = LoadLe32(bytes.data() + kSecondsOffset);
  header.microseconds = LoadLe32(bytes.data() + kMicrosecondsOffset);
  header.bytes = bytes;
  return header;
}

bool PayloadSizeInRange(const FrameHeader& header) {
  return header.payloadSize >= 0 && header.payloadSize <= kMaxPayloadSize;
}

bool IsVideoFrame(const FrameHeader& header) {
  return header.frameType == kVideoFrameType || header.frameType == kOtherVideoFrameType;
}

// With seconds 100, bias 40 and microseconds 250000 the result is 60250000. A bias one above
// seconds wraps to 4294967295 seconds instead of going negative.
uint64_t FramePts(const FrameHeader& header, int32_t bias) {
  const uint32_t reduced = header.seconds - static_cast<uint32_t>(bias);
  return reduced * kMicrosecondsPerSecond + header.microseconds;
}

void FillFrameInfoFromHeader(const FrameHeader& header, int32_t bias, FrameInfo* info) {
  info->pts = FramePts(header, bias);
  info->dataSize = header.payloadSize;
  info->deliveredSize = header.payloadSize;
  // Widened before the subtraction, so type 0 gives -1, not 255.
  info->kind = static_cast<int32_t>(header.frameType) - 1;
}

FrameConversion ConvertPayload(const FrameHeader& header, uint8_t* buffer, size_t buffer_capacity,
                               FrameInfo* info, GpsRecord* written) {
  // Tested before the size, so an unknown type answers kUnrecognisedType even when its payload
  // size is out of range too.
  const bool known = IsVideoFrame(header) || header.frameType == kAudioFrameType ||
                     header.frameType == kPositionFrameType;
  if (!known) {
    return FrameConversion::kUnrecognisedType;
  }
  if (!ConvertibleInPlace(header, buffer_capacity)) {
    return FrameConversion::kMalformed;
  }
  info->data = buffer;
  switch (header.frameType) {
    case kAudioFrameType:
      return ConvertAudio(header, buffer, info);
    case kPositionFrameType:
      return ConvertPosition(buffer, info, written);
    default:
      return FrameConversion::kDelivered;
  }
}

double RoundToSixDecimals(float value) {
  const double wide = value;
  // The longest finite float needs 47 characters: a sign, 39 digits, the point and six decimals.
  char text[64];
  const auto printed = std::to_chars(text, text + sizeof text, wide, std::chars_format::fixed, 6);
  if (printed.ec != std::errc{}) {
    return wide;
  }
  double rounded = wide;
  // Parsing into a double keeps the six-decimal value closer than a float could: 12.3456789 comes
  // back as 12.345679. from_chars stops at the end pointer, so the text needs no terminator.
  const auto parsed = std::from_chars(text, printed.ptr, rounded);
  return parsed.ec == std::errc{} ? rounded : wide;
}

}  // namespace quodex
