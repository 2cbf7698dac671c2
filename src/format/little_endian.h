// Explicit little-endian loads and stores for fixed-layout records, so that
// no struct is ever laid over raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quodex {

inline uint16_t LoadLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline void StoreLe(uint8_t* bytes, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline void StoreLe16(uint8_t* bytes, uint16_t value) {
  StoreLe(bytes, value, 2);
}

inline void StoreLe32(uint8_t* bytes, uint32_t value) {
  StoreLe(bytes, value, 4);
}

inline void StoreLe64(uint8_t* bytes, uint64_t value) {
  StoreLe(bytes, value, 8);
}

}  // namespace quodex
