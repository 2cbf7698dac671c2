#include "h264.h"

#include <cstdint>
#include <cstring>

namespace quodex::h264 {

namespace {

inline constexpr int kFirstSlice = 1;

inline constexpr size_t kNone = SIZE_MAX;

// The offset just past the next 00 00 01 at or after from, or kNone. memchr finds the 01 bytes;
// frames are mostly slice data, where they are rare, so this runs at memory speed.
size_t NextPayload(std::span<const uint8_t> s, size_t from) {
  while (from + 3 <= s.size()) {
    const void* hit = std::memchr(s.data() + from + 2, 1, s.size() - from - 2);
    if (hit == nullptr) {
      break;
    }
    const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data());
    if (s[one - 1] == 0 && s[one - 2] == 0) {
      return one + 1;
    }
    from = one - 1;
  }
  return kNone;
}

// Where the start code that ends at payload begins: a fourth zero before
// 00 00 01 belongs to the code.
size_t StartCodeBefore(std::span<const uint8_t> s, size_t payload) {
  const size_t three = payload - 3;
  return three > 0 && s[three - 1] == 0 ? three - 1 : three;
}

bool IsSlice(int type) {
  return type >= kFirstSlice && type <= kIdrSlice;
}

}  // namespace

std::vector<NalUnit> NalUnits(std::span<const uint8_t> stream) {
  std::vector<NalUnit> units;
  for (size_t payload = NextPayload(stream, 0); payload != kNone;
       payload = NextPayload(stream, payload)) {
    NalUnit unit;
    unit.start = StartCodeBefore(stream, payload);
    unit.payload = payload;
    unit.end = stream.size();
    unit.type = payload < stream.size() ? stream[payload] & 0x1f : 0;
    if (!units.empty()) {
      units.back().end = unit.start;
    }
    units.push_back(unit);
  }
  return units;
}

bool IsKeyFrame(std::span<const uint8_t> access_unit) {
  // All slices of a picture share its kind, so the first one decides.
  for (size_t payload = NextPayload(access_unit, 0);
       payload != kNone && payload < access_unit.size();
       payload = NextPayload(access_unit, payload)) {
    const int type = access_unit[payload] & 0x1f;
    if (IsSlice(type)) {
      return type == kIdrSlice;
    }
  }
  return false;
}

std::vector<uint8_t> ParameterSets(std::span<const uint8_t> access_unit) {
  std::vector<uint8_t> sets;
  for (const NalUnit& unit : NalUnits(access_unit)) {
    if (unit.type == kSps || unit.type == kPps) {
      sets.insert(sets.end(), {0, 0, 0, 1});
      sets.insert(sets.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(unit.payload),
                  access_unit.begin() + static_cast<std::ptrdiff_t>(unit.end));
    }
  }
  return sets;
}

std::vector<std::span<const uint8_t>> AccessUnits(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> units;
  size_t begin = 0;
  bool open = false;
  for (const NalUnit& unit : NalUnits(stream)) {
    if (unit.type != kAccessUnitDelimiter) {
      continue;
    }
    if (open) {
      units.push_back(stream.subspan(begin, unit.start - begin));
    }
    begin = unit.start;
    open = true;
  }
  if (open) {
    units.push_back(stream.subspan(begin));
  }
  return units;
}

}  // namespace quodex::h264
