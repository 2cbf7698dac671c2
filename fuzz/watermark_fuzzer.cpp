// The watermark check over any block of 4 bytes or more (shorter blocks are
// outside its contract).
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 0x7FFFFFFF) {
    return 0;
  }
  // A block of exactly the input's size, so that reading past it shows.
  const std::vector<uint8_t> block(data, data + size);
  QUODEX_CheckWaterMark(block.data(), static_cast<int32_t>(block.size()));
  return 0;
}
