// The catalogue's records once loaded: fragments ordered by start time,
// grouped by local calendar day, and found by day, channel and start second.
#include "catalogue/record_info.h"

#include <algorithm>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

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

namespace {

// An entry of the start order: the reduced start_time above, the fragment's
// place in the order of finding below.
uint32_t KeyOf(uint64_t entry) {
  return static_cast<uint32_t>(entry >> 32);
}

uint32_t ArrivalOf(uint64_t entry) {
  return static_cast<uint32_t>(entry);
}

// The recorder's own heap, step for step: all fragments go in in the order
// of finding, then come out smallest start first. Its sift order decides
// where fragments with equal start times end up, so it is written out by
// hand.
std::vector<uint64_t> HeapOrder(std::vector<uint64_t> heap) {
  for (size_t length = 0; length < heap.size(); ++length) {
    const uint64_t entry = heap[length];
    size_t hole = length;
    while (hole > 0 && KeyOf(heap[(hole - 1) / 2]) > KeyOf(entry)) {
      heap[hole] = heap[(hole - 1) / 2];
      hole = (hole - 1) / 2;
    }
    heap[hole] = entry;
  }
  std::vector<uint64_t> order;
  order.reserve(heap.size());
  while (!heap.empty()) {
    order.push_back(heap.front());
    const uint64_t last = heap.back();
    heap.pop_back();
    const size_t length = heap.size();
    if (length == 0) {
      break;
    }
    size_t hole = 0;
    while (2 * hole + 2 < length) {
      size_t child = 2 * hole + 2;
      if (KeyOf(heap[child]) > KeyOf(heap[child - 1])) {
        --child;
      }
      heap[hole] = heap[child];
      hole = child;
    }
    if (2 * hole + 2 == length) {
      heap[hole] = heap[length - 1];
      hole = length - 1;
    }
    while (hole > 0 && KeyOf(heap[(hole - 1) / 2]) > KeyOf(last)) {
      heap[hole] = heap[(hole - 1) / 2];
      hole = (hole - 1) / 2;
    }
    heap[hole] = last;
  }
  return order;
}

// The entries sorted, each data file's share (from run_starts on, already in
// time order as recorders write their tables) merged with the others'.
std::vector<uint64_t> MergeRuns(const std::vector<uint64_t>& entries,
                                const std::vector<size_t>& run_starts) {
  std::vector<uint64_t> runs = entries;
  std::vector<size_t> bounds;
  for (const size_t run_start : run_starts) {
    if (bounds.empty() || bounds.back() != run_start) {
      bounds.push_back(run_start);
    }
  }
  if (bounds.empty() || bounds.front() != 0) {
    bounds.insert(bounds.begin(), 0);
  }
  if (bounds.back() != runs.size()) {
    bounds.push_back(runs.size());
  }
  for (size_t r = 0; r + 1 < bounds.size(); ++r) {
    const auto from = runs.begin() + static_cast<std::ptrdiff_t>(bounds[r]);
    const auto to = runs.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]);
    if (!std::is_sorted(from, to)) {
      std::sort(from, to);
    }
  }
  std::vector<uint64_t> merged(runs.size());
  while (bounds.size() > 2) {
    std::vector<size_t> next{0};
    for (size_t r = 0; r + 1 < bounds.size(); r += 2) {
      const size_t end = r + 2 < bounds.size() ? bounds[r + 2] : bounds[r + 1];
      std::merge(runs.begin() + static_cast<std::ptrdiff_t>(bounds[r]),
                 runs.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]),
                 runs.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]),
                 runs.begin() + static_cast<std::ptrdiff_t>(end),
                 merged.begin() + static_cast<std::ptrdiff_t>(bounds[r]));
      next.push_back(end);
    }
    runs.swap(merged);
    bounds.swap(next);
  }
  return runs;
}

// The order the heap gives. Where no two start times are equal, that is the
// one ascending order, which merging finds at a fraction of the heap's cost;
// equal times come out as the heap alone places them.
std::vector<uint64_t> StartOrder(std::vector<uint64_t> entries,
                                 const std::vector<size_t>& run_starts) {
  std::vector<uint64_t> merged = MergeRuns(entries, run_starts);
  for (size_t i = 1; i < merged.size(); ++i) {
    if (KeyOf(merged[i]) == KeyOf(merged[i - 1])) {
      return HeapOrder(std::move(entries));
    }
  }
  return merged;
}

}  // namespace

void CQMRecordInfo::OrderAndGroup() {
  if (fragments_.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::bad_alloc();  // more than memory could hold on any target
  }
  // The times beside each fragment's place, so that ordering and logging
  // need not reach the fragments themselves.
  std::vector<uint64_t> entries(fragments_.size());
  std::vector<uint32_t> end_times(fragments_.size());
  for (size_t i = 0; i < fragments_.size(); ++i) {
    entries[i] = uint64_t{fragments_[i]->record.start_time} << 32 | i;
    end_times[i] = fragments_[i]->record.end_time;
  }
  const std::vector<uint64_t> order = StartOrder(std::move(entries), file_starts_);
  std::vector<std::unique_ptr<Fragment>> found;
  found.swap(fragments_);
  fragments_.reserve(found.size());
  for (const uint64_t entry : order) {
    const uint32_t start_time = KeyOf(entry);
    const uint32_t end_time = end_times[ArrivalOf(entry)];
    Fragment* fragment = found[ArrivalOf(entry)].get();
    fragments_.push_back(std::move(found[ArrivalOf(entry)]));
    const SystemTimeRecord start = SecondsToSystemTime(start_time);
    LineBuilder start_line;
    DateLine(start_time, start, &start_line);
    start_line.Text("   ");
    start_line.Send();
    LineBuilder end_line;
    DateLine(end_time, SecondsToSystemTime(end_time), &end_line);
    end_line.Text("\r\n");
    end_line.Send();
    // One log write for both lines, as the log's flush rule has it; each
    // holds at most kTraceLineSize - 1 characters.
    char lines[2 * kTraceLineSize];
    std::memcpy(lines, start_line.c_str(), start_line.size());
    std::memcpy(lines + start_line.size(), end_line.c_str(), end_line.size());
    Log(lines, start_line.size() + end_line.size());
    AddToDay(fragment, start);
  }
  IndexDays();
  // Used during loading only.
  std::vector<size_t>().swap(file_starts_);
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
