// The catalogue's loading: the index file, every data file's trailer and
// fragment table and each fragment's key-frame index, from bytes read through
// platform::File into Fragments.
#include "catalogue/record_info.h"

#include <algorithm>
#include <limits>

#include "core/line_builder.h"
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "platform/file.h"

namespace quodex {

namespace {

constexpr char kLogSeparator[] = "################################################\r\n";

// Reads count bytes from offset, or as many as the file holds.
// Reads into bytes, whose storage is kept for the next read; the bytes read.
std::span<const uint8_t> ReadInto(platform::File& file, uint64_t offset, size_t count,
                                  std::vector<uint8_t>& bytes) {
  if (count == 0 || !file.Seek(offset)) {
    return {};
  }
  bytes.resize(std::max(bytes.size(), count));
  return {bytes.data(), platform::ReadFully(file, bytes.data(), count)};
}

std::vector<uint8_t> ReadAt(platform::File& file, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes;
  bytes.resize(ReadInto(file, offset, count, bytes).size());
  return bytes;
}

// What a file of file_size bytes holds from offset on, at most wanted bytes.
size_t AvailableBytes(uint64_t file_size, uint64_t offset, uint64_t wanted) {
  if (offset >= file_size) {
    return 0;
  }
  const uint64_t available = std::min(file_size - offset, wanted);
  return static_cast<size_t>(std::min<uint64_t>(available, std::numeric_limits<size_t>::max()));
}

}  // namespace

CQMRecordInfo::CQMRecordInfo() : log_file_(platform::OpenDiagnosticLog()) {
  Log(kLogSeparator);
}

CQMRecordInfo::~CQMRecordInfo() = default;

void CQMRecordInfo::Log(const char* text) {
  if (log_file_ != nullptr) {
    log_file_->Write(text);
  }
}

int32_t CQMRecordInfo::LoadFolder(const char* root_folder) {
  // Any length: the paths are built in strings, not in a fixed buffer.
  const std::string index_path = platform::JoinPath(root_folder, kIndexFileName);
  root_folder_ = root_folder;
  if (loaded_) {
    return kSuccess;
  }
  int error = 0;
  auto index_file = platform::StoreFileSystem().OpenForReading(
      index_path, platform::FileAccess::kRawDescriptor, &error);
  uint64_t size = 0;
  if (index_file == nullptr || !index_file->Size(&size)) {
    return kEFail;
  }
  const uint64_t whole_records = size - size % kIndexRecordSize;
  std::vector<uint8_t> index = ReadAt(*index_file, 0, AvailableBytes(size, 0, whole_records));
  index_file.reset();
  try {
    LoadIndexRecords(index);
    Log(kLogSeparator);
    OrderAndGroup();
  } catch (...) {
    // Nothing half loaded stays behind: a later load starts afresh.
    fragments_.clear();
    days_.clear();
    day_index_.clear();
    pending_.clear();
    throw;
  }
  list_position_ = 0;
  if (!fragments_.empty()) {
    current_fragment_ = fragments_.front().get();
    current_fragment_->SetReadOffset(static_cast<int32_t>(current_fragment_->record.data_start));
    consumed_ = 0;
  }
  loaded_ = true;
  return kSuccess;
}

void CQMRecordInfo::LoadIndexRecords(const std::vector<uint8_t>& index) {
  const std::span<const uint8_t> table(index);
  for (size_t i = 0; i < table.size() / kIndexRecordSize; ++i) {
    const IndexRecord record = *DecodeIndexRecord(RecordAt(table, kIndexRecordSize, i));
    // "[file=%d] file_no=%d, chan=%d; start_time=%d -- end_time=%d;\r\n"
    LineBuilder line;
    line.Text("[file=").Signed(static_cast<int32_t>(i)).Text("] file_no=").Signed(record.file_no);
    line.Text(", chan=").Signed(record.chan).Text("; start_time=");
    line.Signed(static_cast<int32_t>(ReduceStoreSeconds(record.start_time))).Text(" -- end_time=");
    line.Signed(static_cast<int32_t>(ReduceStoreSeconds(record.end_time))).Text(";\r\n");
    line.Send();
    if (!record.IsUsed()) {
      continue;
    }
    const std::string data_path = platform::JoinPath(root_folder_, DataFileName(record.file_no));
    Log(line.c_str());
    LoadDataFile(data_path, record.file_no, record.chan);
  }
}

void CQMRecordInfo::LoadDataFile(const std::string& path, int32_t file_no, int32_t chan) {
  int error = 0;
  auto file = platform::StoreFileSystem().OpenForReading(path, platform::FileAccess::kRawDescriptor,
                                                         &error);
  uint64_t size = 0;
  // A file shorter than the trailer region has no trailer to read.
  if (file == nullptr || !file->Size(&size) || size < kTrailerRegionSize) {
    return;
  }
  const uint64_t header_at = size - kTrailerRegionSize;
  const std::vector<uint8_t> header_bytes = ReadAt(*file, header_at, kTrailerHeaderSize);
  const auto header = DecodeTrailerHeader(header_bytes);
  if (!header) {
    return;
  }
  const uint64_t table_at = header_at + kTrailerHeaderSize;
  const uint64_t table_size = uint64_t{header->fragment_count} * kFragmentRecordSize;
  // One buffer for every data file: an index naming the same file many
  // times costs no allocation per record.
  const std::span<const uint8_t> table =
      ReadInto(*file, table_at, AvailableBytes(size, table_at, table_size), table_bytes_);
  LoadFragments(*file, size, table, file_no, chan);
}

void CQMRecordInfo::LoadFragments(platform::File& file, uint64_t file_size,
                                  std::span<const uint8_t> table, int32_t file_no, int32_t chan) {
  for (size_t j = 0; j < table.size() / kFragmentRecordSize; ++j) {
    FragmentRecord record = *DecodeFragmentRecord(RecordAt(table, kFragmentRecordSize, j));
    record.start_time = ReduceStoreSeconds(record.start_time);
    record.end_time = ReduceStoreSeconds(record.end_time);
    // "      [frag %d]    %d -- %d;\r\n"
    LineBuilder line;
    line.Text("      [frag ").Signed(static_cast<int32_t>(j)).Text("]    ");
    line.Signed(static_cast<int32_t>(record.start_time)).Text(" -- ");
    line.Signed(static_cast<int32_t>(record.end_time)).Text(";\r\n");
    line.Send();
    Log(line.c_str());
    if (!record.HasAscendingTimes()) {
      continue;
    }
    auto fragment = std::make_unique<Fragment>();
    fragment->chan = chan;
    fragment->file_no = file_no;
    fragment->record = record;
    fragment->read_offset = static_cast<int32_t>(record.data_start);
    fragment->remaining = static_cast<int32_t>(record.data_end - record.data_start);
    ReadKeyFrames(file, file_size, fragment.get());
    PushPending(std::move(fragment));
  }
}

// The range is checked against the file before anything is allocated, so a
// damaged record cannot ask for more than the file holds.
void CQMRecordInfo::ReadKeyFrames(platform::File& file, uint64_t file_size, Fragment* fragment) {
  const FragmentRecord& record = fragment->record;
  const size_t wanted = AvailableBytes(file_size, record.index_start, KeyFrameIndexBytes(record));
  // One buffer for every fragment's index saves an allocation per fragment.
  key_frame_bytes_.resize(wanted);
  const size_t got = wanted == 0 || !file.Seek(record.index_start)
                         ? 0
                         : platform::ReadFully(file, key_frame_bytes_.data(), wanted);
  const std::span<const uint8_t> entries(key_frame_bytes_.data(), got);
  const size_t count = entries.size() / kKeyFrameEntrySize;
  fragment->key_frames.reserve(count);
  // Read once: the bias cannot change while a catalogue loads.
  const uint32_t bias = static_cast<uint32_t>(StoreClockBias());
  // Stored newest first; kept earliest first.
  for (size_t n = count; n-- > 0;) {
    KeyFrameEntry entry = *DecodeKeyFrameEntry(entries.subspan(n * kKeyFrameEntrySize));
    entry.seconds -= bias;  // as ReduceStoreSeconds: 32-bit wrap-around
    fragment->key_frames.push_back(entry);
  }
}

}  // namespace quodex
