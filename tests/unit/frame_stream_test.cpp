/*
 * Builds raw frame headers and payloads byte by byte and checks how they are decoded, described in
 * a FrameInfo and converted. Convert runs the steps in the order they depend on: a header is
 * decoded, FillFrameInfoFromHeader sets the sizes, kind and time stamp from it, and ConvertPayload
 * then works on the buffer that holds the payload, adjusting the same FrameInfo. Position frames
 * also pass through RoundToSixDecimals, which the last tests compare bit for bit with printf
 * followed by strtod, including under a locale with a decimal comma.
 */
#include "format/frame_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quodex {
namespace {

// Stores the lowest byte first whatever the host's byte order, and drops bits above size bytes:
// 0x12345 in 4 bytes becomes 45 23 01 00. size may be at most 8, as a shift by 64 is undefined.
void PutLe(uint8_t* at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t GetLe(const uint8_t* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    // The byte is widened before the shift; as a plain int it could not be shifted by 32 or more,
    // which the 8-byte reads of doubles need.
    value |= static_cast<uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

// A header whose uninterpreted bytes are all set, so that a decoder reading
// the wrong offsets shows.
std::array<uint8_t, kFrameHeaderSize> HeaderBytes(uint32_t payload_size, uint8_t type,
                                                  uint32_t seconds, uint32_t microseconds) {
  std::array<uint8_t, kFrameHeaderSize> bytes;
  bytes.fill(0xEE);
  PutLe(&bytes[4], payload_size, 4);
  bytes[13] = type;
  bytes[14] = 25;
  PutLe(&bytes[16], seconds, 4);
  PutLe(&bytes[20], microseconds, 4);
  return bytes;
}

// The cast keeps the bit pattern of a negative size. Both time fields are zero, so with a bias of
// 0 the time stamp is 0 too.
FrameHeader Header(int32_t payload_size, uint8_t type) {
  return DecodeFrameHeader(HeaderBytes(static_cast<uint32_t>(payload_size), type, 0, 0));
}

TEST(FrameHeader, DecodesTheFieldsAtTheirOffsetsAndKeepsTheBytes) {
  // The microseconds are 1000000, a whole second, so the test also shows that decoding stores them
  // as they are, without a carry into the seconds.
  const auto bytes = HeaderBytes(0x00012345, 4, 0x5FF3A1C0, 0x000F4240);
  const FrameHeader header = DecodeFrameHeader(bytes);
  EXPECT_EQ(header.payloadSize, 0x12345);
  EXPECT_EQ(header.frameType, 4);
  EXPECT_EQ(header.frameRate, 25);
  EXPECT_EQ(header.seconds, 0x5FF3A1C0u);
  EXPECT_EQ(header.microseconds, 1000000u);
  EXPECT_EQ(header.bytes, bytes);
}

TEST(FrameHeader, PayloadSizeRange) {
  // The limit of 1048576 is itself allowed. The stored 32 bits are read as a signed number, so
  // 0xFFFFFFFF becomes -1 and the check has to refuse values below zero as well as those above the
  // limit.
  const struct {
    uint32_t stored;
    int32_t decoded;
    bool in_range;
  } cases[] = {
      {0, 0, true},
      {1048576, 1048576, true},
      {1048577, 1048577, false},
      {0xFFFFFFFF, -1, false},
      {0x80000000, INT32_MIN, false},
  };
  for (const auto& c : cases) {
    const FrameHeader header = DecodeFrameHeader(HeaderBytes(c.stored, 1, 0, 0));
    EXPECT_EQ(header.payloadSize, c.decoded);
    EXPECT_EQ(PayloadSizeInRange(header), c.in_range) << c.stored;
  }
}

TEST(FrameHeader, TimeStampRule) {
  // The bias is subtracted from the seconds in 32 bits, and the result is multiplied in 64 bits
  // before the microseconds are added: 28801 - 28800 = 1, and 1 * 1000000 + 500000 = 1500000. A
  // product kept in 32 bits would fail the last three cases.
  const struct {
    int32_t bias;
    uint32_t seconds;
    uint32_t microseconds;
    uint64_t pts;
  } cases[] = {
      {28800, 28800, 0, 0},
      {28800, 28801, 500000, 1500000},
      {28800, 28801, 1200000, 2200000},  // not carried into the seconds
      {-18000, 0, 0, UINT64_C(18000) * 1000000},
      {28800, 0, 0, (UINT64_C(4294967296) - 28800) * 1000000},  // wraps in 32 bits
      {0, 0xFFFFFFFF, 0xFFFFFFFF, UINT64_C(0xFFFFFFFF) * 1000000 + 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    const FrameHeader header = DecodeFrameHeader(HeaderBytes(0, 1, c.seconds, c.microseconds));
    EXPECT_EQ(FramePts(header, c.bias), c.pts) << c.bias << " " << c.seconds;
  }
}

TEST(FrameInfoFilling, FromTheHeaderAloneLeavesDataAndAudioSize) {
  const uint8_t marker = 0;
  for (uint8_t type = 1; type <= 4; ++type) {
    alignas(8) FrameInfo info{};
    // Just the address matters here: data and audioSize get recognisable values so that a write to
    // either would show.
    info.data = &marker;
    info.audioSize = 77;
    const auto bytes = HeaderBytes(300, type, 28801, 5);
    FillFrameInfoFromHeader(DecodeFrameHeader(bytes), 28800, &info);
    EXPECT_EQ(info.pts, 1000005u);
    EXPECT_EQ(info.dataSize, 300);
    EXPECT_EQ(info.deliveredSize, 300);
    // Types 1 to 4 map to kinds 0 to 3.
    EXPECT_EQ(info.kind, type - 1);
    EXPECT_EQ(info.data, &marker);
    EXPECT_EQ(info.audioSize, 77);
  }
}

// Runs the whole filling for a payload placed in a buffer of exactly
// capacity bytes, so that any access outside it is caught by the sanitizers.
struct Converted {
  FrameConversion result;
  alignas(8) FrameInfo info;  // the header packs to 4; gtest binds references to data
  std::vector<uint8_t> buffer;
  GpsRecord gps;
};

// The header carries the full payload size even when capacity is smaller, which is how a frame
// larger than its buffer is made; the copy stops at capacity. info.data may point into buffer, and
// it stays valid on return because a moved vector keeps its storage.
Converted Convert(uint8_t type, const std::vector<uint8_t>& payload, size_t capacity) {
  Converted out{};
  out.buffer.assign(capacity, 0xAA);
  std::copy_n(payload.begin(), std::min(payload.size(), capacity), out.buffer.begin());
  const FrameHeader header = Header(static_cast<int32_t>(payload.size()), type);
  // No conversion yields a negative audio size, so a -5 found afterwards means the field was not
  // written.
  out.info.audioSize = -5;
  FillFrameInfoFromHeader(header, 0, &out.info);
  // data() of an empty vector need not be null, so the null pointer is passed explicitly.
  out.result = ConvertPayload(header, capacity == 0 ? nullptr : out.buffer.data(), capacity,
                              &out.info, &out.gps);
  return out;
}

// Each value tells its position, starting with 1 at index 0; the values wrap to 0 at index 255.
std::vector<uint8_t> Counting(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i + 1);
  }
  return bytes;
}

TEST(FrameConversionTest, VideoFramesOfBothTypesAreHandedOutAsTheyAre) {
  for (uint8_t type : {uint8_t{1}, uint8_t{2}}) {
    const auto payload = Counting(1000);
    const Converted c = Convert(type, payload, 1024);
    ASSERT_EQ(c.result, FrameConversion::kDelivered);
    // The frame is handed out in place: data points at the caller's buffer, which must therefore
    // live as long as the FrameInfo is used.
    EXPECT_EQ(c.info.data, c.buffer.data());
    EXPECT_EQ(c.info.dataSize, 1000);
    EXPECT_EQ(c.info.deliveredSize, 1000);
    EXPECT_EQ(c.info.audioSize, -5);
    EXPECT_EQ(c.info.kind, type - 1);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), c.buffer.begin()));
  }
}

TEST(FrameConversionTest, AnEmptyVideoFrameNeedsNoBuffer) {
  const Converted c = Convert(1, {}, 0);
  ASSERT_EQ(c.result, FrameConversion::kDelivered);
  EXPECT_EQ(c.info.dataSize, 0);
  EXPECT_EQ(c.info.deliveredSize, 0);
}

// The first 8 bytes are skipped by moving the data pointer, not by moving the bytes: 328 - 8 =
// 320. A payload of exactly 8 is a valid frame with no audio left.
TEST(FrameConversionTest, AudioLosesItsPrefix) {
  const struct {
    size_t payload;
    int32_t size;
  } cases[] = {{8, 0}, {9, 1}, {328, 320}};
  for (const auto& audio : cases) {
    const Converted c = Convert(3, Counting(audio.payload), 1024);
    ASSERT_EQ(c.result, FrameConversion::kDelivered);
    EXPECT_EQ(c.info.data, c.buffer.data() + 8);
    EXPECT_EQ(c.info.dataSize, audio.size);
    EXPECT_EQ(c.info.deliveredSize, audio.size);
    EXPECT_EQ(c.info.audioSize, audio.size);
    EXPECT_EQ(c.info.kind, 2);
    // Index 8 holds the ninth counting byte, 9, or still the filler when the payload ended before
    // it.
    EXPECT_EQ(c.buffer[8], audio.payload > 8 ? 9 : 0xAA);
  }
}

// size must be at least 16, since the fields are written up to offset 15 without a check. Bytes
// outside the fields hold 0x5A.
std::vector<uint8_t> PositionPayload(uint16_t speed, uint16_t extra, float longitude,
                                     float latitude, size_t size = 16) {
  std::vector<uint8_t> payload(size, 0x5A);
  PutLe(&payload[4], speed, 2);
  PutLe(&payload[6], extra, 2);
  PutLe(&payload[8], std::bit_cast<uint32_t>(longitude), 4);
  PutLe(&payload[12], std::bit_cast<uint32_t>(latitude), 4);
  return payload;
}

// The block is written over the payload in the same buffer, so the inputs have to be read first:
// block offsets 4 to 15 cover the speed, the extra value and both coordinates of the payload.
TEST(FrameConversionTest, PositionBecomesTheDataBlockByteForByte) {
  const Converted c = Convert(4, PositionPayload(60, 0xBEEF, 113.95f, 22.543212890625f), 1024);
  ASSERT_EQ(c.result, FrameConversion::kDelivered);
  EXPECT_EQ(c.info.data, c.buffer.data());
  EXPECT_EQ(c.info.dataSize, 48);
  EXPECT_EQ(c.info.deliveredSize, 48);
  EXPECT_EQ(c.info.kind, 3);
  EXPECT_EQ(c.info.audioSize, -5);

  const uint8_t* block = c.buffer.data();
  EXPECT_EQ(GetLe(block + 0, 4), 1u);
  EXPECT_EQ(GetLe(block + 4, 4), 1u);
  EXPECT_EQ(GetLe(block + 8, 4), 1u);
  EXPECT_EQ(GetLe(block + 12, 2), 0xBEEFu);
  // The speed is multiplied by 100: 60 gives 6000.
  EXPECT_EQ(GetLe(block + 14, 2), 6000u);
  // The nearest float to 113.95 is about 113.94999695, which gives 113.949997 at six decimals.
  EXPECT_EQ(std::bit_cast<double>(GetLe(block + 16, 8)), 113.949997);
  EXPECT_EQ(std::bit_cast<double>(GetLe(block + 24, 8)), 22.543213);
  // These bytes lie beyond the 16-byte payload and held the 0xAA filler, so the zeros must have
  // been written by the conversion.
  for (size_t i = 32; i < 48; ++i) {
    EXPECT_EQ(block[i], 0) << "at " << i;
  }
  EXPECT_EQ(c.buffer[48], 0xAA) << "written past the block";

  EXPECT_EQ(c.gps.speed, 6000);
  const double longitude = c.gps.longitude;  // copied out of the 4-packed record
  const double latitude = c.gps.latitude;
  EXPECT_EQ(longitude, 113.949997);
  EXPECT_EQ(latitude, 22.543213);
  // The host's view of the same bytes.
  PositionDataBlock host;
  // Copying avoids reading the struct through a byte pointer. The comparisons below expect a
  // little-endian host, as the block is little-endian.
  std::memcpy(&host, block, sizeof host);
  EXPECT_EQ(host.marker, 1u);
  EXPECT_EQ(host.gps.extra, 0xBEEF);
  const double host_latitude = host.gps.latitude;
  EXPECT_EQ(host_latitude, 22.543213);
}

TEST(FrameConversionTest, PositionSpeedIsKeptIn16Bits) {
  // speed * 100 is reduced modulo 65536: 700 gives 70000 - 65536 = 4464, and 655 is the largest
  // speed that fits.
  const struct {
    uint16_t speed;
    uint16_t out;
  } cases[] = {{0, 0}, {60, 6000}, {655, 65500}, {700, 4464}, {65535, 65436}};
  for (const auto& s : cases) {
    const Converted c = Convert(4, PositionPayload(s.speed, 0, 1.0f, 2.0f), 64);
    ASSERT_EQ(c.result, FrameConversion::kDelivered);
    EXPECT_EQ(GetLe(c.buffer.data() + 14, 2), s.out) << s.speed;
  }
}

TEST(FrameConversionTest, PositionAlwaysYields48BytesWhateverItsPayload) {
  for (size_t size : {size_t{16}, size_t{47}, size_t{48}, size_t{500}}) {
    const Converted c = Convert(4, PositionPayload(1, 2, 3.0f, 4.0f, size), 1024);
    ASSERT_EQ(c.result, FrameConversion::kDelivered) << size;
    EXPECT_EQ(c.info.dataSize, 48);
    EXPECT_EQ(c.info.deliveredSize, 48);
    EXPECT_EQ(std::bit_cast<double>(GetLe(c.buffer.data() + 24, 8)), 4.0);
  }
}

TEST(FrameConversionTest, MalformedFramesAreReportedAndNothingIsTouched) {
  // The cases cover audio shorter than its 8-byte prefix, positions shorter than 16 bytes, buffers
  // with no room for the 48-byte block although the payload fits, and payloads larger than the
  // buffer.
  const struct {
    uint8_t type;
    size_t payload;
    size_t capacity;
  } cases[] = {
      {3, 0, 0},   {3, 0, 1024},  {3, 7, 7},   {3, 7, 1024}, {4, 0, 0},       {4, 0, 1024},
      {4, 15, 15}, {4, 15, 1024}, {4, 16, 16}, {4, 40, 47},  {1, 2048, 1024}, {3, 2048, 1024},
  };
  for (const auto& m : cases) {
    Converted c = Convert(m.type, Counting(m.payload), m.capacity);
    FrameInfo before{};
    FillFrameInfoFromHeader(Header(static_cast<int32_t>(m.payload), m.type), 0, &before);
    EXPECT_EQ(c.result, FrameConversion::kMalformed) << int{m.type} << " " << m.payload;
    EXPECT_EQ(c.info.data, nullptr);
    EXPECT_EQ(c.info.dataSize, before.dataSize);
    EXPECT_EQ(c.info.audioSize, -5);
    auto expected = Counting(m.payload);
    // Repeats what Convert placed in the buffer: resize cuts a payload that is too long and pads a
    // short one with the filler.
    expected.resize(m.capacity, 0xAA);
    EXPECT_EQ(c.buffer, expected);
  }
}

TEST(FrameConversionTest, UnrecognisedTypesAreLeftAlone) {
  for (uint8_t type : {uint8_t{0}, uint8_t{5}, uint8_t{7}, uint8_t{255}}) {
    const Converted c = Convert(type, Counting(20), 64);
    EXPECT_EQ(c.result, FrameConversion::kUnrecognisedType) << int{type};
    EXPECT_EQ(c.info.data, nullptr);
    EXPECT_EQ(c.buffer[0], 1);
  }
}

// The definition: "%0.6f" in the C locale, read back with strtod.
double RoundedThroughPrintf(float value) {
  // The longest text, for a float near 3.4e38, has 39 digits, a point and 6 decimals, which leaves
  // room for a sign and the terminator.
  char text[64];
  std::snprintf(text, sizeof text, "%0.6f", static_cast<double>(value));
  return std::strtod(text, nullptr);
}

const float kCoordinates[] = {
    113.95f, 22.543212890625f, -73.985428f, 0.0078125f,  // an exact tie at the 7th decimal
    0.0f,    -0.0000004f,      180.0f,      -89.999999f, 1.0e-7f, 3.4e38f,
};

TEST(CoordinateRounding, SixDecimalsAsPrintfGivesThem) {
  EXPECT_EQ(RoundToSixDecimals(113.94999694824219f), 113.949997);
  EXPECT_EQ(RoundToSixDecimals(22.543212890625f), 22.543213);
  for (const float value : kCoordinates) {
    // Comparing bits tells -0.0 from 0.0, which compare equal as doubles: -0.0000004f prints as
    // -0.000000 and must keep its sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(RoundToSixDecimals(value)),
              std::bit_cast<uint64_t>(RoundedThroughPrintf(value)))
        << value;
  }
}

// Finds an installed locale that writes numbers with a decimal comma and
// switches the process to it for the life of this object.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE",  "fr_FR.UTF-8",
                                      "fr_FR",       "German",     "French", "de-DE"};
    for (const char* name : candidates) {
      // A name that is accepted may still use a point, so the separator is checked too.
      if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
        active_ = true;
        return;
      }
    }
    // A rejected candidate may have been set by the loop, so the process goes back to "C".
    std::setlocale(LC_ALL, "C");
  }
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

TEST(CoordinateRounding, DoesNotDependOnTheProcessLocale) {
  // Computed before the switch, because snprintf and strtod follow the process locale themselves.
  std::vector<double> expected;
  for (const float value : kCoordinates) {
    expected.push_back(RoundedThroughPrintf(value));
  }
  std::vector<double> under_comma;
  GpsRecord gps{};
  {
    // The block ends the locale before the comparisons, and the skip, which returns from the test,
    // restores it through the destructor as well.
    DecimalCommaLocale locale;
    if (!locale.active()) {
      GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    for (const float value : kCoordinates) {
      under_comma.push_back(RoundToSixDecimals(value));
    }
    gps = Convert(4, PositionPayload(1, 0, 113.95f, 22.543212890625f), 64).gps;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(under_comma[i]), std::bit_cast<uint64_t>(expected[i]))
        << kCoordinates[i];
  }
  const double longitude = gps.longitude;
  const double latitude = gps.latitude;
  EXPECT_EQ(longitude, 113.949997);
  EXPECT_EQ(latitude, 22.543213);
}

}  // namespace
}  // namespace quodex
