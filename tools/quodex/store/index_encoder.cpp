/*
 * Lays out an index file and a trailer region in memory and returns their bytes; no file is read
 * or written here. Both encoders fill a zeroed buffer with little-endian fields at fixed
 * positions, so a byte that no field covers stays zero. The trailer encoder adds up what it will
 * need and refuses before it allocates, and its later unchecked writes into the buffer rely on
 * that sum.
 */
#include "store/index_encoder.h"

#include <stdexcept>

#include "format/little_endian.h"
#include "format/store_formats.h"

namespace quodex::cli::inline store {

namespace {

// Index record fields; the bytes between them are left zero.
constexpr size_t kIndexRecordBytes = kIndexRecordSize;
constexpr size_t kChannelAt = 1;
constexpr size_t kFileNoAt = 4;
constexpr size_t kStartTimeAt = 12;
constexpr size_t kEndTimeAt = 16;

// TrailerHeader, FragmentRecord and KeyFrameEntry fields.
constexpr size_t kFragmentCountAt = 2;
constexpr size_t kRecordStartTimeAt = 0;
constexpr size_t kRecordEndTimeAt = 4;
constexpr size_t kDataStartAt = 8;
constexpr size_t kDataEndAt = 12;
constexpr size_t kIndexEndAt = 16;
constexpr size_t kIndexStartAt = 20;
constexpr size_t kEntryOffsetAt = 0;
constexpr size_t kEntrySecondsAt = 8;
constexpr size_t kEntryMillisecondsAt = 12;

void PutRecord(uint8_t* at, const FragmentRecord& record) {
  StoreLe32(at + kRecordStartTimeAt, record.start_time);
  StoreLe32(at + kRecordEndTimeAt, record.end_time);
  StoreLe32(at + kDataStartAt, record.data_start);
  StoreLe32(at + kDataEndAt, record.data_end);
  StoreLe32(at + kIndexEndAt, record.index_end);
  StoreLe32(at + kIndexStartAt, record.index_start);
}

// Throws rather than cutting off high bits, since a wrapped offset would point at other data. The
// largest offset accepted is 4294967295.
uint32_t Offset32(uint64_t offset) {
  if (offset > UINT32_MAX) {
    throw std::length_error("a rebuilt trailer would lie past the 4 GiB that offsets address");
  }
  return static_cast<uint32_t>(offset);
}

}  // namespace

std::vector<uint8_t> EncodeTrailer(const std::vector<FragmentRecord>& table,
                                   const std::vector<RecoveredFragment>& recovered,
                                   uint64_t region_at) {
  const size_t records = table.size() + recovered.size();
  size_t entries = 0;
  for (const RecoveredFragment& fragment : recovered) {
    entries += fragment.key_frames.size();
  }
  // The region holds the header, then all records, then all key-frame entries. The record count is
  // limited as well because its field has 16 bits.
  const uint64_t used =
      kTrailerHeaderSize + records * kFragmentRecordSize + entries * kKeyFrameEntrySize;
  if (records > UINT16_MAX || used > kTrailerRegionSize) {
    throw std::length_error("too many fragments and key frames for one trailer region");
  }
  // Called for its check alone: once the region's end fits in 32 bits, so does each offset inside
  // it. A region ending exactly at 4294967296 is refused.
  Offset32(region_at + kTrailerRegionSize);
  std::vector<uint8_t> bytes(kTrailerRegionSize, 0);
  StoreLe16(bytes.data() + kFragmentCountAt, static_cast<uint16_t>(records));
  size_t record_at = kTrailerHeaderSize;
  for (const FragmentRecord& record : table) {
    PutRecord(bytes.data() + record_at, record);
    record_at += kFragmentRecordSize;
  }
  // Entries start behind the last record of both kinds: one table record and two recovered ones
  // put them three records past the header.
  size_t entry_at = kTrailerHeaderSize + records * kFragmentRecordSize;
  for (const RecoveredFragment& fragment : recovered) {
    FragmentRecord record;
    record.start_time = fragment.start_time;
    record.end_time = fragment.end_time;
    record.data_start = Offset32(fragment.data_start);
    record.data_end = Offset32(fragment.data_end);
    record.index_start = Offset32(region_at + entry_at);
    // Reversed because the newest entry goes first, which relies on key_frames being in ascending
    // order. The record's index range is taken from entry_at before and after this loop, so a
    // fragment without key frames gets an empty range with equal ends.
    for (auto key = fragment.key_frames.rbegin(); key != fragment.key_frames.rend(); ++key) {
      uint8_t* at = bytes.data() + entry_at;
      StoreLe32(at + kEntryOffsetAt, Offset32(key->offset));
      StoreLe32(at + kEntrySecondsAt, key->seconds);
      StoreLe32(at + kEntryMillisecondsAt, key->milliseconds);
      entry_at += kKeyFrameEntrySize;
    }
    record.index_end = Offset32(region_at + entry_at);
    PutRecord(bytes.data() + record_at, record);
    record_at += kFragmentRecordSize;
  }
  return bytes;
}

// An entry's file name is not written; the record refers to the data file by file_no alone. No
// entries give an empty vector.
std::vector<uint8_t> EncodeIndex(const std::vector<IndexEntry>& entries) {
  std::vector<uint8_t> bytes(entries.size() * kIndexRecordBytes, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* record = &bytes[i * kIndexRecordBytes];
    record[kChannelAt] = entries[i].channel;
    StoreLe32(record + kFileNoAt, static_cast<uint32_t>(entries[i].file_no));
    StoreLe32(record + kStartTimeAt, entries[i].start_time);
    StoreLe32(record + kEndTimeAt, entries[i].end_time);
  }
  return bytes;
}

}  // namespace quodex::cli::inline store
