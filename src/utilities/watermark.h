// The recorder's watermark at the end of a data block.
#pragma once

#include <cstdint>

namespace quodex {

// The watermark text, whose letters are the low three bytes of the value.
inline constexpr char kWatermarkText[] = "QDX";

// True when the block's last four bytes, less their position in the block,
// begin with the watermark text. A block shorter than four bytes, or none,
// carries no watermark.
bool CarriesWatermark(const uint8_t* block, int32_t size);

}  // namespace quodex
