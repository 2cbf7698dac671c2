#include "catalogue/record_info.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "core/line_builder.h"
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "core/trace.h"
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

// "[%d] %d-%02d-%02d %02d:%02d:%02d", what each of a fragment's date lines
// starts with.
void DateLine(uint32_t seconds, const SystemTimeRecord& time, LineBuilder* line) {
  line->Text("[").Signed(static_cast<int32_t>(seconds)).Text("] ").Signed(time.year).Text("-");
  line->TwoDigits(time.month).Text("-").TwoDigits(time.day).Text(" ").TwoDigits(time.hour);
  line->Text(":").TwoDigits(time.minute).Text(":").TwoDigits(time.second);
}

}  // namespace

int ReadDayDigits(const char* text, int* year, int* month, int* day) {
  const int read = std::sscanf(text, "%4d%2d%2d", year, month, day);
  return read < 0 ? 0 : read;
}

int64_t Fragment::FindKeyFrame(int64_t time_us, int64_t* seconds_out) const {
  Trace("[%d - %d] \r\n", static_cast<int32_t>(record.start_time),
        static_cast<int32_t>(record.end_time));
  if (key_frames.empty()) {
    return -1;
  }
  const KeyFrameEntry* previous = nullptr;  // none yet: offset 0, seconds 0
  for (const KeyFrameEntry& entry : key_frames) {
    const int64_t key_time = KeyFrameTimeUs(entry);
    Trace("[%" PRId64 " - %" PRId64 "] %d\r\n", time_us, key_time,
          static_cast<int32_t>(entry.offset));
    if (time_us > key_time) {
      previous = &entry;
      continue;
    }
    const KeyFrameEntry* found = time_us == key_time ? &entry : previous;
    if (seconds_out != nullptr) {
      *seconds_out = found != nullptr ? found->seconds : 0;
    }
    return found != nullptr ? found->offset : 0;
  }
  return -1;
}

int32_t Fragment::SetReadOffset(int32_t offset) {
  if (offset >= 0) {
    read_offset = offset;
    remaining = static_cast<int32_t>(record.data_end - static_cast<uint32_t>(offset));
  }
  return offset;
}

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

// The heap's sift order decides where fragments with equal start times end
// up; it follows the recorder's own heap, so it is written out by hand.
void CQMRecordInfo::PushPending(std::unique_ptr<Fragment> fragment) {
  const uint32_t key = fragment->record.start_time;
  const uint32_t end_time = fragment->record.end_time;
  size_t hole = pending_.size();
  pending_.emplace_back();
  while (hole > 0 && pending_[(hole - 1) / 2].key > key) {
    pending_[hole] = std::move(pending_[(hole - 1) / 2]);
    hole = (hole - 1) / 2;
  }
  pending_[hole] = {key, end_time, std::move(fragment)};
}

CQMRecordInfo::PendingSlot CQMRecordInfo::PopPending() {
  PendingSlot smallest = std::move(pending_.front());
  PendingSlot last = std::move(pending_.back());
  pending_.pop_back();
  if (pending_.empty()) {
    return smallest;
  }
  const size_t length = pending_.size();
  size_t hole = 0;
  while (2 * hole + 2 < length) {
    size_t child = 2 * hole + 2;
    if (pending_[child].key > pending_[child - 1].key) {
      --child;
    }
    pending_[hole] = std::move(pending_[child]);
    hole = child;
  }
  if (2 * hole + 2 == length) {
    pending_[hole] = std::move(pending_[length - 1]);
    hole = length - 1;
  }
  while (hole > 0 && pending_[(hole - 1) / 2].key > last.key) {
    pending_[hole] = std::move(pending_[(hole - 1) / 2]);
    hole = (hole - 1) / 2;
  }
  pending_[hole] = std::move(last);
  return smallest;
}

void CQMRecordInfo::OrderAndGroup() {
  fragments_.reserve(fragments_.size() + pending_.size());
  while (!pending_.empty()) {
    PendingSlot slot = PopPending();
    Fragment* fragment = slot.fragment.get();
    fragments_.push_back(std::move(slot.fragment));
    const SystemTimeRecord start = SecondsToSystemTime(slot.key);
    LineBuilder start_line;
    DateLine(slot.key, start, &start_line);
    start_line.Text("   ");
    start_line.Send();
    LineBuilder end_line;
    DateLine(slot.end_time, SecondsToSystemTime(slot.end_time), &end_line);
    end_line.Text("\r\n");
    end_line.Send();
    // One log write for both lines, as the log's flush rule has it; each
    // holds at most kTraceLineSize - 1 characters.
    char lines[2 * kTraceLineSize];
    std::memcpy(lines, start_line.c_str(), start_line.size());
    std::memcpy(lines + start_line.size(), end_line.c_str(), end_line.size() + 1);
    Log(lines);
    AddToDay(fragment, start);
  }
  // Used during loading only.
  std::vector<PendingSlot>().swap(pending_);
  std::vector<uint8_t>().swap(key_frame_bytes_);
  std::vector<uint8_t>().swap(table_bytes_);
}

// Fragments arrive in ascending start order, so each date gets one group.
void CQMRecordInfo::AddToDay(Fragment* fragment, const SystemTimeRecord& start) {
  if (days_.empty() || days_.back().year != start.year || days_.back().month != start.month ||
      days_.back().day != start.day) {
    days_.push_back(DayGroup{start.year, start.month, start.day, {}});
  }
  days_.back().fragments.push_back(fragment);
}

const Fragment* CQMRecordInfo::FindFragment(const char* day_text, int32_t channel,
                                            int32_t start_second) const {
  int year = 0;
  int month = 0;
  int day = 0;
  if (ReadDayDigits(day_text, &year, &month, &day) != 3) {
    return nullptr;
  }
  for (const DayGroup& group : days_) {
    if (group.year != year || group.month != month || group.day != day) {
      continue;
    }
    for (const Fragment* fragment : group.fragments) {
      if (fragment->chan == channel &&
          fragment->record.start_time == static_cast<uint32_t>(start_second)) {
        return fragment;
      }
    }
    return nullptr;
  }
  return nullptr;
}

// --- Frame cursor -------------------------------------------------------------

int32_t CQMRecordInfo::Clear() {
  days_.clear();
  fragments_.clear();
  current_fragment_ = nullptr;
  list_position_ = 0;
  return kSuccess;
}

int32_t CQMRecordInfo::GetTotalBytes() const {
  return static_cast<int32_t>(total_bytes_);
}

int32_t CQMRecordInfo::GetTotalSeconds() const {
  return static_cast<int32_t>(total_ms_) / 1000;
}

int32_t CQMRecordInfo::SeekTime(int32_t seek_time) {
  platform::CalendarTime local;
  if (!platform::LocalTime(seek_time, &local)) {
    return kFailure;
  }
  Trace("seek date time: %d-%02d-%02d %02d:%02d:%02d   \r\n", local.year + 1900, local.month + 1,
        local.day, local.hour, local.minute, local.second);
  const uint32_t seek = static_cast<uint32_t>(seek_time);
  size_t chosen = 0;
  for (; chosen < fragments_.size(); ++chosen) {
    const FragmentRecord& record = fragments_[chosen]->record;
    Trace("Fragment seek  [%d-%d] %d \r\n", static_cast<int32_t>(record.start_time),
          static_cast<int32_t>(record.end_time), seek_time);
    // The fragment that holds the time or, in a gap, the one after it.
    if (seek < record.start_time || seek < record.end_time) {
      break;
    }
  }
  if (chosen == fragments_.size()) {
    return kSuccess;
  }
  list_position_ = chosen;
  Fragment* fragment = fragments_[chosen].get();
  const FragmentRecord& record = fragment->record;
  int64_t key_offset = fragment->FindKeyFrame(int64_t{seek_time} * 1000000, nullptr);
  if (key_offset >= 0 && key_offset < int64_t{record.data_start}) {
    key_offset = record.data_start;
  }
  // A 32-bit offset as the recorder keeps it: from 2 GiB on it is negative
  // and, like -1, places nothing.
  const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(key_offset));
  const SystemTimeRecord start = SecondsToSystemTime(record.start_time);
  Trace("seek out time: %d-%02d-%02d %02d:%02d:%02d   \r\n", start.year, start.month, start.day,
        start.hour, start.minute, start.second);
  Trace("[sfragTime=%d; eFragTime=%d; seekTime=%d] sOffset=%d; seekOffset=%d\r\n",
        static_cast<int32_t>(record.start_time), static_cast<int32_t>(record.end_time), seek_time,
        static_cast<int32_t>(record.data_start), offset);
  fragment->SetReadOffset(offset);
  reopen_ = true;
  current_fragment_ = fragment;
  consumed_ = 0;
  return kSuccess;
}

int32_t CQMRecordInfo::ReadNextFrame(FrameRecord** out) {
  const FrameRecord* const held = *out;
  const int32_t result = ReadFromFragment(out);
  if (*out != held) {
    return result;
  }
  data_file_.reset();
  consumed_ = 0;
  current_fragment_ = NextFragment();
  if (current_fragment_ == nullptr) {
    return kSuccess;
  }
  current_fragment_->SetReadOffset(static_cast<int32_t>(current_fragment_->record.data_start));
  return ReadFromFragment(out);
}

void CQMRecordInfo::FreeFrame(FrameRecord* record) {
  if (record != nullptr) {
    delete[] record->payload;
    delete record;
  }
}

Fragment* CQMRecordInfo::NextFragment() {
  if (current_fragment_ == nullptr) {
    return nullptr;
  }
  if (list_position_ + 1 >= fragments_.size()) {
    list_position_ = fragments_.size();
    return nullptr;
  }
  ++list_position_;
  consumed_ = 0;
  return fragments_[list_position_].get();
}

// Ends with *out set when it hands out a video frame; every other end leaves
// the fragment for this call.
int32_t CQMRecordInfo::ReadFromFragment(FrameRecord** out) {
  if (reopen_) {
    data_file_.reset();
    consumed_ = 0;
    reopen_ = false;
  }
  if (current_fragment_ == nullptr || consumed_ >= current_fragment_->remaining) {
    return kSuccess;
  }
  if (data_file_ == nullptr) {
    const int32_t opened = OpenCursorFile();
    if (data_file_ == nullptr) {
      return opened;
    }
  }
  if (*out != nullptr) {
    return kSuccess;
  }
  for (;;) {
    std::array<uint8_t, kFrameHeaderSize> bytes;
    if (platform::ReadFully(*data_file_, bytes.data(), bytes.size()) != bytes.size()) {
      return kSuccess;
    }
    const FrameHeader header = DecodeFrameHeader(bytes);
    if (!PayloadSizeInRange(header)) {
      return kSuccess;
    }
    const uint32_t frame_size = static_cast<uint32_t>(header.payloadSize) + kFrameHeaderSize;
    consumed_ = static_cast<int32_t>(static_cast<uint32_t>(consumed_) + frame_size);
    file_position_ += frame_size;
    if (IsVideoFrame(header)) {
      HandOut(header, out);
      return kSuccess;
    }
    if (!SkipPayload(header) || consumed_ >= current_fragment_->remaining) {
      return kSuccess;
    }
  }
}

// Opens the current fragment's data file at its read offset. When it cannot
// be opened, the platform's error number (never 0); when it cannot take the
// offset, 0 and no file: either way the fragment ends for this call.
int32_t CQMRecordInfo::OpenCursorFile() {
  consumed_ = 0;
  const std::string path =
      platform::JoinPath(root_folder_, DataFileName(current_fragment_->file_no));
  int error = 0;
  data_file_ = platform::StoreFileSystem().OpenForReading(
      path, platform::FileAccess::kBufferedStream, &error);
  if (data_file_ == nullptr) {
    return error != 0 ? error : kFailure;
  }
  Trace("[open seek] sOffset=%d; seekOffset=%d\r\n",
        static_cast<int32_t>(current_fragment_->record.data_start), current_fragment_->read_offset);
  file_position_ = static_cast<uint32_t>(current_fragment_->read_offset);
  if (current_fragment_->read_offset < 0 || !data_file_->Seek(file_position_)) {
    data_file_.reset();  // a position it cannot take: the fragment ends here
  }
  return kSuccess;
}

// Passed-over payloads are skipped by moving the file position, unread.
bool CQMRecordInfo::SkipPayload(const FrameHeader& header) {
  return header.payloadSize == 0 || data_file_->Seek(file_position_);
}

void CQMRecordInfo::HandOut(const FrameHeader& header, FrameRecord** out) {
  header_copy_ = header;
  const size_t size = static_cast<size_t>(header.payloadSize);
  // Made on the first frame: a host that never reads frames this way needs
  // no megabyte for it.
  if (payload_buffer_ == nullptr) {
    payload_buffer_.reset(new (std::nothrow) uint8_t[kMaxPayloadSize]);
  }
  if (payload_buffer_ == nullptr ||
      platform::ReadFully(*data_file_, payload_buffer_.get(), size) != size) {
    return;
  }
  auto record = std::unique_ptr<FrameRecord>(new (std::nothrow) FrameRecord);
  uint8_t* payload = record != nullptr ? new (std::nothrow) uint8_t[size] : nullptr;
  if (payload == nullptr) {
    return;  // no memory: the frame is not handed out
  }
  std::memcpy(payload, payload_buffer_.get(), size);
  record->header = header_copy_;
  record->payload = payload;
  *out = record.release();
  total_bytes_ += static_cast<uint32_t>(header_copy_.payloadSize) + kFrameHeaderSize;
  // A frame without a rate adds no play time.
  total_ms_ += header_copy_.frameRate != 0 ? 1000u / header_copy_.frameRate : 0u;
}

}  // namespace quodex
