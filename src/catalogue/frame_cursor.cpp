// The catalogue's frame cursor: SeekTime, ReadNextFrame and the fragment
// walk behind them, FreeFrame, Clear and the totals. No export reaches it;
// hosts reach it through the internal interface only.
#include "catalogue/record_info.h"

#include <array>
#include <cstring>
#include <new>

#include "core/result_codes.h"
#include "core/store_clock.h"
#include "core/trace.h"
#include "platform/file.h"

namespace quodex {

int32_t CQMRecordInfo::Clear() {
  days_.clear();
  day_index_.clear();
  fragments_.clear();
  key_frame_blocks_.clear();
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
