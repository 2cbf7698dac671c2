/*
 * Turns raw bytes of the store's fixed-layout records into structs and builds data file names.
 * Each decoder first checks that the span holds a whole record, then picks single fields at fixed
 * offsets through the two read helpers and skips the other bytes. The helpers do no bounds check
 * of their own, so that size check has to come first. A short span gives nullopt, and no state is
 * kept between calls.
 */
#include "format/store_formats.h"

#include <cstdio>

namespace quodex {

namespace {

// Index record fields.
constexpr size_t kIndexChanOffset = 1;
constexpr size_t kIndexFileNoOffset = 4;
constexpr size_t kIndexStartTimeOffset = 12;
constexpr size_t kIndexEndTimeOffset = 16;

constexpr size_t kTrailerFragmentCountOffset = 2;

// Fragment record fields; the end of the key-frame index comes before its start.
constexpr size_t kFragmentStartTimeOffset = 0;
constexpr size_t kFragmentEndTimeOffset = 4;
constexpr size_t kFragmentDataStartOffset = 8;
constexpr size_t kFragmentDataEndOffset = 12;
constexpr size_t kFragmentIndexEndOffset = 16;
constexpr size_t kFragmentIndexStartOffset = 20;

// The caller has already checked the size, as span indexing does not. The index record's last
// field fills bytes 16 to 19 of its 20.
uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
  return LoadLe16(&bytes[at]);
}

uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at) {
  return LoadLe32(&bytes[at]);
}

}  // namespace

std::optional<IndexRecord> DecodeIndexRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kIndexRecordSize) {
    return std::nullopt;
  }
  IndexRecord record;
  record.chan = bytes[kIndexChanOffset];
  record.file_no = static_cast<int32_t>(ReadU32(bytes, kIndexFileNoOffset));
  record.start_time = ReadU32(bytes, kIndexStartTimeOffset);
  record.end_time = ReadU32(bytes, kIndexEndTimeOffset);
  return record;
}

std::optional<TrailerHeader> DecodeTrailerHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kTrailerHeaderSize) {
    return std::nullopt;
  }
  TrailerHeader header;
  header.fragment_count = ReadU16(bytes, kTrailerFragmentCountOffset);
  return header;
}

std::optional<FragmentRecord> DecodeFragmentRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFragmentRecordSize) {
    return std::nullopt;
  }
  FragmentRecord record;
  record.start_time = ReadU32(bytes, kFragmentStartTimeOffset);
  record.end_time = ReadU32(bytes, kFragmentEndTimeOffset);
  record.data_start = ReadU32(bytes, kFragmentDataStartOffset);
  record.data_end = ReadU32(bytes, kFragmentDataEndOffset);
  record.index_end = ReadU32(bytes, kFragmentIndexEndOffset);
  record.index_start = ReadU32(bytes, kFragmentIndexStartOffset);
  return record;
}

// File number 7 gives "STV00007.DAT". Numbers above 99999 only widen the name, and the longest
// int32_t still fits in 32 bytes.
std::string DataFileName(int32_t file_no) {
  char name[32];
  std::snprintf(name, sizeof name, "STV%05d.DAT", file_no);
  return name;
}

}  // namespace quodex
