// The catalogue: every usable fragment of a store, ordered by start time and
// grouped by local calendar day. Loaded once, then only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format/frame_stream.h"
#include "format/store_formats.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "quodex.h"

namespace quodex {

struct Fragment {
  int32_t chan = 0;
  int32_t read_offset = 0;
  int32_t remaining = 0;
  int32_t file_no = 0;
  FragmentRecord record;  // start_time and end_time reduced
  // Seconds reduced, earliest first. A loaded fragment's list lies in one
  // block per data file, which the catalogue owns.
  std::span<const KeyFrameEntry> key_frames;

  // The offset of the key frame at or before time_us, widened from its
  // unsigned 32 bits; 0 (seconds 0) before the first key frame, -1 after the
  // last or when there is none, leaving *seconds_out alone.
  int64_t FindKeyFrame(int64_t time_us, int64_t* seconds_out) const;
  // Negative offsets change nothing. Returns the offset.
  int32_t SetReadOffset(int32_t offset);
};

// A video frame handed out by the frame cursor. The record and its payload
// are two heap blocks that belong to the caller until FreeFrame.
struct FrameRecord {
  FrameHeader header;          // as read
  uint8_t* payload = nullptr;  // header.payloadSize bytes
};

struct DayGroup {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  std::vector<Fragment*> fragments;  // ascending start
};

// The catalogue's diagnostic log, written in blocks: a load logs a line or
// two for every fragment it reads, and a system write for each would cost
// more than the reading. Lines gather here and go out when the block is full
// and at each Flush, which the catalogue calls before every return to its
// caller and before it opens a data file, so that the file never lags behind
// a finished call nor hides which file a load was in. Lines stay whole and in
// order when several threads write.
class CatalogueLog {
 public:
  // Null: nothing is written.
  explicit CatalogueLog(std::unique_ptr<platform::LogFile> file);
  ~CatalogueLog();
  CatalogueLog(const CatalogueLog&) = delete;
  CatalogueLog& operator=(const CatalogueLog&) = delete;

  void Write(const char* text, size_t size);
  void Flush();

 private:
  void WriteOutLocked();

  std::mutex lock_;
  std::unique_ptr<platform::LogFile> file_;
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
};

class CQMRecordInfo {
 public:
  CQMRecordInfo();
  virtual ~CQMRecordInfo();
  CQMRecordInfo(const CQMRecordInfo&) = delete;
  CQMRecordInfo& operator=(const CQMRecordInfo&) = delete;

  virtual int32_t Reserved1() { return 0; }
  virtual int32_t Reserved2() { return 0; }
  // 0 once loaded (now or before), kEFail when the index cannot be read.
  virtual int32_t LoadFolder(const char* root_folder);
  // Empties days and fragments; the catalogue stays loaded. Always 0.
  virtual int32_t Clear();
  virtual int32_t Reserved3() { return -1; }
  virtual int32_t Reserved4() { return -1; }
  // Header and payload bytes of every frame handed out, wrapping at 32 bits.
  virtual int32_t GetTotalBytes() const;
  virtual int32_t Reserved5(int32_t) { return 0; }
  // Play time of every frame handed out, in whole seconds.
  virtual int32_t GetTotalSeconds() const;
  // Places the frame cursor at the fragment and key frame of a reduced second
  // count; 1 when the time has no local calendar time, else 0.
  virtual int32_t SeekTime(int32_t seek_time);
  // Hands out the next video frame into *out, which the caller sets to
  // nullptr first; *out stays as it was when there is none. The result is 0
  // or, when the last data file tried could not be opened, the platform's
  // error number.
  virtual int32_t ReadNextFrame(FrameRecord** out);
  virtual void FreeFrame(FrameRecord* record);
  virtual void Reserved6() {}

  // The first group of that date after `after` (from the start for nullptr);
  // a zone that turns its clocks back over midnight may give a date twice.
  const DayGroup* FindDay(int year, int month, int day, const DayGroup* after = nullptr) const;
  // day_text: the eight date digits of a virtual day folder; looks in the
  // first group of the date only.
  const Fragment* FindFragment(const char* day_text, int32_t channel, int32_t start_second) const;

  // Set last, once everything loaded is in place: a search on another thread
  // that sees it set sees the whole catalogue.
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }
  const std::string& root_folder() const { return root_folder_; }
  const std::vector<DayGroup>& days() const { return days_; }
  const std::vector<std::unique_ptr<Fragment>>& fragments() const { return fragments_; }

 private:
  void LoadIndexRecords(const std::vector<uint8_t>& index);
  void LoadDataFile(const std::string& path, int32_t file_no, int32_t chan);
  void LoadFragments(platform::File& file, uint64_t file_size, std::span<const uint8_t> table,
                     int32_t file_no, int32_t chan);
  size_t KeyFrameRoom(uint64_t file_size, std::span<const uint8_t> table) const;
  void ReadKeyFrames(platform::File& file, uint64_t file_size, KeyFrameEntry* into,
                     Fragment* fragment);
  void OrderAndGroup();
  void AddToDay(Fragment* fragment, const SystemTimeRecord& start);
  void IndexDays();
  void Log(const char* text, size_t size) { log_.Write(text, size); }

  // Frame cursor.
  Fragment* NextFragment();
  int32_t ReadFromFragment(FrameRecord** out);
  int32_t OpenCursorFile();
  bool SkipPayload(const FrameHeader& header);
  void HandOut(const FrameHeader& header, FrameRecord** out);

  std::atomic<bool> loaded_{false};
  std::vector<DayGroup> days_;
  std::vector<std::pair<int64_t, size_t>> day_index_;  // date and group, sorted
  // While loading, in the order found; then by start time.
  std::vector<std::unique_ptr<Fragment>> fragments_;
  std::vector<std::unique_ptr<KeyFrameEntry[]>> key_frame_blocks_;  // one per data file read
  std::vector<size_t> file_starts_;       // loading only: each data file's first in fragments_
  std::vector<uint8_t> key_frame_bytes_;  // loading only: one fragment's stored index
  std::vector<uint8_t> table_bytes_;      // loading only: one data file's fragment table
  std::string root_folder_;
  CatalogueLog log_;

  // Frame cursor. What it has passed is what lies before list_position_: the
  // fragments themselves are never marked, so that every reader of the
  // catalogue, and the cursor after a seek back, can still read them.
  size_t list_position_ = 0;  // index into fragments_ of current_fragment_
  Fragment* current_fragment_ = nullptr;
  int32_t consumed_ = 0;  // bytes read since data_file_ was positioned
  std::unique_ptr<platform::File> data_file_;
  uint64_t file_position_ = 0;
  bool reopen_ = false;
  uint32_t total_bytes_ = 0;  // both totals wrap at 32 bits and are never reset
  uint32_t total_ms_ = 0;
  FrameHeader header_copy_;
  std::unique_ptr<uint8_t[]> payload_buffer_;
};

// Reads up to four, two and two digits as "%04d%02d%02d" does; returns how
// many of the three numbers were read, leaving the others untouched.
int ReadDayDigits(const char* text, int* year, int* month, int* day);

}  // namespace quodex
