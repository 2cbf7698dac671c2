// The store's fixed-layout records: the index file, the trailer at the end of
// every data file with its fragment table, and the key-frame indexes. All are
// little-endian and packed; they are decoded field by field from bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "format/little_endian.h"

namespace quodex {

inline constexpr size_t kIndexRecordSize = 20;
inline constexpr size_t kTrailerHeaderSize = 20;
inline constexpr size_t kFragmentRecordSize = 36;
inline constexpr size_t kKeyFrameEntrySize = 24;
// The last MiB of every data file; the trailer header stands at its start.
inline constexpr uint64_t kTrailerRegionSize = 0x100000;

inline constexpr char kIndexFileName[] = "index";

struct IndexRecord {
  uint8_t chan = 0;
  int32_t file_no = 0;
  uint32_t start_time = 0;
  uint32_t end_time = 0;

  // Zero in either time marks a record the recorder does not use.
  bool IsUsed() const { return start_time != 0 && end_time != 0; }
};

struct TrailerHeader {
  uint16_t fragment_count = 0;
};

struct FragmentRecord {
  uint32_t start_time = 0;
  uint32_t end_time = 0;
  uint32_t data_start = 0;
  uint32_t data_end = 0;
  uint32_t index_end = 0;
  uint32_t index_start = 0;

  // Applied to the reduced times.
  bool HasAscendingTimes() const { return start_time < end_time; }
};

// Only the interpreted fields are kept, so each entry costs 12 bytes.
struct KeyFrameEntry {
  uint32_t offset = 0;
  uint32_t seconds = 0;
  uint32_t milliseconds = 0;
};

// Each decoder takes the bytes that were actually read and yields nothing when
// they do not hold a whole record.
std::optional<IndexRecord> DecodeIndexRecord(std::span<const uint8_t> bytes);
std::optional<TrailerHeader> DecodeTrailerHeader(std::span<const uint8_t> bytes);
std::optional<FragmentRecord> DecodeFragmentRecord(std::span<const uint8_t> bytes);

// Key-frame entry fields; inline because a store holds millions of entries.
inline constexpr size_t kKeyFrameOffsetOffset = 0;
inline constexpr size_t kKeyFrameSecondsOffset = 8;
inline constexpr size_t kKeyFrameMillisecondsOffset = 12;

inline std::optional<KeyFrameEntry> DecodeKeyFrameEntry(std::span<const uint8_t> bytes) {
  if (bytes.size() < kKeyFrameEntrySize) {
    return std::nullopt;
  }
  KeyFrameEntry entry;
  entry.offset = LoadLe32(&bytes[kKeyFrameOffsetOffset]);
  entry.seconds = LoadLe32(&bytes[kKeyFrameSecondsOffset]);
  entry.milliseconds = LoadLe32(&bytes[kKeyFrameMillisecondsOffset]);
  return entry;
}

// The i-th record of a packed table, or nothing when it is not wholly there.
inline std::span<const uint8_t> RecordAt(std::span<const uint8_t> table, size_t record_size,
                                         size_t i) {
  if (table.size() / record_size <= i) {
    return {};
  }
  return table.subspan(i * record_size, record_size);
}

// "STV%05d.DAT": the data file of a file number.
std::string DataFileName(int32_t file_no);

// Bytes of a fragment's key-frame index; 0 for an empty or inverted range.
inline uint32_t KeyFrameIndexBytes(const FragmentRecord& record) {
  return record.index_end > record.index_start ? record.index_end - record.index_start : 0;
}

// Reduced seconds and milliseconds as one microsecond count; the millisecond
// product is formed in 32 bits as the recorder's readers do.
inline int64_t KeyFrameTimeUs(const KeyFrameEntry& entry) {
  return static_cast<int64_t>(entry.seconds) * 1000000 +
         static_cast<int64_t>(static_cast<uint32_t>(entry.milliseconds * 1000u));
}

}  // namespace quodex
