/*
 * Reads one stored fragment straight from its data file, with the frames, stops and seeks that the
 * library's reader would give. Of locates the fragment and opens its file; the constructor then
 * loads the key-frame index and works out the file information. Next and Read both advance through
 * NextDelivered, which moves position_, the place in the file, and consumed_, the count held
 * against the fragment's length. Rewind and SeekKeyFrame set those two together.
 */
#include "store/stored_fragment.h"

#include <time.h>

#include <algorithm>

#include "format/frame_stream.h"
#include "store/catalogue_order.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

// The rate the reader gives every fragment.
constexpr int32_t kReaderFrameRate = 25;

// What the library's load keeps of a key-frame index: the entries the file
// holds of it (a cut file gives a part), earliest first, seconds reduced.
std::vector<KeyFrameEntry> LoadedKeyFrames(const StoreFile& file, const FragmentRecord& record,
                                           int32_t bias) {
  const uint64_t wanted = KeyFrameIndexBytes(record);
  const uint64_t available =
      record.index_start < file.size() ? std::min(file.size() - record.index_start, wanted) : 0;
  const std::vector<uint8_t> bytes = file.Read(record.index_start, static_cast<size_t>(available));
  std::vector<KeyFrameEntry> entries;
  // Counting down reverses the table's newest-first order: three whole entries are visited as 2,
  // 1, 0. The division drops an entry cut short, and an empty index runs no turn.
  for (size_t n = bytes.size() / kKeyFrameEntrySize; n-- > 0;) {
    KeyFrameEntry entry = *DecodeKeyFrameEntry(RecordAt(bytes, kKeyFrameEntrySize, n));
    entry.seconds -= static_cast<uint32_t>(bias);
    entries.push_back(entry);
  }
  return entries;
}

// The library's choice of a key frame for a time: the first entry at or
// after it if it is that time, else the one before (offset 0 when none is);
// -1 past the last.
int64_t FindKeyFrameOffset(const std::vector<KeyFrameEntry>& entries, int64_t time_us) {
  const KeyFrameEntry* previous = nullptr;
  for (const KeyFrameEntry& entry : entries) {
    const int64_t key_time = KeyFrameTimeUs(entry);
    if (time_us > key_time) {
      previous = &entry;
      continue;
    }
    // With key frames at 10 s and 20 s, a time of 15 s gives the first one's offset, 20 s the
    // second's and 5 s gives 0, while 25 s leaves the loop for -1.
    const KeyFrameEntry* found = time_us == key_time ? &entry : previous;
    return found != nullptr ? found->offset : 0;
  }
  return -1;
}

bool TooShortForItsKind(const FrameHeader& header) {
  switch (header.frameType) {
    case kAudioFrameType:
      return header.payloadSize < kAudioPrefixSize;
    case kPositionFrameType:
      return header.payloadSize < kPositionPayloadSize;
    default:
      return false;
  }
}

bool KnownKind(const FrameHeader& header) {
  return IsVideoFrame(header) || header.frameType == kAudioFrameType ||
         header.frameType == kPositionFrameType;
}

// The reader's description of the start second: the local calendar time, as
// the process's zone reads it.
SystemTimeRecord LocalCalendarTime(uint32_t reduced) {
  // Widened as unsigned, so with a 64-bit time_t the times from 2038 on do not turn into dates
  // before 1970.
  const auto seconds = static_cast<time_t>(reduced);
  struct tm t;
  if (localtime_r(&seconds, &t) == nullptr) {
    return {};
  }
  const auto field = [](int value) { return static_cast<uint16_t>(value); };
  return {field(t.tm_year + 1900), field(t.tm_mon + 1), field(t.tm_wday), field(t.tm_mday),
          field(t.tm_hour),        field(t.tm_min),     field(t.tm_sec),  0};
}

// The reader's conversion wants room for a position frame's data block.
constexpr size_t kMinPayloadRoom = kPositionDataBlockSize;

class StoredSource : public FragmentSource {
 public:
  explicit StoredSource(std::unique_ptr<StoredFragment> fragment)
      : fragment_(std::move(fragment)) {}
  FileInfo Info() const override { return fragment_->Info(); }
  WaveInfo Wave() const override { return StoredFragment::Wave(); }
  // Calls Read, since the fragment's own Next delivers no payload.
  bool Next(StreamFrame* frame) override { return fragment_->Read(frame); }
  void Rewind() override { fragment_->Rewind(); }
  bool SeekKeyFrame(uint64_t pts) override { return fragment_->SeekKeyFrame(pts); }

 private:
  std::unique_ptr<StoredFragment> fragment_;
};

}  // namespace

std::unique_ptr<StoredFragment> StoredFragment::Of(const StoreLayout& layout,
                                                   const FragmentEntry& fragment) {
  const auto location = LocateListed(layout, fragment);
  if (!location) {
    return nullptr;
  }
  std::string problem;
  std::shared_ptr<const StoreFile> file = OpenDataFile(*location->file, &problem);
  if (file == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<StoredFragment>(
      new StoredFragment(std::move(file), *location->record, location->file->index.chan));
}

StoredFragment::StoredFragment(std::shared_ptr<const StoreFile> file, const FragmentRecord& record,
                               int channel)
    : file_(std::move(file)), headers_(*file_), record_(record), bias_(HostStoreClockBias()) {
  // Filled in the body because key_frames_ is declared before bias_: an initializer for it would
  // run before the bias was set. OpenInfo reads headers and needs the bias too.
  key_frames_ = LoadedKeyFrames(*file_, record_, bias_);
  info_ = OpenInfo(channel);
}

// The reader reads the first frame when it opens a fragment: its time stamp,
// or that of the last header it read before it stopped, starts the
// fragment's time range.
FileInfo StoredFragment::OpenInfo(int channel) {
  Rewind();
  uint64_t payload_at = 0;
  // It does not matter here whether a frame came out: any header read sets header_pts_, which
  // stays 0 when there is none. The second Rewind puts the first frame back for the caller.
  NextDelivered(&payload_at);
  const uint64_t start_pts = header_pts_;
  Rewind();
  const uint32_t start = record_.start_time - static_cast<uint32_t>(bias_);
  FileInfo info{};
  info.startTime = LocalCalendarTime(start);
  info.channel = channel;
  info.frameRate = kReaderFrameRate;
  info.startPts = start_pts;
  // The length comes from the record's seconds, not from the last frame: 1000 to 1060 gives
  // 60000000 microseconds and a durationMs of 60000.
  info.endPts = start_pts + uint64_t{record_.end_time - record_.start_time} * 1000000u;
  info.durationMs = static_cast<uint32_t>((info.endPts - info.startPts) / 1000u);
  return info;
}

// The library's reader reports this format whatever the fragment holds.
WaveInfo StoredFragment::Wave() {
  WaveInfo wave;
  wave.format.wFormatTag = 1;  // PCM
  wave.format.nChannels = 1;
  wave.format.nSamplesPerSec = 8000;
  wave.format.nAvgBytesPerSec = 16000;
  wave.format.nBlockAlign = 2;
  wave.format.wBitsPerSample = 16;
  wave.format.cbSize = 0;
  wave.block_size = 1280;
  wave.type = 7;
  wave.param = 6;
  return wave;
}

void StoredFragment::Rewind() {
  position_ = record_.data_start;
  consumed_ = 0;
}

std::optional<FrameHeader> StoredFragment::NextDelivered(uint64_t* payload_at) {
  const int64_t length = static_cast<int64_t>(record_.data_end) - record_.data_start;
  // The count is tested before a header is read, so a frame that begins inside the length is taken
  // even when its payload runs past data_end. A data_end below data_start yields no frames.
  while (consumed_ < length) {
    const std::optional<FrameHeader> read = headers_.At(position_);
    if (!read) {
      return std::nullopt;
    }
    const FrameHeader& header = *read;
    header_pts_ = FramePts(header, bias_);
    position_ += kFrameHeaderSize;
    // By now position_ has passed the header but consumed_ has not, so another call after this
    // stop goes on with the bytes behind it.
    if (!PayloadSizeInRange(header)) {
      return std::nullopt;
    }
    consumed_ += header.payloadSize + static_cast<int64_t>(kFrameHeaderSize);
    *payload_at = position_;
    position_ += static_cast<uint64_t>(header.payloadSize);
    // A payload may end exactly at the file's end: at 960 in a file of 1000 bytes, 40 bytes pass
    // and 41 stop.
    if (position_ > file_->size()) {
      return std::nullopt;
    }
    if (KnownKind(header) && !TooShortForItsKind(header)) {
      return header;
    }
  }
  return std::nullopt;
}

bool StoredFragment::Next(StoredFrame* frame) {
  uint64_t payload_at = 0;
  const std::optional<FrameHeader> header = NextDelivered(&payload_at);
  if (!header) {
    return false;
  }
  frame->pts = FramePts(*header, bias_);
  frame->kind = header->frameType - 1;
  return true;
}

bool StoredFragment::Read(StreamFrame* frame) {
  uint64_t payload_at = 0;
  const std::optional<FrameHeader> header = NextDelivered(&payload_at);
  if (!header) {
    return false;
  }
  const auto size = static_cast<size_t>(header->payloadSize);
  // The buffer is reused by the next Read. It must have its full size before its address is taken,
  // as growing it can move it.
  payload_.resize(std::max(size, kMinPayloadRoom));
  if (headers_.Read(payload_at, {payload_.data(), size}) != size) {
    return false;
  }
  FrameInfo info{};
  FillFrameInfoFromHeader(*header, bias_, &info);
  if (ConvertPayload(*header, payload_.data(), payload_.size(), &info) !=
      FrameConversion::kDelivered) {
    return false;  // NextDelivered passes only frames the conversion takes
  }
  frame->pts = info.pts;
  frame->kind = info.kind;
  frame->data = info.data;
  frame->size = static_cast<size_t>(info.deliveredSize);
  return true;
}

bool StoredFragment::SeekKeyFrame(uint64_t pts) {
  const int64_t offset = FindKeyFrameOffset(key_frames_, static_cast<int64_t>(pts));
  // Offsets count from the start of the file. The -1 fails here, as does the 0 for no earlier key
  // frame when data_start is above 0, and the position stays as it was.
  if (offset < static_cast<int64_t>(record_.data_start)) {
    return false;
  }
  position_ = static_cast<uint64_t>(offset);
  // Keeps the end test right after a jump: data_start 4096 and offset 10240 give 6144. An offset
  // past data_end is accepted, and the next call then finds the fragment's end.
  consumed_ = offset - record_.data_start;
  return true;
}

std::unique_ptr<FragmentSource> OpenStoredSource(const StoreLayout& layout,
                                                 const FragmentEntry& fragment) {
  std::unique_ptr<StoredFragment> stored = StoredFragment::Of(layout, fragment);
  if (stored == nullptr) {
    return nullptr;
  }
  return std::make_unique<StoredSource>(std::move(stored));
}

}  // namespace quodex::cli::inline store
