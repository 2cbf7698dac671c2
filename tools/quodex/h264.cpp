#include "h264.h"

namespace quodex::h264 {

namespace {

// Length of the start code at i (3 or 4 bytes), or 0.
size_t StartCodeAt(std::span<const uint8_t> s, size_t i) {
  if (i + 3 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
    return 3;
  }
  if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) {
    return 4;
  }
  return 0;
}

}  // namespace

std::vector<NalUnit> NalUnits(std::span<const uint8_t> stream) {
  std::vector<NalUnit> units;
  for (size_t i = 0; i < stream.size();) {
    const size_t code = StartCodeAt(stream, i);
    if (code == 0) {
      ++i;
      continue;
    }
    if (!units.empty()) {
      units.back().end = i;
    }
    NalUnit unit;
    unit.start = i;
    unit.payload = i + code;
    unit.end = stream.size();
    unit.type = unit.payload < stream.size() ? stream[unit.payload] & 0x1f : 0;
    units.push_back(unit);
    i += code;
  }
  return units;
}

bool IsKeyFrame(std::span<const uint8_t> access_unit) {
  for (const NalUnit& unit : NalUnits(access_unit)) {
    if (unit.type == kIdrSlice) {
      return true;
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
