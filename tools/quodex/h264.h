// Just enough of H.264's Annex B byte stream: NAL units, key frames, the
// parameter sets a container needs, and access units split at their
// delimiters.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quodex::h264 {

inline constexpr int kIdrSlice = 5;
inline constexpr int kSps = 7;
inline constexpr int kPps = 8;
inline constexpr int kAccessUnitDelimiter = 9;

struct NalUnit {
  size_t start = 0;    // of its start code
  size_t payload = 0;  // first byte after the start code
  size_t end = 0;
  int type = 0;
};

std::vector<NalUnit> NalUnits(std::span<const uint8_t> stream);

// An access unit with an IDR slice: decoding can start here.
bool IsKeyFrame(std::span<const uint8_t> access_unit);

// SPS and PPS of an access unit, each behind a 4-byte start code.
std::vector<uint8_t> ParameterSets(std::span<const uint8_t> access_unit);

// The stream cut before each access unit delimiter.
std::vector<std::span<const uint8_t>> AccessUnits(std::span<const uint8_t> stream);

}  // namespace quodex::h264
