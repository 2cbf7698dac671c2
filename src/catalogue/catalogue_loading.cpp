// The catalogue's loading: the index file, every data file's trailer and
// fragment table and each fragment's key-frame index, from bytes read through
// platform::File into Fragments.
#include "catalogue/record_info.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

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

// Large enough that a load of thousands of data files costs few writes,
// small enough to stay in the processor's cache.
constexpr size_t kLogBlockSize = 64 * 1024;

}  // namespace

CatalogueLog::CatalogueLog(std::unique_ptr<platform::LogFile> file) : file_(std::move(file)) {
  if (file_ != nullptr) {
    block_ = std::make_unique<char[]>(kLogBlockSize);
  }
}

CatalogueLog::~CatalogueLog() {
  Flush();
}

void CatalogueLog::Write(const char* text, size_t size) {
  if (file_ == nullptr) {
    return;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  if (size > kLogBlockSize - used_) {
    WriteOutLocked();
    if (size > kLogBlockSize) {
      file_->WriteBlock(text, size);
      return;
    }
  }
  std::memcpy(block_.get() + used_, text, size);
  used_ += size;
}

void CatalogueLog::Flush() {
  if (file_ == nullptr) {
    return;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  WriteOutLocked();
}

void CatalogueLog::WriteOutLocked() {
  if (used_ > 0) {
    file_->WriteBlock(block_.get(), used_);
    used_ = 0;
  }
}

CQMRecordInfo::CQMRecordInfo() : log_(platform::OpenDiagnosticLog()) {
  Log(kLogSeparator, sizeof kLogSeparator - 1);
  log_.Flush();
}

CQMRecordInfo::~CQMRecordInfo() = default;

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
    Log(kLogSeparator, sizeof kLogSeparator - 1);
    OrderAndGroup();
    log_.Flush();
  } catch (...) {
    log_.Flush();
    // Nothing half loaded stays behind: a later load starts afresh.
    fragments_.clear();
    key_frame_blocks_.clear();
    file_starts_.clear();
    days_.clear();
    day_index_.clear();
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
    Log(line.c_str(), line.size());
    log_.Flush();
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
  file_starts_.push_back(fragments_.size());
  // Every used fragment's key frames in one block: as many entries as the
  // file holds in each range, fewer only where a read comes up short.
  const size_t room = KeyFrameRoom(file_size, table);
  KeyFrameEntry* next_key_frame = nullptr;
  if (room > 0) {
    key_frame_blocks_.push_back(std::make_unique_for_overwrite<KeyFrameEntry[]>(room));
    next_key_frame = key_frame_blocks_.back().get();
  }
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
    Log(line.c_str(), line.size());
    if (!record.HasAscendingTimes()) {
      continue;
    }
    auto fragment = std::make_unique<Fragment>();
    fragment->chan = chan;
    fragment->file_no = file_no;
    fragment->record = record;
    fragment->read_offset = static_cast<int32_t>(record.data_start);
    fragment->remaining = static_cast<int32_t>(record.data_end - record.data_start);
    if (next_key_frame != nullptr) {
      ReadKeyFrames(file, file_size, next_key_frame, fragment.get());
      next_key_frame += fragment->key_frames.size();
    }
    fragments_.push_back(std::move(fragment));
  }
}

// The ranges are checked against the file before anything is allocated, so a
// damaged record cannot ask for more than the file holds.
size_t CQMRecordInfo::KeyFrameRoom(uint64_t file_size, std::span<const uint8_t> table) const {
  uint64_t room = 0;
  for (size_t j = 0; j < table.size() / kFragmentRecordSize; ++j) {
    FragmentRecord record = *DecodeFragmentRecord(RecordAt(table, kFragmentRecordSize, j));
    record.start_time = ReduceStoreSeconds(record.start_time);
    record.end_time = ReduceStoreSeconds(record.end_time);
    if (record.HasAscendingTimes()) {
      room += AvailableBytes(file_size, record.index_start, KeyFrameIndexBytes(record)) /
              kKeyFrameEntrySize;
    }
  }
  // Past what memory can address, the load fails as on any exhaustion.
  if (room > std::numeric_limits<size_t>::max() / sizeof(KeyFrameEntry)) {
    throw std::bad_alloc();
  }
  return static_cast<size_t>(room);
}

void CQMRecordInfo::ReadKeyFrames(platform::File& file, uint64_t file_size, KeyFrameEntry* into,
                                  Fragment* fragment) {
  const FragmentRecord& record = fragment->record;
  const size_t wanted = AvailableBytes(file_size, record.index_start, KeyFrameIndexBytes(record));
  // One buffer for every fragment's index saves an allocation per fragment.
  key_frame_bytes_.resize(std::max(key_frame_bytes_.size(), wanted));
  const size_t got = wanted == 0 || !file.Seek(record.index_start)
                         ? 0
                         : platform::ReadFully(file, key_frame_bytes_.data(), wanted);
  const std::span<const uint8_t> entries(key_frame_bytes_.data(), got);
  const size_t count = entries.size() / kKeyFrameEntrySize;
  // Read once: the bias cannot change while a catalogue loads.
  const uint32_t bias = static_cast<uint32_t>(StoreClockBias());
  // Stored newest first; kept earliest first.
  for (size_t n = 0; n < count; ++n) {
    KeyFrameEntry entry =
        *DecodeKeyFrameEntry(entries.subspan((count - 1 - n) * kKeyFrameEntrySize));
    entry.seconds -= bias;  // as ReduceStoreSeconds: 32-bit wrap-around
    into[n] = entry;
  }
  fragment->key_frames = {into, count};
}

}  // namespace quodex
