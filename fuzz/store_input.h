// How one fuzz input becomes a store: a control block, then the index file,
// then two data files. The control block says where the input is split,
// how long the data files are (their trailer regions cost no input bytes)
// and which file operations fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/faulty_file_system.h"

namespace quodex::fuzz {

inline constexpr size_t kControlSize = 16;
inline constexpr size_t kDataFiles = 2;

struct StoreInput {
  testing::FaultPlan faults;
  // Whether trace lines are formatted, as when a debugger listens.
  bool traces = false;
  // A data file's length: its bytes are followed by zeros up to it.
  uint64_t data_sizes[kDataFiles] = {};
  std::vector<uint8_t> index;
  std::vector<uint8_t> data[kDataFiles];
};

// Control block, little-endian:
//   0      bits 0-6: fault repeat, 0 none, 1 once, 2 from then on (modulo 3);
//          bit 7: trace lines formatted
//   1      from 0xF8 on, a read cap of 1, 3, 7, 19, 33, 130, 1000 or 4096
//          bytes; below, none (a small cap makes a 1 MiB read cost up to a
//          million calls, so few inputs have one)
//   2..3   faulting operation
//   4      failing open + 1 (0: none)
//   5      end of file at (value - 1) * 64 (0: none)
//   6..7   index length
//   8..9   length of the first data file's bytes
//   10..15 per data file, a 24-bit trailer position: the file is that
//          position (at most its byte count) plus 1 MiB long; with the top
//          bit set, the position itself is the length (no trailer region)
//
// A data file's fragment count is cut to the records its bytes hold, plus
// one: a table that runs on into the zeros is still reached, but a count of
// 65,535 over a zero-filled trailer region would spend each run on tens of
// thousands of empty records (the unit tests cover that case). For the same
// reason a fragment's key-frame range ends at most two entries into the
// zeros.
StoreInput DecodeStoreInput(std::span<const uint8_t> input);
std::vector<uint8_t> EncodeStoreInput(const StoreInput& store);

}  // namespace quodex::fuzz
