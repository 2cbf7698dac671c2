/*
 * Builds a picture of the store from its index: each used record leads to a data file, whose
 * fragment table is read from the trailer region at its end. Damage such as a missing file or a
 * short table is kept as flags and counts for the caller to judge. FileOfFragment then searches
 * the finished layout without reading the files again.
 */
#include "check/store_layout.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/store_clock_bias.h"

namespace quodex::cli {

namespace {

std::vector<IndexRecord> UsedIndexRecords(const std::vector<uint8_t>& bytes) {
  std::vector<IndexRecord> used;
  for (size_t i = 0;; ++i) {
    const auto record = DecodeIndexRecord(RecordAt(bytes, kIndexRecordSize, i));
    if (!record) {
      return used;
    }
    if (record->IsUsed()) {
      used.push_back(*record);
    }
  }
}

void ReadTrailer(DataFileLayout& file) {
  // Also guards the subtraction below, which is unsigned and would wrap for a shorter file. The
  // region is the last 1 MiB, so a 256 MiB file is read from offset 267386880.
  file.has_trailer = file.size >= kTrailerRegionSize;
  if (!file.has_trailer) {
    return;
  }
  const uint64_t region = file.size - kTrailerRegionSize;
  const auto bytes = ReadBytes(file.path, region, kTrailerRegionSize);
  const auto header = DecodeTrailerHeader(bytes);
  file.declared_fragments = header ? header->fragment_count : 0;
  const std::span<const uint8_t> table = std::span(bytes).subspan(kTrailerHeaderSize);
  for (size_t i = 0; i < file.declared_fragments; ++i) {
    const auto record = DecodeFragmentRecord(RecordAt(table, kFragmentRecordSize, i));
    // Stops at the first record that does not decode, leaving fewer fragments than declared; the
    // check compares the two.
    if (!record) {
      break;
    }
    file.fragments.push_back(*record);
  }
}

}  // namespace

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A short read fails the stream, and gcount then tells how many bytes came: asking for 100 with
  // 60 left returns 60.
  bytes.resize(in ? size : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

StoreLayout ReadStoreLayout(const std::string& root) {
  namespace fs = std::filesystem;
  StoreLayout layout;
  const std::string index_path = (fs::path(root) / kIndexFileName).string();
  std::error_code error;
  layout.index_size = fs::file_size(index_path, error);
  layout.index_readable = !error && std::ifstream(index_path, std::ios::binary).good();
  if (!layout.index_readable) {
    return layout;
  }
  for (const IndexRecord& record : UsedIndexRecords(ReadBytes(index_path, 0, layout.index_size))) {
    DataFileLayout file;
    file.index = record;
    file.path = (fs::path(root) / DataFileName(record.file_no)).string();
    file.size = fs::file_size(file.path, error);
    file.exists = !error && fs::is_regular_file(file.path);
    // On failure file_size returns the largest value of its type, which must not pass for a size.
    file.size = file.exists ? file.size : 0;
    if (file.exists) {
      ReadTrailer(file);
    }
    layout.files.push_back(std::move(file));
  }
  return layout;
}

const DataFileLayout* FileOfFragment(const StoreLayout& layout, int channel, int64_t start_second) {
  std::tm midnight{};
  midnight.tm_year = kStoreClockReferenceYear - 1900;
  midnight.tm_mday = 1;
  midnight.tm_isdst = 0;
  // The same midnight is read once as local time and once as UTC; the bias is derived from the
  // two.
  const int64_t as_local = static_cast<int64_t>(std::mktime(&midnight));
  const int64_t as_utc = static_cast<int64_t>(timegm(&midnight));
  const auto bias = static_cast<uint32_t>(StoreClockBiasOf(as_utc, as_local));
  for (const DataFileLayout& file : layout.files) {
    if (file.index.channel != channel) {
      continue;
    }
    for (const FragmentRecord& record : file.fragments) {
      // Table times carry the bias, so it is taken off before comparing. The first match wins, and
      // the pointer returned is valid only while the layout is.
      if (static_cast<int64_t>(record.start_time - bias) == start_second) {
        return &file;
      }
    }
  }
  return nullptr;
}

}  // namespace quodex::cli
