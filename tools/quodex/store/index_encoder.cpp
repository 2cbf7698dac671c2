#include "store/index_encoder.h"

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

}  // namespace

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
