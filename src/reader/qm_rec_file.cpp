#include "reader/qm_rec_file.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

#include "catalogue/file_search_zkr.h"
#include "catalogue/record_info.h"
#include "core/line_builder.h"
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "core/trace.h"
#include "format/store_formats.h"
#include "platform/platform.h"

namespace quodex {

namespace {

// The working buffer of a virtual file name holds 255 characters.
constexpr size_t kMaxNameLength = 255;

// The leading decimal number of a text, read as atoi reads it; numbers too
// large for 32 bits keep their low 32 bits.
int32_t LeadingNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
  }
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

struct VirtualName {
  std::string root_folder;
  std::string day_text;
  int32_t start_second = 0;
};

// root\day\start.dat, split at the last two backslashes.
bool SplitVirtualName(const char* name, VirtualName* parts) {
  const std::string text(name);
  if (text.size() > kMaxNameLength) {
    return false;
  }
  const size_t file_at = text.rfind('\\');
  if (file_at == std::string::npos) {
    return false;
  }
  parts->start_second = LeadingNumber(text.c_str() + file_at + 1);
  const std::string folders = text.substr(0, file_at);
  const size_t day_at = folders.rfind('\\');
  if (day_at == std::string::npos) {
    return false;
  }
  parts->day_text = folders.substr(day_at + 1);
  parts->root_folder = folders.substr(0, day_at);
  return true;
}

}  // namespace

CQMRecFile::CQMRecFile() = default;

CQMRecFile::~CQMRecFile() = default;

int32_t CQMRecFile::Open(const char* name, int32_t channel, int32_t, int32_t, int32_t) {
  VirtualName parts;
  if (!SplitVirtualName(name, &parts)) {
    return kFailure;
  }
  fragment_ = GetSearchService().FindFragment(parts.day_text.c_str(), channel, parts.start_second);
  if (fragment_ == nullptr || !OpenDataFile(parts.root_folder.c_str())) {
    fragment_ = nullptr;
    return kFailure;
  }
  const FragmentRecord& record = fragment_->record;
  SeekDataFile(record.data_start);
  fragment_length_ = static_cast<int64_t>(record.data_end) - record.data_start;

  FrameInfo scratch{};
  ReadFrame(&scratch, 0);
  SeekDataFile(record.data_start);
  consumed_ = 0;
  FillFileInfo(scratch.pts);
  const FileInfo& info = fileInfo();
  Trace("[open seek] sOffsetStart=%d; seekOffsetEnd=%d, sTimeStamp=%" PRId64 ", 3TimeStamp=%" PRId64
        ", \r\n",
        static_cast<int32_t>(record.data_start), static_cast<int32_t>(record.data_end),
        static_cast<int64_t>(info.startPts), static_cast<int64_t>(info.endPts));
  return kSuccess;
}

bool CQMRecFile::OpenDataFile(const char* root_folder) {
  int error = 0;
  data_file_ = platform::StoreFileSystem().OpenForReading(
      platform::JoinPath(root_folder, DataFileName(fragment_->file_no)),
      platform::FileAccess::kBufferedStream, &error);
  return data_file_ != nullptr;
}

bool CQMRecFile::SeekDataFile(uint64_t offset) {
  position_known_ = data_file_->Seek(offset);
  return position_known_;
}

void CQMRecFile::FillFileInfo(uint64_t start_pts) {
  const FragmentRecord& record = fragment_->record;
  const uint32_t length_seconds = record.end_time - record.start_time;
  FileInfo& info = fileInfo();
  info.startTime = SecondsToSystemTime(static_cast<int64_t>(record.start_time));
  info.channel = fragment_->chan;
  info.reserved = 0;
  info.frameRate = kDefaultFrameRate;
  info.startPts = start_pts;
  info.endPts = start_pts + static_cast<uint64_t>(length_seconds) * 1000000u;
  info.durationMs = static_cast<uint32_t>((info.endPts - info.startPts) / 1000u);
}

int32_t CQMRecFile::Close() {
  return kSuccess;
}

int32_t CQMRecFile::SeekBegin() {
  consumed_ = 0;
  return SeekDataFile(fragment_->record.data_start) ? kSuccess : kFailure;
}

int32_t CQMRecFile::ReadFrame(FrameInfo* info, int32_t) {
  info->deliveredSize = 0;
  FrameHeader header;
  while (position_known_ && consumed_ < fragment_length_) {
    if (!ReadOneFrame(info, &header)) {
      info->deliveredSize = 0;
      return kFailure;
    }
    GpsRecord gps{};
    switch (ConvertPayload(header, payload_, payload_capacity_, info, &gps)) {
      case FrameConversion::kDelivered:
        TraceDelivered(header, *info, gps);
        return kSuccess;
      case FrameConversion::kUnrecognisedType:
        Trace("unkown frame type.\r\n");
        break;
      case FrameConversion::kMalformed:
        Trace("malformed frame skipped: type=%d; size=%d.\r\n", header.frameType,
              header.payloadSize);
        break;
    }
  }
  info->deliveredSize = 0;
  return kFailure;
}

bool CQMRecFile::ReadOneFrame(FrameInfo* info, FrameHeader* header) {
  std::array<uint8_t, kFrameHeaderSize> bytes;
  if (platform::ReadFully(*data_file_, bytes.data(), bytes.size()) != bytes.size()) {
    return false;
  }
  *header = DecodeFrameHeader(bytes);
  FillFrameInfoFromHeader(*header, StoreClockBias(), info);
  if (!PayloadSizeInRange(*header)) {
    return false;
  }
  const int64_t payload_at = fragment_->record.data_start + consumed_ + int64_t{kFrameHeaderSize};
  consumed_ += header->payloadSize + static_cast<int64_t>(kFrameHeaderSize);
  const size_t wanted = static_cast<size_t>(header->payloadSize);
  // Only position payloads are rewritten; every other payload is delivered
  // where the stream holds it, saving the copy into the frame buffer.
  if (header->frameType != kPositionFrameType) {
    if (const uint8_t* lent = data_file_->Lend(wanted)) {
      payload_ = const_cast<uint8_t*>(lent);  // ConvertPayload writes no other type
      payload_capacity_ = wanted;
      return true;
    }
  }
  if (!EnsureBufferCapacity(header->payloadSize)) {
    return false;
  }
  // Placed as the file places it relative to kCopyAlignment, so that the
  // copy into the frame buffer runs at full speed.
  // An empty payload before any buffer was needed has no place at all.
  payload_ = frame_buffer_ == nullptr
                 ? nullptr
                 : frame_buffer_ + static_cast<size_t>(payload_at) % platform::kCopyAlignment;
  payload_capacity_ = static_cast<size_t>(buffer_capacity_);
  return platform::ReadFully(*data_file_, payload_, wanted) == wanted;
}

// Grows in whole KiB and never shrinks, so that a new allocation happens only
// for a payload larger than any before.
bool CQMRecFile::EnsureBufferCapacity(int32_t payload_size) {
  if (buffer_capacity_ >= payload_size) {
    return true;
  }
  const int32_t capacity = (payload_size / 1024 + 1) * 1024;
  frame_storage_.reset();
  frame_buffer_ = nullptr;
  buffer_capacity_ = 0;
  // Room to align the buffer and to shift a payload within the alignment.
  const size_t slack = 2 * platform::kCopyAlignment;
  frame_storage_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity) + slack]);
  if (frame_storage_ == nullptr) {
    return false;
  }
  const auto address = reinterpret_cast<uintptr_t>(frame_storage_.get());
  frame_buffer_ =
      frame_storage_.get() +
      (platform::kCopyAlignment - address % platform::kCopyAlignment) % platform::kCopyAlignment;
  buffer_capacity_ = capacity;
  return true;
}

void CQMRecFile::TraceDelivered(const FrameHeader& header, const FrameInfo& info,
                                const GpsRecord& gps) {
  if (IsVideoFrame(header)) {
    TraceVideoPace(header, info.pts);
  } else if (header.frameType == kAudioFrameType) {
    if (platform::DebugOutputWanted()) {
      // "[aaaaa] size=%d; pts=%I64d\r\n"
      LineBuilder line;
      line.Text("[aaaaa] size=").Signed(info.dataSize).Text("; pts=");
      line.Signed(static_cast<int64_t>(info.pts)).Text("\r\n");
      line.Send();
    }
  } else {
    TracePosition(gps, info);
  }
}

void CQMRecFile::TracePosition(const GpsRecord& gps, const FrameInfo& info) {
  if (!platform::DebugOutputWanted()) {
    return;
  }
  // "[ggggg] jd= %1f; wd= %1f; speed=%hd, pts=%I64d; size=%d\r\n"; no value
  // prints shorter than the width of 1.
  LineBuilder line;
  line.Text("[ggggg] jd= ").Fixed(gps.longitude).Text("; wd= ").Fixed(gps.latitude);
  line.Text("; speed=").Signed(static_cast<short>(gps.speed)).Text(", pts=");
  line.Signed(static_cast<int64_t>(info.pts)).Text("; size=").Signed(info.dataSize).Text("\r\n");
  line.Send();
}

// The pace at which a player would show the video; reported, never waited on.
void CQMRecFile::TraceVideoPace(const FrameHeader& header, uint64_t pts) {
  const int64_t signed_pts = static_cast<int64_t>(pts);
  if (!platform::DebugOutputWanted()) {
    last_video_pts_ = signed_pts;
    return;
  }
  const int64_t now = GetCurrentMicroseconds();
  if (last_video_pts_ >= 0) {
    next_read_time_ = now + (signed_pts - last_video_pts_);
  }
  last_video_pts_ = signed_pts;
  // "[frame] size=%d; pts=%I64d; cur_time=%I64d, next_read_time=%I64d\r\n"
  LineBuilder line;
  line.Text("[frame] size=").Signed(header.payloadSize).Text("; pts=").Signed(signed_pts);
  line.Text("; cur_time=").Signed(now).Text(", next_read_time=").Signed(next_read_time_);
  line.Text("\r\n");
  line.Send();
}

int32_t CQMRecFile::SeekIFrame(uint64_t time, int32_t) {
  int64_t seconds = 0;
  const int64_t offset = fragment_->FindKeyFrame(static_cast<int64_t>(time), &seconds);
  // -1 (no key frame) lies below every data_start too.
  if (offset < static_cast<int64_t>(fragment_->record.data_start) ||
      !SeekDataFile(static_cast<uint64_t>(offset))) {
    return kFailure;
  }
  consumed_ = offset - fragment_->record.data_start;
  last_video_pts_ = -1;
  next_read_time_ = -1;
  return kSuccess;
}

int32_t CQMRecFile::BackwardIFrame(int32_t, int32_t) {
  return kFailure;
}

int32_t CQMRecFile::ForwardIFrame(int32_t, int32_t) {
  return kFailure;
}

void CQMRecFile::SetWaveFormat(int32_t, int32_t, int32_t, int32_t) {}

}  // namespace quodex
