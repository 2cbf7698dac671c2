#include "store/stored_fragment.h"

#include <algorithm>

#include "format/frame_stream.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

// What the library's load keeps of a key-frame index: the entries the file
// holds of it (a cut file gives a part), earliest first, seconds reduced.
std::vector<KeyFrameEntry> LoadedKeyFrames(const StoreFile& file, const FragmentRecord& record,
                                           int32_t bias) {
  const uint64_t wanted = KeyFrameIndexBytes(record);
  const uint64_t available =
      record.index_start < file.size() ? std::min(file.size() - record.index_start, wanted) : 0;
  const std::vector<uint8_t> bytes = file.Read(record.index_start, static_cast<size_t>(available));
  std::vector<KeyFrameEntry> entries;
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

}  // namespace

std::unique_ptr<StoredFragment> StoredFragment::Of(const StoreLayout& layout,
                                                   const FragmentEntry& fragment) {
  const auto location = LocateFragment(layout, fragment.channel, fragment.start_second);
  if (!location) {
    return nullptr;
  }
  const uint32_t bias = static_cast<uint32_t>(HostStoreClockBias());
  size_t same_second = 0;
  for (const DataFileLayout& file : layout.files) {
    if (file.index.chan != fragment.channel) {
      continue;
    }
    for (const FragmentRecord& record : file.fragments) {
      same_second += record.HasAscendingTimes() &&
                     SameStartSecond(record.start_time - bias, fragment.start_second);
    }
  }
  std::string problem;
  std::shared_ptr<const StoreFile> file = OpenDataFile(*location->file, &problem);
  if (same_second != 1 || file == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<StoredFragment>(new StoredFragment(std::move(file), *location->record));
}

StoredFragment::StoredFragment(std::shared_ptr<const StoreFile> file, const FragmentRecord& record)
    : file_(std::move(file)), headers_(*file_), record_(record), bias_(HostStoreClockBias()) {
  key_frames_ = LoadedKeyFrames(*file_, record_, bias_);
}

bool StoredFragment::Next(StoredFrame* frame) {
  const int64_t length = static_cast<int64_t>(record_.data_end) - record_.data_start;
  while (consumed_ < length) {
    const uint64_t at = record_.data_start + static_cast<uint64_t>(consumed_);
    const std::optional<FrameHeader> read = headers_.At(at);
    if (!read) {
      return false;
    }
    const FrameHeader& header = *read;
    if (!PayloadSizeInRange(header)) {
      return false;
    }
    consumed_ += header.payloadSize + static_cast<int64_t>(kFrameHeaderSize);
    if (at + kFrameHeaderSize + static_cast<uint64_t>(header.payloadSize) > file_->size()) {
      return false;
    }
    if (KnownKind(header) && !TooShortForItsKind(header)) {
      frame->pts = FramePts(header, bias_);
      frame->kind = header.frameType - 1;
      return true;
    }
  }
  return false;
}

bool StoredFragment::SeekKeyFrame(uint64_t pts) {
  const int64_t offset = FindKeyFrameOffset(key_frames_, static_cast<int64_t>(pts));
  if (offset < static_cast<int64_t>(record_.data_start)) {
    return false;
  }
  consumed_ = offset - record_.data_start;
  return true;
}

}  // namespace quodex::cli::inline store
