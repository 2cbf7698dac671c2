// Fault loops: the load of a small store and the playback of its fragments,
// run once for every file operation with each kind of fault. Each run must
// end in the documented result for that failure, or in the golden result
// when the fault does no harm, with every file closed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "catalogue/record_info.h"
#include "core/result_codes.h"
#include "reader/rec_file.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/faulty_file_system.h"
#include "support/memory_file_system.h"

namespace quodex {
namespace {

namespace sb = storebuilder;
using testing::FaultPlan;
using testing::FaultyFileSystem;
using Repeat = FaultPlan::Repeat;

// The playback test spells this number out in its paths, as file name and as day folder, so the
// two must change together.
constexpr uint32_t kStart = 1611561600;
const char kRoot[] = "card";

// Holds copies, so the golden result can be compared after the catalogue it came from is gone.
struct FragmentSnapshot {
  int32_t chan;
  int32_t file_no;
  FragmentRecord record;
  std::vector<KeyFrameEntry> key_frames;
};

std::vector<FragmentSnapshot> Snapshot(const CQMRecordInfo& catalogue) {
  std::vector<FragmentSnapshot> snapshot;
  for (const auto& fragment : catalogue.fragments()) {
    snapshot.push_back({fragment->chan,
                        fragment->file_no,
                        fragment->record,
                        {fragment->key_frames.begin(), fragment->key_frames.end()}});
  }
  return snapshot;
}

bool SameRecord(const FragmentRecord& a, const FragmentRecord& b) {
  return a.start_time == b.start_time && a.end_time == b.end_time && a.data_start == b.data_start &&
         a.data_end == b.data_end && a.index_start == b.index_start && a.index_end == b.index_end;
}

bool SameEntry(const KeyFrameEntry& a, const KeyFrameEntry& b) {
  return a.offset == b.offset && a.seconds == b.seconds && a.milliseconds == b.milliseconds;
}

// A key-frame index read short keeps its newest entries: a tail of the list.
bool IsTailOf(const std::vector<KeyFrameEntry>& part, const std::vector<KeyFrameEntry>& whole) {
  // The size test has to come first: with a longer part, the iterator would be moved to before the
  // list's beginning. With 2 entries against 3, the comparison starts at the second; an empty part
  // always fits.
  return part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(),
                    whole.end() - static_cast<std::ptrdiff_t>(part.size()), SameEntry);
}

// The record must match in full even after a fault, while key frames may be missing from the front
// of the list. With exact set, none may be missing.
bool IsPartOf(const FragmentSnapshot& part, const FragmentSnapshot& whole, bool exact) {
  return part.chan == whole.chan && part.file_no == whole.file_no &&
         SameRecord(part.record, whole.record) &&
         (exact ? part.key_frames.size() == whole.key_frames.size() : true) &&
         IsTailOf(part.key_frames, whole.key_frames);
}

struct DeliveredFrame {
  int32_t kind;
  uint64_t pts;
  std::vector<uint8_t> data;
  bool operator==(const DeliveredFrame&) const = default;
};

// Reads until the reader says 1.
std::vector<DeliveredFrame> ReadAll(CRecFile& reader) {
  std::vector<DeliveredFrame> frames;
  // Bounds the loop, so a reader that never reports its end cannot hang the test.
  for (int guard = 0; guard < 100; ++guard) {
    alignas(8) FrameInfo info{};
    if (reader.ReadFrame(&info, 0) != kSuccess) {
      EXPECT_EQ(info.deliveredSize, 0);
      break;
    }
    const uint64_t pts = info.pts;
    // The bytes are copied, so frames stay comparable whatever the reader does with its buffer on
    // the next read.
    frames.push_back({info.kind, pts, std::vector<uint8_t>(info.data, info.data + info.dataSize)});
  }
  return frames;
}

bool IsPrefixOf(const std::vector<DeliveredFrame>& part, const std::vector<DeliveredFrame>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every kind of fault at every operation a clean run makes, and one beyond.
std::vector<FaultPlan> Plans(uint64_t operations, uint64_t opens, uint64_t largest_file) {
  std::vector<FaultPlan> plans;
  // The last value lies one past the final operation of a clean run, giving a plan that should not
  // strike. Ten operations, for example, give 11 positions and 22 plans.
  for (uint64_t k = 0; k <= operations; ++k) {
    plans.push_back({Repeat::kOnce, k, 0, {}, {}});
    plans.push_back({Repeat::kFromThenOn, k, 0, {}, {}});
  }
  for (const size_t cap : {1, 3, 19, 33}) {
    plans.push_back({Repeat::kNone, 0, cap, {}, {}});
  }
  // Tries an end of file at every offset, so headers, tables and entries are also cut in their
  // middle.
  for (uint64_t end = 0; end <= largest_file; ++end) {
    plans.push_back({Repeat::kNone, 0, 0, end, {}});
  }
  for (uint64_t j = 0; j <= opens; ++j) {
    plans.push_back({Repeat::kNone, 0, 0, {}, j});
  }
  return plans;
}

std::string Describe(const FaultPlan& plan) {
  // Limits that are not set are printed as the largest 64-bit number, which keeps them apart from
  // a real 0.
  return (::testing::Message() << "operation " << plan.operation << " repeat "
                               << static_cast<int>(plan.repeat) << " cap " << plan.read_cap
                               << " end " << plan.end_of_file.value_or(~0ull) << " open "
                               << plan.failing_open.value_or(~0ull))
      .GetString();
}

// Faults that change nothing a reader can see.
bool IsHarmless(const FaultPlan& plan, const FaultyFileSystem& files, uint64_t file_size) {
  // A shortened file is judged by where it ends, compared with the last byte a clean run needs;
  // other plans are judged by whether the fault came up.
  if (plan.end_of_file) {
    return *plan.end_of_file >= file_size;
  }
  return !files.faulted();
}

// The offset past the last byte that a clean load or playback reads in any
// file of the store: an end of file from there on does no harm.
uint64_t LastByteRead(const sb::StoreSpec& layout) {
  // The index counts in full. For a data file the furthest byte needed is the end of the used part
  // of the fragment table, which lies in the trailer region at the file's end.
  uint64_t last = sb::BuildIndex(layout).size();
  for (const sb::DataFileSpec& data_file : layout.data_files) {
    const uint64_t trailer_at = sb::BuildDataFile(data_file).size() - sb::kTrailerRegionBytes;
    last = std::max<uint64_t>(
        last, trailer_at + kTrailerHeaderSize + data_file.fragments.size() * kFragmentRecordSize);
  }
  return last;
}

class FaultLoopTest : public ::testing::Test {
 protected:
  // The store goes into the plain file system once; each run lays a fresh faulty one over it, so
  // faults do not carry over to the next run.
  FaultLoopTest() { testing::AddStore(files_, kRoot, spec_); }

  testing::ScopedLogFolder log_folder_;
  const sb::StoreSpec spec_ = sb::SampleStore(kStart);
  testing::MemoryFileSystem files_;
};

TEST_F(FaultLoopTest, LoadEndsInTheDocumentedResultForEveryFault) {
  std::vector<FragmentSnapshot> golden;
  uint64_t operations = 0;
  uint64_t opens = 0;
  {
    // An empty plan makes this the reference run. It gives the golden fragments as well as the
    // numbers of operations and opens from which the plans are made.
    FaultyFileSystem clean(files_, {});
    testing::ScopedStoreFileSystem store(&clean);
    CQMRecordInfo catalogue;
    ASSERT_EQ(catalogue.LoadFolder(kRoot), kSuccess);
    golden = Snapshot(catalogue);
    operations = clean.operations();
    // Read before the faulty runs, which use the same underlying files and could add to the list.
    opens = files_.opened().size();
  }
  ASSERT_EQ(golden.size(), 3u);
  const uint64_t largest = LastByteRead(spec_);
  size_t runs = 0;
  for (const FaultPlan& plan : Plans(operations, opens, largest)) {
    SCOPED_TRACE(Describe(plan));
    FaultyFileSystem faulty(files_, plan);
    testing::ScopedStoreFileSystem store(&faulty);
    CQMRecordInfo catalogue;
    const int32_t result = catalogue.LoadFolder(kRoot);
    ++runs;
    EXPECT_EQ(faulty.open_files(), 0);
    // Only an index that cannot be opened or measured fails the load.
    const bool index_lost = (plan.repeat != Repeat::kNone && plan.operation <= 1) ||
                            (plan.failing_open && *plan.failing_open == 0);
    // Operations 0 and 1 are the opening and the measuring of the index, so a fault at either,
    // once or lasting, leaves nothing to load. Later faults cost fragments or key frames, but the
    // load still succeeds.
    if (index_lost) {
      EXPECT_EQ(result, kEFail);
      EXPECT_FALSE(catalogue.loaded());
      EXPECT_TRUE(catalogue.fragments().empty());
      continue;
    }
    ASSERT_EQ(result, kSuccess);
    EXPECT_TRUE(catalogue.loaded());
    const std::vector<FragmentSnapshot> found = Snapshot(catalogue);
    const bool harmless = IsHarmless(plan, faulty, largest);
    // A harmful fault may lose fragments, so the count is compared only for harmless ones.
    // Whatever is found must still be part of a golden fragment.
    if (harmless) {
      EXPECT_EQ(found.size(), golden.size());
    }
    size_t grouped = 0;
    for (const DayGroup& day : catalogue.days()) {
      grouped += day.fragments.size();
    }
    // Even after a partial load, the days must hold as many fragments as the catalogue lists.
    EXPECT_EQ(grouped, found.size());
    for (const FragmentSnapshot& fragment : found) {
      EXPECT_TRUE(std::any_of(
          golden.begin(), golden.end(),
          [&](const FragmentSnapshot& whole) { return IsPartOf(fragment, whole, harmless); }))
          << "fragment starting at " << fragment.record.start_time;
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
  // Guards against a plan list that came out nearly empty, with which the loop would pass without
  // testing much.
  EXPECT_GT(runs, 100u);
}

// The catalogue is loaded once without faults; the faults hit the readers.
class PlaybackFaultLoopTest : public FaultLoopTest {
 protected:
  PlaybackFaultLoopTest() {
    // This override lasts until the constructor returns; the tests then install their own faulty
    // file system for the readers.
    testing::ScopedStoreFileSystem store(&files_);
    EXPECT_EQ(service_.CheckFolder(kRoot, 0, 0, 0, 0, 0, 1), kSuccess);
    ReplaceSearchServiceForTesting(&service_);
  }
  // The destructor's body runs before service_ is destroyed, so the replacement is withdrawn while
  // the object still exists.
  ~PlaybackFaultLoopTest() override { ReplaceSearchServiceForTesting(nullptr); }

  CFileSearchZKR service_;
};

// The path, channel and key fields are written by hand, while start_pts and frames are filled from
// a clean run. A key_time of 0 means that no key-frame seek is made.
struct Golden {
  std::string path;
  int32_t channel;
  uint64_t start_pts;
  std::vector<DeliveredFrame> frames;
  uint64_t key_time;     // of the second key frame, when there is one
  size_t key_frame = 0;  // the frame it names
};

TEST_F(PlaybackFaultLoopTest, PlaybackEndsInTheDocumentedResultForEveryFault) {
  const std::vector<Golden> fragments = {
      {"card\\20210125\\1611561600.dat", 1, 0, {}, uint64_t{kStart + 1} * 1000000u, 3},
      {"card\\20210125\\1611561700.dat", 1, 0, {}, 0, 0},
  };
  const uint64_t largest = LastByteRead(spec_);
  size_t runs = 0;
  // Iterates over copies, because the clean run below fills in fields and the list itself is
  // const.
  for (Golden golden : fragments) {
    SCOPED_TRACE(golden.path);
    uint64_t operations = 0;
    {
      FaultyFileSystem clean(files_, {});
      testing::ScopedStoreFileSystem store(&clean);
      int32_t code = -1;
      CRecFile* reader = service_.OpenFile(golden.path.c_str(), golden.channel, 0, 0, 0, &code);
      ASSERT_NE(reader, nullptr);
      FileInfo info;
      reader->GetFileInfo(&info);
      golden.start_pts = info.startPts;
      golden.frames = ReadAll(*reader);
      // The clean run makes the same calls in the same order as the faulty loop below: read, seek
      // to the beginning, read, seek to the key frame, read. Otherwise the operation count would
      // not cover the positions where faults are to strike. A call added to one must be added to
      // the other.
      reader->SeekBegin();
      ReadAll(*reader);
      if (golden.key_time != 0) {
        reader->SeekIFrame(golden.key_time, 0);
        ReadAll(*reader);
      }
      delete reader;
      operations = clean.operations();
    }
    ASSERT_FALSE(golden.frames.empty());
    for (const FaultPlan& plan : Plans(operations, 1, largest)) {
      SCOPED_TRACE(Describe(plan));
      FaultyFileSystem faulty(files_, plan);
      testing::ScopedStoreFileSystem store(&faulty);
      ++runs;
      int32_t code = -1;
      CRecFile* reader = service_.OpenFile(golden.path.c_str(), golden.channel, 0, 0, 0, &code);
      // Operation 0 is the opening of the data file. If it fails, no reader is returned, so there
      // is nothing to read or delete.
      const bool data_file_lost = (plan.repeat != Repeat::kNone && plan.operation == 0) ||
                                  (plan.failing_open && *plan.failing_open == 0);
      if (data_file_lost) {
        EXPECT_EQ(reader, nullptr);
        EXPECT_EQ(code, kFailure);
        EXPECT_EQ(faulty.open_files(), 0);
        continue;
      }
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(code, kSuccess);
      FileInfo info;
      reader->GetFileInfo(&info);
      const uint64_t start_pts = info.startPts;
      // A first header that could not be read gives 0.
      EXPECT_TRUE(start_pts == golden.start_pts || start_pts == 0);

      const std::vector<DeliveredFrame> first = ReadAll(*reader);
      // A fault may end the frames early, but those delivered must be the golden ones from the
      // first on, with none altered or skipped.
      EXPECT_TRUE(IsPrefixOf(first, golden.frames)) << first.size() << " frames";
      // Operations count from 0, so the number made so far is also the number of the next one, the
      // seek's own.
      const uint64_t before_seek = faulty.operations();
      // A failed seek is reported, and nothing is read from where it left.
      const bool seek_failed = reader->SeekBegin() != kSuccess;
      // If 12 operations came before, a single fault at 12 fails the seek and one at 5 does not,
      // as it is already over; a lasting fault from 5 on does.
      EXPECT_EQ(seek_failed,
                faulty.faulted() && plan.repeat != Repeat::kNone && plan.operation <= before_seek &&
                    (plan.repeat == Repeat::kFromThenOn || plan.operation == before_seek));
      const std::vector<DeliveredFrame> second = ReadAll(*reader);
      if (seek_failed) {
        EXPECT_TRUE(second.empty());
      }
      EXPECT_TRUE(IsPrefixOf(second, golden.frames)) << second.size() << " frames";
      // A single fault that struck before the seek must leave no mark: after SeekBegin the reader
      // has to deliver the complete golden list again.
      const bool fault_passed = plan.repeat == Repeat::kOnce && plan.operation < before_seek;
      if (IsHarmless(plan, faulty, largest) || fault_passed) {
        EXPECT_EQ(second, golden.frames);
      }
      // A fault may also make this seek fail, which is accepted. If it reports success, the frames
      // must start at the one the key names, frame 3 for the first fragment.
      if (golden.key_time != 0 && reader->SeekIFrame(golden.key_time, 0) == kSuccess) {
        const std::vector<DeliveredFrame> from_key = ReadAll(*reader);
        const std::vector<DeliveredFrame> expected(
            golden.frames.begin() + static_cast<std::ptrdiff_t>(golden.key_frame),
            golden.frames.end());
        EXPECT_TRUE(IsPrefixOf(from_key, expected)) << from_key.size() << " frames";
      }
      // The caller owns the reader and deletes it before counting, since an open reader may still
      // hold its file.
      delete reader;
      EXPECT_EQ(faulty.open_files(), 0);
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
  EXPECT_GT(runs, 100u);
}

}  // namespace
}  // namespace quodex
