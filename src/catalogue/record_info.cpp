// The catalogue's records once loaded: fragments ordered by start time,
// grouped by local calendar day, and found by day, channel and start second.
#include "catalogue/record_info.h"

#include <algorithm>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/line_builder.h"
#include "core/store_clock.h"
#include "core/trace.h"
#include "platform/file.h"

namespace quodex {

namespace {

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
  IndexDays();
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
  const DayGroup* group = FindDay(year, month, day);
  if (group == nullptr) {
    return nullptr;
  }
  for (const Fragment* fragment : group->fragments) {
    if (fragment->chan == channel &&
        fragment->record.start_time == static_cast<uint32_t>(start_second)) {
      return fragment;
    }
  }
  return nullptr;
}

namespace {

int64_t DayKey(int64_t year, int64_t month, int64_t day) {
  return (year * 100 + month) * 100 + day;
}

}  // namespace

// A date can own more than one group when the store's times wrap, so the
// index keeps every group's position; a card of random bytes has thousands
// of dates, and a search of each must not walk them all.
void CQMRecordInfo::IndexDays() {
  day_index_.clear();
  day_index_.reserve(days_.size());
  for (size_t i = 0; i < days_.size(); ++i) {
    day_index_.emplace_back(DayKey(days_[i].year, days_[i].month, days_[i].day), i);
  }
  std::sort(day_index_.begin(), day_index_.end());
}

const DayGroup* CQMRecordInfo::FindDay(int year, int month, int day, const DayGroup* after) const {
  const size_t from = after == nullptr ? 0 : static_cast<size_t>(after - days_.data()) + 1;
  const int64_t key = DayKey(year, month, day);
  const auto found =
      std::lower_bound(day_index_.begin(), day_index_.end(), std::make_pair(key, from));
  return found == day_index_.end() || found->first != key ? nullptr : &days_[found->second];
}

}  // namespace quodex
