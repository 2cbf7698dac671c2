/*
 * Builds small stores in memory, loads them through CQMRecordInfo and compares the fragments,
 * days, traces and log with what the specification of the store implies. A test fills a StoreSpec
 * using Span and File, the fixture's Load adds it to the in-memory file system and loads it, and
 * the results are then read from the fixture's catalogue. Specifications carry stored times while
 * the catalogue gives reduced ones, so expected values are written in reduced seconds and
 * converted on the way in. HeapOrder is an independent model of the ordering, against which
 * generated stores are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/record_info.h"
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "core/trace.h"
#include "platform/platform.h"
#include "support/catalogue_fixture.h"
#include "support/trace_capture.h"

namespace quodex {
namespace {

using storebuilder::DataFileSpec;
using storebuilder::FragmentSpec;
using storebuilder::FrameSpec;
using storebuilder::KeyFrameSpec;
using storebuilder::StoreSpec;

const std::string kRoot = "/card";

uint32_t Local(int year, int month, int day, int hour, int minute, int second) {
  return testing::LocalSeconds(year, month, day, hour, minute, second);
}

// Turns a reduced time, the form the catalogue reports, into the form written in a store. Leaving
// it out shifts a time by the clock bias.
uint32_t Stored(uint32_t reduced) {
  return testing::StoredSeconds(reduced);
}

using testing::Format;

// Takes reduced times and does not check their order, so tests can build empty or inverted spans.
// A frame takes 32 + 10 = 42 bytes in the file, which makes the default two frames 84 bytes; the
// checks on remaining rely on that.
FragmentSpec Span(uint32_t start, uint32_t end, int frames = 2) {
  FragmentSpec fragment;
  fragment.start_time = Stored(start);
  fragment.end_time = Stored(end);
  for (int i = 0; i < frames; ++i) {
    fragment.frames.push_back(FrameSpec{1, 25, Stored(start), 0, std::vector<uint8_t>(10, 7), {}});
  }
  return fragment;
}

DataFileSpec File(int32_t file_no, std::vector<FragmentSpec> fragments) {
  DataFileSpec file;
  file.file_no = file_no;
  file.fragments = std::move(fragments);
  return file;
}

// Members are built in this order and destroyed in reverse: the file system exists before store_
// takes its address, and the log folder and trace capture are in place before the catalogue. The
// catalogue goes first at the end, while what it uses still stands.
class CatalogueTest : public ::testing::Test {
 protected:
  // An ASSERT leaves just the function it stands in, so a failed load does not stop the calling
  // test. Tests therefore assert the size again before they index into the fragments.
  void Load(const StoreSpec& layout) {
    testing::AddStore(files_, kRoot, layout);
    ASSERT_EQ(catalogue_.LoadFolder(kRoot.c_str()), kSuccess);
  }
  // The size check here is not fatal and front() on an empty list is undefined, so callers first
  // assert that there is exactly one fragment.
  const Fragment& Only() {
    EXPECT_EQ(catalogue_.fragments().size(), 1u);
    return *catalogue_.fragments().front();
  }
  size_t TracesStartingWith(const std::string& start) const {
    size_t count = 0;
    for (const std::string& line : capture_.lines()) {
      // Searching backwards from position 0 can match at the very start only, which makes this a
      // prefix test.
      count += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
  }

  testing::ScopedLogFolder log_folder_;
  testing::MemoryFileSystem files_;
  testing::ScopedStoreFileSystem store_{&files_};
  testing::TraceCapture capture_;
  CQMRecordInfo catalogue_;
  const uint32_t t0_ = Local(2021, 3, 1, 10, 0, 0);
};

TEST_F(CatalogueTest, EmptyIndexLoadsOnceAndLaterFoldersOnlyChangeTheRoot) {
  files_.AddFile(platform::JoinPath(kRoot, "index"), {});
  ASSERT_EQ(catalogue_.LoadFolder(kRoot.c_str()), kSuccess);
  EXPECT_TRUE(catalogue_.loaded());
  EXPECT_TRUE(catalogue_.days().empty());
  const size_t opened = files_.opened().size();
  EXPECT_EQ(catalogue_.LoadFolder("/other"), kSuccess);
  // The second folder does not exist, yet the call succeeds: an unchanged count of opened files
  // shows that a loaded catalogue does not read again.
  EXPECT_EQ(files_.opened().size(), opened);
  EXPECT_EQ(catalogue_.root_folder(), "/other");
}

TEST_F(CatalogueTest, MissingIndexFailsAndALaterCallLoads) {
  EXPECT_EQ(catalogue_.LoadFolder(kRoot.c_str()), kEFail);
  EXPECT_FALSE(catalogue_.loaded());
  // The failed attempt must leave no traces and no state that would make the next call think the
  // catalogue is loaded.
  EXPECT_TRUE(capture_.lines().empty());
  StoreSpec layout;
  layout.index = {{0, 1, Stored(t0_), Stored(t0_ + 60)}};
  layout.data_files = {File(1, {Span(t0_, t0_ + 60)})};
  Load(layout);
  EXPECT_EQ(catalogue_.fragments().size(), 1u);
}

TEST_F(CatalogueTest, IndexRecordsAreUsedOnlyWithBothTimes) {
  StoreSpec layout;
  // The first two records each lack one time and are passed over. The third has both, and is used
  // although 9 comes after 5: the index times need only be nonzero, not ascending.
  layout.index = {{0, 1, 0, 5}, {0, 2, 5, 0}, {3, 3, 9, 5}};
  layout.index_tail = {1, 2, 3, 4, 5};  // 45 bytes: two whole records after the first
  layout.data_files = {File(1, {Span(t0_, t0_ + 60)}), File(2, {Span(t0_, t0_ + 60)}),
                       File(3, {Span(t0_, t0_ + 60)})};
  Load(layout);
  // Unused records are traced too. The five tail bytes are too few for a fourth record and leave
  // no trace.
  EXPECT_EQ(TracesStartingWith("[file="), 3u);
  ASSERT_EQ(catalogue_.fragments().size(), 1u);
  EXPECT_EQ(Only().file_no, 3);
  EXPECT_EQ(Only().chan, 3);
  // Files 1 and 2 exist and are sound, so their absence from this list shows that records without
  // both times do not even cause an open.
  const std::vector<std::string> expected_opens = {platform::JoinPath(kRoot, "index"),
                                                   platform::JoinPath(kRoot, "STV00003.DAT")};
  EXPECT_EQ(files_.opened(), expected_opens);
}

TEST_F(CatalogueTest, UnusableDataFilesContributeNothing) {
  StoreSpec layout;
  layout.index = {{0, 1, 1, 1}, {0, 2, 1, 1}, {0, 3, 1, 1}};
  DataFileSpec short_file = File(2, {Span(t0_, t0_ + 60)});
  // One byte less than the trailer region is enough to make the file unusable; the load still
  // succeeds and goes on to file 3.
  short_file.truncate_to = storebuilder::kTrailerRegionBytes - 1;
  layout.data_files = {short_file, File(3, {Span(t0_, t0_ + 60)})};  // STV00001 is missing
  Load(layout);
  ASSERT_EQ(catalogue_.fragments().size(), 1u);
  EXPECT_EQ(Only().file_no, 3);
}

TEST_F(CatalogueTest, FragmentsNeedAscendingTimesAndACutTableGivesWhatItHolds) {
  StoreSpec layout;
  layout.index = {{0, 1, 1, 1}};
  // Equal times, inverted times, then an ascending pair. A fragment needs a start strictly below
  // its end, so the third alone is kept.
  DataFileSpec file = File(1, {Span(t0_, t0_), Span(t0_ + 9, t0_ + 5), Span(t0_ + 100, t0_ + 160)});
  file.fragment_count = 65535;  // runs past the end of the file
  layout.data_files = {file};
  Load(layout);
  ASSERT_EQ(catalogue_.fragments().size(), 1u);
  const Fragment& fragment = Only();
  EXPECT_EQ(fragment.record.start_time, t0_ + 100);
  EXPECT_EQ(fragment.record.end_time, t0_ + 160);
  // A fresh fragment is positioned at its first data byte, with the whole of its data remaining.
  EXPECT_EQ(fragment.read_offset, static_cast<int32_t>(fragment.record.data_start));
  EXPECT_EQ(fragment.remaining, 2 * (32 + 10));
  // Every record the region holds is traced, the zero ones included.
  EXPECT_EQ(TracesStartingWith("      [frag "), (storebuilder::kTrailerRegionBytes - 20) / 36);
}

TEST_F(CatalogueTest, KeyFramesAreReversedReducedAndBoundedByTheFile) {
  StoreSpec layout;
  layout.index = {{0, 1, 1, 1}};
  FragmentSpec ascending = Span(t0_, t0_ + 60, 3);
  // The first field names a frame whose offset the entry is to carry. The FindKeyFrame test puts
  // -1 there and gives the offset itself in the second field.
  ascending.key_frames = {
      {0, 0, Stored(t0_), 0}, {1, 0, Stored(t0_ + 1), 500}, {2, 0, Stored(t0_ + 2), 0}};
  FragmentSpec fifty_bytes = Span(t0_ + 100, t0_ + 160);
  fifty_bytes.key_frames = {{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 3, 0}};
  FragmentSpec inverted = Span(t0_ + 200, t0_ + 260);
  inverted.key_frames = {{0, 0, 1, 0}};
  // An index that ends before it starts must give no entries; subtracting the two unsigned offsets
  // without a check would give a huge size.
  inverted.index_start = 1000;
  inverted.index_end = 900;
  FragmentSpec past_end = Span(t0_ + 300, t0_ + 360);
  past_end.key_frames = {{0, 0, 1, 0}};
  past_end.index_end = 0xffffffffu;  // absurd: only what the file holds is read
  FragmentSpec none = Span(t0_ + 400, t0_ + 460);
  DataFileSpec file = File(1, {ascending, fifty_bytes, inverted, past_end, none});
  // The entries follow the frames, fragment by fragment.
  const uint32_t second_index = storebuilder::FrameOffset(file, 4, 2) + 3 * 24;
  file.fragments[1].index_end = second_index + 50;
  // Taken after index_end is changed, so that it measures the same file that is loaded.
  const uint64_t file_size = storebuilder::BuildDataFile(file).size();
  layout.data_files = {file};
  Load(layout);
  const auto& fragments = catalogue_.fragments();
  ASSERT_EQ(fragments.size(), 5u);
  const auto& first = fragments[0]->key_frames;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].seconds, t0_);
  EXPECT_EQ(first[0].offset, fragments[0]->record.data_start);
  EXPECT_EQ(first[1].seconds, t0_ + 1);
  EXPECT_EQ(first[1].milliseconds, 500u);
  EXPECT_EQ(first[2].offset, storebuilder::FrameOffset(file, 0, 2));
  EXPECT_EQ(fragments[1]->key_frames.size(), 2u);
  EXPECT_TRUE(fragments[2]->key_frames.empty());
  // The entries are counted up to the end of the file, so whatever follows this fragment's single
  // entry is read as entries as well.
  EXPECT_EQ(fragments[3]->key_frames.size(),
            (file_size - fragments[3]->record.index_start) / kKeyFrameEntrySize);
  EXPECT_TRUE(fragments[4]->key_frames.empty());  // still catalogued
}

TEST_F(CatalogueTest, EqualStartTimesComeOutInHeapOrder) {
  StoreSpec layout;
  for (uint8_t chan = 0; chan < 4; ++chan) {
    layout.index.push_back({chan, chan + 1, 1, 1});
    layout.data_files.push_back(File(chan + 1, {Span(t0_, t0_ + 60)}));
  }
  Load(layout);
  std::vector<int32_t> channels;
  for (const auto& fragment : catalogue_.fragments()) {
    channels.push_back(fragment->chan);
  }
  // With equal starts the heap is 0 1 2 3. Taking 0 out moves the right child 2 to the top and
  // puts 3 in its place, giving 2 1 3; then 2 leaves, then 1, then 3.
  EXPECT_EQ(channels, (std::vector<int32_t>{0, 2, 1, 3}));
  for (int32_t chan = 0; chan < 4; ++chan) {
    // Four fragments share the day and the start time, so the channel has to decide the match.
    const Fragment* found = catalogue_.FindFragment("20210301", chan, static_cast<int32_t>(t0_));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->chan, chan);
  }
}

// The recorder's heap as the store's readers describe it: every fragment in,
// in the order found, then the smallest start out, again and again.
std::vector<std::pair<uint32_t, uint32_t>> HeapOrder(
    const std::vector<std::pair<uint32_t, uint32_t>>& found) {
  std::vector<std::pair<uint32_t, uint32_t>> heap;
  // Moves larger parents down into the hole until the item fits. The comparison is strict, so an
  // item stops below a parent with an equal start; this settles how ties come out.
  const auto sift_up = [&heap](size_t hole, std::pair<uint32_t, uint32_t> item) {
    while (hole > 0 && heap[(hole - 1) / 2].first > item.first) {
      heap[hole] = heap[(hole - 1) / 2];
      hole = (hole - 1) / 2;
    }
    heap[hole] = item;
  };
  for (const auto& item : found) {
    // Opens a slot at the end for the hole to start from; its value is overwritten by sift_up.
    heap.emplace_back();
    sift_up(heap.size() - 1, item);
  }
  std::vector<std::pair<uint32_t, uint32_t>> order;
  while (!heap.empty()) {
    order.push_back(heap.front());
    const auto last = heap.back();
    heap.pop_back();
    // The item just taken out was the last one, so there is nothing to put back.
    if (heap.empty()) {
      break;
    }
    size_t hole = 0;
    // Runs while the hole has two children, moving the smaller one up. On a tie the right child
    // moves, since the left is chosen only when the right is strictly larger.
    while (2 * hole + 2 < heap.size()) {
      const size_t child =
          heap[2 * hole + 2].first > heap[2 * hole + 1].first ? 2 * hole + 1 : 2 * hole + 2;
      heap[hole] = heap[child];
      hole = child;
    }
    // Here the hole has a left child and no right one. That child is the heap's last element, so
    // it moves up and the hole takes its place.
    if (2 * hole + 2 == heap.size()) {
      heap[hole] = heap.back();
      hole = heap.size() - 1;
    }
    // The hole was led to the bottom without looking at the former last item, which may be smaller
    // than the parents there, so it has to rise from the hole.
    sift_up(hole, last);
  }
  return order;
}

// Stores of several files, their tables in time order or not, with start
// times that repeat or never do: the catalogue's order is the heap's, ties
// included. Each fragment is told apart by its end time.
TEST_F(CatalogueTest, OrderIsTheHeapsWhateverTheFilesHold) {
  struct Case {
    int files;
    int per_file;
    uint32_t spread;  // start times drawn from t0 .. t0 + spread
    bool sorted_tables;
  } const cases[] = {
      {5, 40, 1000000, true},                                       // no two starts alike: merged
      {5, 40, 1000000, false}, {7, 30, 20, true},                   // many alike
      {7, 30, 20, false},      {1, 50, 5, false}, {3, 1, 1, true},  // every start alike
  };
  uint32_t seed = 12345;
  // A fixed seed makes each run draw the same times. The low bits of such a generator repeat
  // quickly, so they are shifted out. The seed runs on from case to case, so adding or moving a
  // case changes the draws of those after it.
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const Case& c : cases) {
    // The cases use the same root and the same file numbers, so each needs a file system of its
    // own.
    testing::MemoryFileSystem files;
    testing::ScopedStoreFileSystem store(&files);
    StoreSpec layout;
    std::vector<std::pair<uint32_t, uint32_t>> found;
    uint32_t id = 0;
    for (int f = 0; f < c.files; ++f) {
      std::vector<uint32_t> starts;
      for (int j = 0; j < c.per_file; ++j) {
        starts.push_back(t0_ + next() % c.spread);
      }
      if (c.sorted_tables) {
        std::sort(starts.begin(), starts.end());
      }
      std::vector<FragmentSpec> fragments;
      for (const uint32_t start : starts) {
        // The id grows with each fragment, so end less start is different for each one and the
        // pair identifies a fragment even where starts repeat.
        const uint32_t end = start + 100 + id++;
        fragments.push_back(Span(start, end, 1));
        // Recorded file by file and in table order, the order in which the catalogue comes upon
        // the fragments; HeapOrder needs it to settle ties.
        found.emplace_back(start, end);
      }
      layout.index.push_back({static_cast<uint8_t>(f), f + 1, 1, 1});
      layout.data_files.push_back(File(f + 1, std::move(fragments)));
    }
    testing::AddStore(files, kRoot, layout);
    CQMRecordInfo catalogue;
    ASSERT_EQ(catalogue.LoadFolder(kRoot.c_str()), kSuccess);
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const auto& fragment : catalogue.fragments()) {
      order.emplace_back(fragment->record.start_time, fragment->record.end_time);
    }
    EXPECT_EQ(order, HeapOrder(found)) << c.files << " files of " << c.per_file;
    size_t grouped = 0;
    for (const DayGroup& day : catalogue.days()) {
      for (const Fragment* fragment : day.fragments) {
        // Compares addresses, not contents: the days must point to the very fragments the
        // catalogue holds, in the same order, and the final count shows that none is left out.
        EXPECT_EQ(fragment, catalogue.fragments()[grouped++].get());
      }
    }
    EXPECT_EQ(grouped, order.size());
  }
}

TEST_F(CatalogueTest, DaysGroupByLocalStartDate) {
  const uint32_t late = Local(2021, 3, 1, 23, 50, 0);
  const uint32_t last = Local(2021, 3, 1, 23, 59, 59);
  const uint32_t midnight = Local(2021, 3, 2, 0, 0, 0);
  StoreSpec layout;
  layout.index = {{1, 1, 1, 1}, {2, 2, 1, 1}};
  // The late fragment runs 20 minutes, from 23:50 to 00:10, and still belongs to the first day,
  // because the start alone decides. The tables are out of order, so the days also depend on
  // sorting.
  layout.data_files = {File(1, {Span(midnight, midnight + 60), Span(late, late + 1200)}),
                       File(2, {Span(last, last + 30), Span(t0_, t0_ + 5)})};
  Load(layout);
  const auto& days = catalogue_.days();
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].year, 2021);
  EXPECT_EQ(days[0].month, 3);
  EXPECT_EQ(days[0].day, 1);
  ASSERT_EQ(days[0].fragments.size(), 3u);
  EXPECT_EQ(days[0].fragments[0]->record.start_time, t0_);
  EXPECT_EQ(days[0].fragments[1]->record.start_time, late);
  EXPECT_EQ(days[0].fragments[2]->record.start_time, last);
  EXPECT_EQ(days[1].day, 2);
  ASSERT_EQ(days[1].fragments.size(), 1u);

  EXPECT_NE(catalogue_.FindFragment("20210301", 1, static_cast<int32_t>(late)), nullptr);
  EXPECT_EQ(catalogue_.FindFragment("20210301", 2, static_cast<int32_t>(late)), nullptr);
  // 257 is 256 + 1, so it would pass for channel 1 if the channel were cut to one byte.
  EXPECT_EQ(catalogue_.FindFragment("20210301", 257, static_cast<int32_t>(late)), nullptr);
  EXPECT_EQ(catalogue_.FindFragment("20210303", 1, static_cast<int32_t>(late)), nullptr);
  // A day that is too short or not a number must find nothing.
  EXPECT_EQ(catalogue_.FindFragment("202103", 1, static_cast<int32_t>(late)), nullptr);
  EXPECT_EQ(catalogue_.FindFragment("day", 1, static_cast<int32_t>(late)), nullptr);
}

TEST_F(CatalogueTest, LongRootFoldersLoad) {
  const std::string root = "/" + std::string(300, 'r');
  StoreSpec layout;
  layout.index = {{0, 1, 1, 1}};
  layout.data_files = {File(1, {Span(t0_, t0_ + 60)})};
  testing::AddStore(files_, root, layout);
  ASSERT_EQ(catalogue_.LoadFolder(root.c_str()), kSuccess);
  EXPECT_EQ(catalogue_.fragments().size(), 1u);
  EXPECT_EQ(catalogue_.root_folder(), root);
}

// The trace lines and the log of one small load, to the byte.
TEST_F(CatalogueTest, TracesAndLog) {
  StoreSpec layout;
  layout.index = {{0, 1, 0, 0}, {4, 7, Stored(t0_), Stored(t0_ + 61)}};
  layout.data_files = {File(7, {Span(t0_ + 30, t0_ + 90), Span(t0_, t0_)})};
  Load(layout);
  const int32_t t = static_cast<int32_t>(t0_);
  const int32_t b = StoreClockBias();
  // A record without times is traced but kept out of the log, as the two expected texts below
  // show. Its zero times appear as -b.
  const std::string unused =
      Format("[file=0] file_no=1, chan=0; start_time=%d -- end_time=%d;\r\n", -b, -b);
  const std::string used =
      Format("[file=1] file_no=7, chan=4; start_time=%d -- end_time=%d;\r\n", t, t + 61);
  const std::string frag0 = Format("      [frag 0]    %d -- %d;\r\n", t + 30, t + 90);
  // The table entry with equal times is traced and logged like the other, but gets no dated line
  // since it is not catalogued.
  const std::string frag1 = Format("      [frag 1]    %d -- %d;\r\n", t, t);
  const std::string start = Format("[%d] 2021-03-01 10:00:30   ", t + 30);
  const std::string end = Format("[%d] 2021-03-01 10:01:30\r\n", t + 90);
  const std::vector<std::string> expected = {unused, used, frag0, frag1, start, end};
  EXPECT_EQ(capture_.lines(), expected);
  const std::string separator = "################################################\r\n";
  EXPECT_EQ(testing::ScopedLogFolder::ReadLog(),
            separator + used + frag0 + frag1 + separator + start + end);
}

// Key frames at T1 < T2 < T3 (whole seconds t0, t0 + 1 and t0 + 2 plus 500 ms).
TEST_F(CatalogueTest, FindKeyFrame) {
  StoreSpec layout;
  layout.index = {{0, 1, 1, 1}};
  FragmentSpec fragment = Span(t0_, t0_ + 60, 3);
  fragment.key_frames = {{-1, 100, Stored(t0_), 0},
                         {-1, 200, Stored(t0_ + 1), 0},
                         {-1, 0x90000000u, Stored(t0_ + 2), 500}};
  layout.data_files = {File(1, {fragment, Span(t0_ + 100, t0_ + 160)})};
  Load(layout);
  const Fragment& keyed = *catalogue_.fragments()[0];
  // Searches work in microseconds: the third key, at 2 seconds and 500 milliseconds, lies 2500000
  // after the first.
  const int64_t t1 = int64_t{t0_} * 1000000;
  const int64_t t3 = t1 + 2500000;
  // The answer is the last key at or before the time: 1.5 seconds in gives the key at 1 second. A
  // time before the first key gives offset 0 and seconds 0, and one past the last key gives -1.
  struct Case {
    int64_t time;
    int64_t offset;
    int64_t seconds;
  } const cases[] = {
      {t1 - 1, 0, 0},
      {t1, 100, t0_},
      {t1 + 1500000, 200, t0_ + 1},
      {t3, 0x90000000, t0_ + 2},  // from 2 GiB on, widened unsigned
      {t3 + 1, -1, -7},           // seconds left alone
  };
  for (const Case& c : cases) {
    // A value that no key has, so an untouched output can be told from one set to 0.
    int64_t seconds = -7;
    EXPECT_EQ(keyed.FindKeyFrame(c.time, &seconds), c.offset) << c.time;
    EXPECT_EQ(seconds, c.seconds) << c.time;
  }
  EXPECT_EQ(keyed.FindKeyFrame(t1, nullptr), 100);

  capture_.Clear();
  EXPECT_EQ(keyed.FindKeyFrame(t1 + 1, nullptr), 100);
  // The search traces the fragment's span and then the keys it looks at, up to the first one later
  // than the time. The key at 200 is therefore traced although 100 is returned.
  const std::vector<std::string> expected = {
      Format("[%d - %d] \r\n", static_cast<int32_t>(t0_), static_cast<int32_t>(t0_ + 60)),
      Format("[%lld - %lld] 100\r\n", static_cast<long long>(t1 + 1), static_cast<long long>(t1)),
      Format("[%lld - %lld] 200\r\n", static_cast<long long>(t1 + 1),
             static_cast<long long>(t1 + 1000000))};
  EXPECT_EQ(capture_.lines(), expected);

  const Fragment& bare = *catalogue_.fragments()[1];
  EXPECT_EQ(bare.FindKeyFrame(t1, nullptr), -1);
}

TEST_F(CatalogueTest, SetReadOffset) {
  StoreSpec layout;
  layout.index = {{0, 1, 1, 1}};
  layout.data_files = {File(1, {Span(t0_, t0_ + 60), Span(t0_ + 60, t0_ + 120)})};
  Load(layout);
  // Works on a copy, so moving the read position leaves the catalogue's fragment alone.
  Fragment fragment = *catalogue_.fragments()[1];
  const int32_t start = fragment.read_offset;
  // A negative offset is handed back but changes neither the position nor the remaining 84 bytes.
  EXPECT_EQ(fragment.SetReadOffset(-1), -1);
  EXPECT_EQ(fragment.read_offset, start);
  EXPECT_EQ(fragment.remaining, 84);
  EXPECT_EQ(fragment.SetReadOffset(start + 42), start + 42);
  // One frame of 42 bytes has been passed, so 84 - 42 remain; at data_end the count reaches 0.
  EXPECT_EQ(fragment.remaining, 42);
  fragment.SetReadOffset(static_cast<int32_t>(fragment.record.data_end));
  EXPECT_EQ(fragment.remaining, 0);
}

}  // namespace
}  // namespace quodex
