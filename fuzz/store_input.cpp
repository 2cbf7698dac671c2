/*
 * Translates between the flat bytes a fuzzer mutates and a store with its file faults. An input is
 * a control block of kControlSize bytes, then the index, the first data file and the second.
 * Decoding accepts any bytes: lengths are clamped to what is there, and trailer fields that claim
 * far more than is stored are lowered. Encoding writes the same layout but rounds some fault
 * settings to what the control block can express. The control offsets are spelled out in both
 * directions, so a change to one needs the same change to the other.
 */
#include "store_input.h"

#include <algorithm>
#include <iterator>

#include "format/store_formats.h"

namespace quodex::fuzz {

namespace {

constexpr uint64_t kTrailerRegion = kTrailerRegionSize;
// The top bit of the three-byte size field; the 23 bits below it hold the size itself.
constexpr uint32_t kNoTrailer = 0x800000;
// Control bytes 0xF8 to 0xFF pick one of the eight caps and all lower values mean no cap, so the
// table must keep exactly eight entries.
constexpr uint8_t kFirstReadCap = 0xF8;
constexpr size_t kReadCaps[] = {1, 3, 7, 19, 33, 130, 1000, 4096};

// Does no bounds check: the caller must ensure that at + width lies within bytes, with width at
// most 4.
uint32_t Le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint32_t{bytes[at + i]} << (8 * i);
  }
  return value;
}

void PutLe(std::vector<uint8_t>& bytes, size_t at, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Takes up to count bytes from the front of rest.
std::vector<uint8_t> Take(std::span<const uint8_t>& rest, size_t count) {
  const size_t taken = std::min(count, rest.size());
  std::vector<uint8_t> bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(taken));
  rest = rest.subspan(taken);
  return bytes;
}

// Without the flag the number is where the trailer region starts, and the region is added on top:
// 100 with 120 bytes stored gives 100 + kTrailerRegion, so the last 20 stored bytes fall in the
// trailer.
uint64_t DataSize(uint32_t trailer, size_t stored) {
  if ((trailer & kNoTrailer) != 0) {
    return std::min<uint64_t>(trailer & (kNoTrailer - 1), stored);
  }
  return std::min<uint64_t>(trailer, stored) + kTrailerRegion;
}

void LimitTrailer(std::vector<uint8_t>& data, uint64_t size) {
  // Nothing to limit when the file has no trailer region or its header isn't wholly among the
  // stored bytes.
  if (size < kTrailerRegion || size - kTrailerRegion + kTrailerHeaderSize > data.size()) {
    return;
  }
  const size_t header_at = static_cast<size_t>(size - kTrailerRegion);
  const uint32_t held =
      static_cast<uint32_t>((data.size() - header_at - kTrailerHeaderSize) / kFragmentRecordSize);
  const uint32_t count = Le(data, header_at + 2, 2);
  // One record more than is stored may still be claimed, so a table that runs past the stored
  // bytes remains possible.
  PutLe(data, header_at + 2, std::min(count, held + 1), 2);
  for (uint32_t i = 0; i < held; ++i) {
    const size_t record = header_at + kTrailerHeaderSize + i * kFragmentRecordSize;
    const uint64_t index_start = Le(data, record + 20, 4);
    // The end may pass the later of the index start and the stored bytes by two entries at most. A
    // limit that doesn't fit in 32 bits is not applied, as the cast would cut it.
    const uint64_t limit = std::max<uint64_t>(index_start, data.size()) + 2 * kKeyFrameEntrySize;
    if (Le(data, record + 16, 4) > limit && limit <= UINT32_MAX) {
      PutLe(data, record + 16, static_cast<uint32_t>(limit), 4);
    }
  }
}

std::vector<uint8_t> Control(const StoreInput& store) {
  std::vector<uint8_t> bytes(kControlSize, 0);
  const auto& faults = store.faults;
  bytes[0] = static_cast<uint8_t>(static_cast<int>(faults.repeat) | (store.traces ? 0x80 : 0));
  for (size_t i = 0; i < std::size(kReadCaps); ++i) {
    // Takes the first cap that is no smaller than the one asked for: 20 becomes 33. Above 4096
    // none matches, and the byte stays 0, meaning no cap.
    if (faults.read_cap != 0 && kReadCaps[i] >= faults.read_cap) {
      bytes[1] = static_cast<uint8_t>(kFirstReadCap + i);
      break;
    }
  }
  PutLe(bytes, 2, static_cast<uint32_t>(faults.operation), 2);
  // Stored plus one, so that 0 can mean absent. The end of file is also in units of 64: 256 is
  // stored as 5 and read back as 256, but 100 is stored as 2 and read back as 64.
  bytes[4] = faults.failing_open ? static_cast<uint8_t>(*faults.failing_open + 1) : 0;
  bytes[5] = faults.end_of_file ? static_cast<uint8_t>(*faults.end_of_file / 64 + 1) : 0;
  PutLe(bytes, 6, static_cast<uint32_t>(store.index.size()), 2);
  PutLe(bytes, 8, static_cast<uint32_t>(store.data[0].size()), 2);
  for (size_t i = 0; i < kDataFiles; ++i) {
    const uint64_t size = store.data_sizes[i];
    const uint32_t trailer = size >= kTrailerRegion ? static_cast<uint32_t>(size - kTrailerRegion)
                                                    : static_cast<uint32_t>(size) | kNoTrailer;
    PutLe(bytes, 10 + 3 * i, trailer, 3);
  }
  return bytes;
}

}  // namespace

StoreInput DecodeStoreInput(std::span<const uint8_t> input) {
  StoreInput store;
  // Too short for a control block: the result is a default store, with no error reported.
  if (input.size() < kControlSize) {
    return store;
  }
  const std::span<const uint8_t> control = input.first(kControlSize);
  std::span<const uint8_t> rest = input.subspan(kControlSize);
  using Repeat = testing::FaultPlan::Repeat;
  static constexpr Repeat kRepeats[] = {Repeat::kNone, Repeat::kOnce, Repeat::kFromThenOn};
  store.faults.repeat = kRepeats[(control[0] & 0x7F) % 3];
  store.traces = (control[0] & 0x80) != 0;
  store.faults.read_cap = control[1] >= kFirstReadCap ? kReadCaps[control[1] - kFirstReadCap] : 0;
  store.faults.operation = Le(control, 2, 2);
  if (control[4] != 0) {
    store.faults.failing_open = control[4] - 1u;
  }
  if (control[5] != 0) {
    store.faults.end_of_file = (control[5] - 1u) * 64u;
  }
  // Each Take moves rest forward, so the order is part of the format. The second data file has no
  // length of its own and gets whatever is left.
  store.index = Take(rest, Le(control, 6, 2));
  store.data[0] = Take(rest, Le(control, 8, 2));
  store.data[1] = Take(rest, rest.size());
  for (size_t i = 0; i < kDataFiles; ++i) {
    store.data_sizes[i] = DataSize(Le(control, 10 + 3 * i, 3), store.data[i].size());
    // Runs after the size is set, since the size tells where the trailer header lies.
    LimitTrailer(store.data[i], store.data_sizes[i]);
  }
  return store;
}

std::vector<uint8_t> EncodeStoreInput(const StoreInput& store) {
  std::vector<uint8_t> bytes = Control(store);
  bytes.reserve(bytes.size() + store.index.size() + store.data[0].size() + store.data[1].size());
  // The second data file must stay last, because only its end is implied by the end of the input.
  for (const std::vector<uint8_t>* part : {&store.index, &store.data[0], &store.data[1]}) {
    std::copy(part->begin(), part->end(), std::back_inserter(bytes));
  }
  return bytes;
}

}  // namespace quodex::fuzz
