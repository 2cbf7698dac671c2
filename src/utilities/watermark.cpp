/*
 * Recognises a marked block by undoing the offset that was added to its last four bytes and
 * comparing the result with the watermark text.
 */
#include "utilities/watermark.h"

#include <cstring>

#include "format/little_endian.h"

namespace quodex {

namespace {
constexpr int32_t kStampSize = 4;
constexpr size_t kWatermarkLength = sizeof kWatermarkText - 1;
}  // namespace

bool CarriesWatermark(const uint8_t* block, int32_t size) {
  if (block == nullptr || size < kStampSize) {
    return false;
  }
  const int32_t position = size - kStampSize;
  // In a 100-byte block position is 96, so a stored 0x005844B1 becomes 0x00584451, which spells
  // QDX from the low byte up.
  const uint32_t stamp = LoadLe32(block + position) - static_cast<uint32_t>(position);
  char text[kStampSize];
  for (int32_t i = 0; i < kStampSize; ++i) {
    text[i] = static_cast<char>(stamp >> (8 * i));
  }
  // text has no terminator, so the length bounds the comparison; the fourth byte is ignored.
  return std::strncmp(text, kWatermarkText, kWatermarkLength) == 0;
}

}  // namespace quodex
