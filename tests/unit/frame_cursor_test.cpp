// The catalogue's frame cursor on stores written to real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/record_info.h"
#include "core/result_codes.h"
#include "support/catalogue_fixture.h"
#include "support/temp_folder.h"
#include "support/trace_capture.h"

namespace quodex {
namespace {

namespace sb = storebuilder;
using testing::Format;
using testing::StoredSeconds;

constexpr uint8_t kAudio = 3;
constexpr uint8_t kPosition = 4;
constexpr uint8_t kUnrecognised = 9;
// ENOENT and ERROR_FILE_NOT_FOUND alike.
constexpr int32_t kFileNotFound = 2;

std::vector<uint8_t> Payload(size_t size, uint32_t id) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(id + i * 3);
  }
  return bytes;
}

// Every frame carries an id in its microseconds, and a payload made from it.
sb::FrameSpec Frame(uint8_t type, uint32_t reduced_second, uint32_t id, size_t size,
                    uint8_t rate = 25) {
  return {type, rate, StoredSeconds(reduced_second), id, Payload(size, id), {}};
}

sb::FragmentSpec Span(uint32_t start, uint32_t end, std::vector<sb::FrameSpec> frames,
                      std::vector<sb::KeyFrameSpec> key_frames = {}) {
  sb::FragmentSpec fragment;
  fragment.start_time = StoredSeconds(start);
  fragment.end_time = StoredSeconds(end);
  fragment.frames = std::move(frames);
  fragment.key_frames = std::move(key_frames);
  return fragment;
}

sb::KeyFrameSpec KeyFrame(int frame, uint32_t reduced_second) {
  return {frame, 0, StoredSeconds(reduced_second), 0};
}

sb::DataFileSpec DataFile(int32_t file_no, std::vector<sb::FragmentSpec> fragments) {
  sb::DataFileSpec file;
  file.file_no = file_no;
  file.fragments = std::move(fragments);
  return file;
}

sb::StoreSpec Store(std::vector<sb::DataFileSpec> files) {
  sb::StoreSpec store;
  for (const sb::DataFileSpec& file : files) {
    store.index.push_back({static_cast<uint8_t>(file.file_no), file.file_no, 1, 1});
  }
  store.data_files = std::move(files);
  return store;
}

// What one ReadNextFrame call gave; id -1 for no record.
struct Read {
  int32_t result = 0;
  int64_t id = -1;
};

class FrameCursorTest : public ::testing::Test {
 protected:
  void Load(const sb::StoreSpec& store) {
    ASSERT_TRUE(sb::WriteStore(store, folder_.path().string()));
    ASSERT_EQ(catalogue_.LoadFolder(folder_.path().string().c_str()), kSuccess);
  }

  // One ReadNextFrame; checks the payload against the id and gives it back.
  Read Next() {
    FrameRecord* record = nullptr;
    Read read;
    read.result = catalogue_.ReadNextFrame(&record);
    if (record != nullptr) {
      const FrameHeader& header = record->header;
      read.id = header.microseconds;
      const std::vector<uint8_t> payload(record->payload, record->payload + header.payloadSize);
      EXPECT_EQ(payload, Payload(static_cast<size_t>(header.payloadSize), header.microseconds));
      EXPECT_EQ(header.bytes[13], header.frameType);
      catalogue_.FreeFrame(record);
    }
    return read;
  }
  std::vector<int64_t> NextIds(size_t calls) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < calls; ++i) {
      ids.push_back(Next().id);
    }
    return ids;
  }
  Fragment& At(size_t i) { return *catalogue_.fragments().at(i); }

  testing::ScopedLogFolder log_folder_;
  testing::TempFolder folder_;
  CQMRecordInfo catalogue_;
  const uint32_t t0_ = testing::LocalSeconds(2021, 3, 1, 10, 0, 0);
};

// Four fragments in three data files, in time order A (file 1), B (file 2,
// audio and position only), C (file 3), D (file 2), with audio, position and
// unrecognised frames between the video frames.
class CursorWalkTest : public FrameCursorTest {
 protected:
  void SetUp() override {
    const uint32_t t = t0_;
    a_ = Span(
        t, t + 10,
        {Frame(1, t, 100, 40), Frame(kAudio, t, 101, 24), Frame(kPosition, t, 102, 20),
         Frame(1, t + 1, 103, 30), Frame(kUnrecognised, t + 1, 104, 12),
         Frame(1, t + 2, 105, 50, 30), Frame(1, t + 4, 106, 60), Frame(kAudio, t + 4, 107, 24)},
        {KeyFrame(0, t), KeyFrame(3, t + 1), KeyFrame(6, t + 4)});
    const sb::FragmentSpec b =
        Span(t + 20, t + 30, {Frame(kAudio, t + 20, 200, 24), Frame(kPosition, t + 21, 201, 20)});
    const sb::FragmentSpec c = Span(
        t + 40, t + 50,
        {Frame(1, t + 40, 300, 20), Frame(kAudio, t + 40, 301, 24), Frame(2, t + 41, 302, 20)});
    const sb::FragmentSpec d =
        Span(t + 60, t + 70, {Frame(1, t + 60, 400, 0), Frame(1, t + 62, 401, 10, 0)},
             {KeyFrame(1, t + 62)});
    Load(Store({DataFile(1, {a_}), DataFile(2, {b, d}), DataFile(3, {c})}));
    ASSERT_EQ(catalogue_.fragments().size(), 4u);
  }
  uint32_t OffsetInA(size_t frame) const { return sb::FrameOffset(DataFile(1, {a_}), 0, frame); }

  sb::FragmentSpec a_;
};

TEST_F(CursorWalkTest, HandsOutTheVideoFramesFromTheSoughtKeyFrameOn) {
  EXPECT_EQ(catalogue_.SeekTime(static_cast<int32_t>(t0_ + 2)), kSuccess);
  // The key frame at or before the time places the catalogue's read offset.
  EXPECT_EQ(At(0).read_offset, static_cast<int32_t>(OffsetInA(3)));
  EXPECT_EQ(At(0).remaining, static_cast<int32_t>(At(0).record.data_end - OffsetInA(3)));

  // One call tries at most two fragments: leaving A for B, which holds no
  // video, hands out nothing; C follows in the next call, D in the same.
  const std::vector<int64_t> expected = {103, 105, 106, -1, 300, 302, 400, 401, -1, -1};
  EXPECT_EQ(NextIds(expected.size()), expected);
  EXPECT_EQ(catalogue_.GetTotalBytes(), 62 + 82 + 92 + 52 + 52 + 32 + 42);
  EXPECT_EQ(catalogue_.GetTotalSeconds(), 0);  // 40 + 33 + 40 * 4 ms, and 0 for rate 0

  // The catalogue's fragments are left as loaded, and a seek back reads a
  // passed fragment again, also one without key frames.
  const std::vector<int32_t> file_numbers = {1, 2, 3, 2};
  for (size_t i = 0; i < file_numbers.size(); ++i) {
    EXPECT_EQ(At(i).file_no, file_numbers[i]);
  }
  EXPECT_EQ(catalogue_.SeekTime(static_cast<int32_t>(t0_ + 41)), kSuccess);
  EXPECT_EQ(NextIds(2), (std::vector<int64_t>{300, 302}));
  EXPECT_EQ(catalogue_.SeekTime(static_cast<int32_t>(t0_)), kSuccess);
  EXPECT_EQ(NextIds(6), (std::vector<int64_t>{100, 103, 105, 106, -1, 300}));
}

TEST_F(CursorWalkTest, SeekChoosesTheFragmentAndKeyFrameOfTheTime) {
  const uint32_t t = t0_;
  const struct Case {
    std::vector<uint32_t> seeks;
    int64_t first_id;
  } cases[] = {
      {{t - 100}, 100},          // before every fragment: the first, before its key frames
      {{t + 1}, 103},            // exactly a key frame
      {{t + 2, t + 5}, 103},     // after the last key frame: the offset stays
      {{t + 10}, 300},           // the end of A and a gap: B, which has no video
      {{t + 50}, 400},           // the end of C: D, before its key frame, from its start
      {{t + 2, t + 70}, 103},    // at the end of everything: nothing changes
      {{t + 2, t + 9999}, 103},  // after everything
  };
  for (const Case& c : cases) {
    CQMRecordInfo catalogue;
    ASSERT_EQ(catalogue.LoadFolder(folder_.path().string().c_str()), kSuccess);
    for (const uint32_t seek : c.seeks) {
      EXPECT_EQ(catalogue.SeekTime(static_cast<int32_t>(seek)), kSuccess);
    }
    int64_t id = -1;
    for (int call = 0; call < 2 && id < 0; ++call) {
      FrameRecord* record = nullptr;
      catalogue.ReadNextFrame(&record);
      if (record != nullptr) {
        id = record->header.microseconds;
      }
      catalogue.FreeFrame(record);
    }
    EXPECT_EQ(id, c.first_id) << c.seeks.back() - t;
  }
}

TEST_F(CursorWalkTest, ReadingStartsAtTheEarliestFragmentAfterLoading) {
  EXPECT_EQ(NextIds(2), (std::vector<int64_t>{100, 103}));
}

TEST_F(CursorWalkTest, NegativeTimesAreRefusedAndChangeNothing) {
  testing::TraceCapture capture;
  EXPECT_EQ(catalogue_.SeekTime(-1), kFailure);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(Next().id, 100);
}

TEST_F(CursorWalkTest, TracesTheSeekAndTheOpen) {
  testing::TraceCapture capture;
  const int32_t t = static_cast<int32_t>(t0_);
  ASSERT_EQ(catalogue_.SeekTime(t + 22), kSuccess);
  const long long sought = (t + 22) * 1000000LL;
  const int32_t b_start = static_cast<int32_t>(At(1).record.data_start);
  const std::vector<std::string> expected = {
      "seek date time: 2021-03-01 10:00:22   \r\n",
      Format("Fragment seek  [%d-%d] %d \r\n", t, t + 10, t + 22),
      Format("Fragment seek  [%d-%d] %d \r\n", t + 20, t + 30, t + 22),
      Format("[%d - %d] \r\n", t + 20, t + 30),
      "seek out time: 2021-03-01 10:00:20   \r\n",
      Format("[sfragTime=%d; eFragTime=%d; seekTime=%d] sOffset=%d; seekOffset=-1\r\n", t + 20,
             t + 30, t + 22, b_start),
  };
  EXPECT_EQ(capture.lines(), expected);

  capture.Clear();
  ASSERT_EQ(catalogue_.SeekTime(t + 2), kSuccess);
  ASSERT_EQ(capture.lines().size(), 8u);
  EXPECT_EQ(capture.lines()[3], Format("[%lld - %lld] 0\r\n", sought - 20000000, t * 1000000LL));
  EXPECT_EQ(capture.lines()[7],
            Format("[sfragTime=%d; eFragTime=%d; seekTime=%d] sOffset=0; seekOffset=%d\r\n", t,
                   t + 10, t + 2, static_cast<int32_t>(OffsetInA(3))));
  capture.Clear();
  EXPECT_EQ(Next().id, 103);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{Format("[open seek] sOffset=0; seekOffset=%d\r\n",
                                             static_cast<int32_t>(OffsetInA(3)))}));
}

TEST_F(CursorWalkTest, AnUnopenableDataFileGivesTheErrorNumberAndReadingGoesOn) {
  std::filesystem::remove(folder_.path() / sb::DataFileName(3));
  // From B, which hands out nothing, on to C, whose file is gone.
  ASSERT_EQ(catalogue_.SeekTime(static_cast<int32_t>(t0_ + 22)), kSuccess);
  const Read failed = Next();
  EXPECT_EQ(failed.id, -1);
  EXPECT_EQ(failed.result, kFileNotFound);
  const Read after = Next();
  EXPECT_EQ(after.result, kSuccess);
  EXPECT_EQ(after.id, 400);
  EXPECT_EQ(At(2).file_no, 3);
}

TEST_F(CursorWalkTest, AHeldRecordIsNotReplaced) {
  FrameRecord held;
  FrameRecord* out = &held;
  catalogue_.ReadNextFrame(&out);
  EXPECT_EQ(out, &held);
  EXPECT_EQ(catalogue_.GetTotalBytes(), 0);
  catalogue_.FreeFrame(nullptr);
}

TEST_F(CursorWalkTest, ClearEmptiesTheCatalogueAndStopsTheCursor) {
  EXPECT_EQ(Next().id, 100);  // leaves the data file open
  EXPECT_EQ(catalogue_.Clear(), kSuccess);
  EXPECT_TRUE(catalogue_.fragments().empty());
  EXPECT_TRUE(catalogue_.days().empty());
  EXPECT_TRUE(catalogue_.loaded());
  EXPECT_EQ(Next().id, -1);
  EXPECT_EQ(catalogue_.SeekTime(static_cast<int32_t>(t0_)), kSuccess);
  EXPECT_EQ(Next().id, -1);
  EXPECT_EQ(catalogue_.LoadFolder(folder_.path().string().c_str()), kSuccess);
  EXPECT_TRUE(catalogue_.fragments().empty());
  EXPECT_EQ(catalogue_.GetTotalBytes(), 72);
}

TEST_F(FrameCursorTest, PlayTimeCountsWholeSecondsAndFramesWithoutARateAddNothing) {
  std::vector<sb::FrameSpec> frames;
  for (uint32_t i = 0; i < 24; ++i) {
    frames.push_back(Frame(1, t0_, i, 4));
  }
  frames.push_back(Frame(1, t0_, 24, 4, 0));
  frames.push_back(Frame(1, t0_, 25, 4));
  Load(Store({DataFile(1, {Span(t0_, t0_ + 10, frames)})}));
  EXPECT_EQ(NextIds(3), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(catalogue_.GetTotalSeconds(), 0);  // 120 ms
  NextIds(22);                                 // 24 frames at 25 and one without a rate
  EXPECT_EQ(catalogue_.GetTotalSeconds(), 0);
  EXPECT_EQ(Next().id, 25);
  EXPECT_EQ(catalogue_.GetTotalSeconds(), 1);
  EXPECT_EQ(catalogue_.GetTotalBytes(), 26 * 36);
}

TEST_F(FrameCursorTest, AnOutOfRangePayloadSizeEndsTheFragment) {
  std::vector<sb::FrameSpec> too_large = {Frame(1, t0_, 1, 4), Frame(kAudio, t0_, 2, 4),
                                          Frame(1, t0_, 3, 4)};
  too_large[1].payload_size = 1048577;
  std::vector<sb::FrameSpec> negative = {Frame(1, t0_ + 20, 4, 4), Frame(1, t0_ + 20, 5, 4)};
  negative[1].payload_size = -1;
  const std::vector<sb::FrameSpec> last = {Frame(1, t0_ + 40, 6, 4)};
  Load(Store({DataFile(1, {Span(t0_, t0_ + 10, too_large), Span(t0_ + 20, t0_ + 30, negative),
                           Span(t0_ + 40, t0_ + 50, last)})}));
  EXPECT_EQ(NextIds(5), (std::vector<int64_t>{1, 4, 6, -1, -1}));
}

}  // namespace
}  // namespace quodex
