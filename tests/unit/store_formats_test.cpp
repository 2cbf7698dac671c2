/*
 * Checks the decoders of the store's fixed-size binary records and the helpers around them. The
 * offset test decodes bytes that each tell their own position, so one expected value fixes a
 * field's offset, width and byte order together. The later tests fill records directly and try the
 * boundaries of their time and range rules.
 */
#include <gtest/gtest.h>

#include <vector>

#include "format/store_formats.h"

namespace quodex {
namespace {

// Byte i holds i + 1, so a little-endian field at offset n has n + 1 as its lowest byte: offset 4
// holds 05 06 07 08 and reads 0x08070605.
std::vector<uint8_t> Counting(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i + 1);
  }
  return bytes;
}

TEST(StoreFormats, RecordsDecodeLittleEndianAtTheirOffsets) {
  const std::vector<uint8_t> bytes = Counting(kFragmentRecordSize);
  const auto index = DecodeIndexRecord(std::span(bytes).first(kIndexRecordSize));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->chan, 2);
  EXPECT_EQ(index->file_no, 0x08070605);
  EXPECT_EQ(index->start_time, 0x100f0e0du);
  EXPECT_EQ(index->end_time, 0x14131211u);

  const auto header = DecodeTrailerHeader(std::span(bytes).first(kTrailerHeaderSize));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->fragment_count, 0x0403);

  const auto fragment = DecodeFragmentRecord(bytes);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->start_time, 0x04030201u);
  EXPECT_EQ(fragment->end_time, 0x08070605u);
  EXPECT_EQ(fragment->data_start, 0x0c0b0a09u);
  EXPECT_EQ(fragment->data_end, 0x100f0e0du);
  // The end is stored before the start: 0x11 is the byte at offset 16, 0x15 the one at 20.
  EXPECT_EQ(fragment->index_end, 0x14131211u);
  EXPECT_EQ(fragment->index_start, 0x18171615u);

  const auto entry = DecodeKeyFrameEntry(std::span(bytes).first(kKeyFrameEntrySize));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->offset, 0x04030201u);
  EXPECT_EQ(entry->seconds, 0x0c0b0a09u);
  EXPECT_EQ(entry->milliseconds, 0x100f0e0du);
}

TEST(StoreFormats, ShortBytesDecodeToNothing) {
  const std::vector<uint8_t> bytes(kFragmentRecordSize - 1, 0xff);
  EXPECT_FALSE(DecodeIndexRecord(std::span(bytes).first(kIndexRecordSize - 1)));
  EXPECT_FALSE(DecodeTrailerHeader(std::span(bytes).first(kTrailerHeaderSize - 1)));
  EXPECT_FALSE(DecodeFragmentRecord(bytes));
  EXPECT_FALSE(DecodeKeyFrameEntry(std::span(bytes).first(kKeyFrameEntrySize - 1)));
  // The 45 bytes end inside the third record, so position 2 gives an empty span, not a cut one.
  EXPECT_TRUE(RecordAt(std::span(bytes).first(45), kIndexRecordSize, 2).empty());
  EXPECT_EQ(RecordAt(std::span(bytes).first(45), kIndexRecordSize, 1).size(), kIndexRecordSize);
}

TEST(StoreFormats, UseTests) {
  EXPECT_FALSE((IndexRecord{0, 1, 0, 5}).IsUsed());
  EXPECT_FALSE((IndexRecord{0, 1, 5, 0}).IsUsed());
  EXPECT_TRUE((IndexRecord{0, 1, 9, 5}).IsUsed());  // order is not tested
  // Equal times fail too: the end must be strictly later.
  EXPECT_FALSE((FragmentRecord{5, 5}).HasAscendingTimes());
  EXPECT_FALSE((FragmentRecord{6, 5}).HasAscendingTimes());
  EXPECT_TRUE((FragmentRecord{5, 6}).HasAscendingTimes());
}

TEST(StoreFormats, NamesAndRanges) {
  EXPECT_EQ(DataFileName(5), "STV00005.DAT");
  EXPECT_EQ(DataFileName(100000), "STV100000.DAT");
  FragmentRecord record;
  record.index_start = 100;
  record.index_end = 150;
  EXPECT_EQ(KeyFrameIndexBytes(record) / kKeyFrameEntrySize, 2u);
  // A range ending before it starts counts as empty; a plain 32-bit 99 - 100 would wrap to
  // 4294967295.
  record.index_end = 99;
  EXPECT_EQ(KeyFrameIndexBytes(record), 0u);
  // Seconds widened before scaling; the millisecond product wraps in 32 bits.
  EXPECT_EQ(KeyFrameTimeUs({0, 4000000000u, 250}), INT64_C(4000000000250000));
  // 4294968 * 1000 is 4294968000; less 2^32 (4294967296) that leaves 704.
  EXPECT_EQ(KeyFrameTimeUs({0, 0, 4294968u}), INT64_C(704));
}

}  // namespace
}  // namespace quodex
