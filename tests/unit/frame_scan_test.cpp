#include "format/frame_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store_builder.h"

namespace quodex {
namespace {

namespace sb = quodex::storebuilder;

constexpr uint32_t kStart = 1611561600;
// Key-frame entries of footage from this second on hold, 20 bytes into each,
// a header of type 2 at 25 frames a second whose payload size is the next
// entry's offset: sane by itself, so only the chaining keeps them out.
constexpr uint32_t kHeaderLikeStart = 0x60190200;
constexpr uint8_t kIdrByte = 0x65;
constexpr uint8_t kSliceByte = 0x41;

// Filler that reads as no header wherever a search lands in it.
constexpr uint8_t kFill = 0x5A;

sb::FrameSpec Frame(uint8_t type, uint32_t seconds, uint32_t microseconds, size_t size) {
  sb::FrameSpec frame;
  frame.frame_type = type;
  frame.seconds = seconds;
  frame.microseconds = microseconds;
  frame.payload.assign(size, kFill);
  if (size > 0) {
    frame.payload[0] = type == 1 ? kIdrByte : kSliceByte;
  }
  return frame;
}

// A stretch of recording: video at 25 frames a second (a key frame every
// tenth), audio beside every third frame, a position every 25th.
std::vector<sb::FrameSpec> Drive(uint32_t seconds, size_t video_frames) {
  std::vector<sb::FrameSpec> frames;
  for (size_t i = 0; i < video_frames; ++i) {
    const uint64_t at = i * 40000;
    const auto second = static_cast<uint32_t>(seconds + at / 1000000);
    const auto micro = static_cast<uint32_t>(at % 1000000);
    frames.push_back(Frame(i % 10 == 0 ? 1 : 2, second, micro, 300 + (i * 37) % 500));
    if (i % 3 == 0) {
      frames.push_back(Frame(3, second, micro + 100, 8 + 64));
    }
    if (i % 25 == 0) {
      frames.push_back(Frame(4, second, micro + 200, 20));
    }
  }
  return frames;
}

sb::FragmentSpec Fragment(std::vector<sb::FrameSpec> frames, bool with_index = true) {
  sb::FragmentSpec fragment;
  fragment.start_time = frames.front().seconds;
  fragment.end_time = frames.back().seconds + 1;
  fragment.frames = std::move(frames);
  if (with_index) {
    for (size_t i = 0; i < fragment.frames.size(); ++i) {
      const sb::FrameSpec& frame = fragment.frames[i];
      if (frame.frame_type == 1) {
        fragment.key_frames.push_back(
            {static_cast<int>(i), 0, frame.seconds, frame.microseconds / 1000});
      }
    }
  }
  return fragment;
}

using KeyRule = std::function<bool(const sb::FrameSpec&)>;

bool TypeOneIsKey(const sb::FrameSpec& frame) {
  return frame.frame_type == 1;
}

// What the scan must report for frames [first, last) of a fragment the
// builder laid out.
RecoveredFragment Expected(const sb::DataFileSpec& layout, size_t fragment, size_t first,
                           size_t last, const KeyRule& key = TypeOneIsKey) {
  const auto& frames = layout.fragments[fragment].frames;
  RecoveredFragment expected;
  expected.data_start = sb::FrameOffset(layout, fragment, first);
  expected.data_end = sb::FrameOffset(layout, fragment, last);
  expected.start_time = frames[first].seconds;
  expected.end_time = frames[last - 1].seconds + 1;
  for (size_t i = first; i < last; ++i) {
    ++expected.frames;
    if (frames[i].frame_type == 1 || frames[i].frame_type == 2) {
      ++expected.video_frames;
      if (key(frames[i])) {
        expected.key_frames.push_back({sb::FrameOffset(layout, fragment, i), frames[i].seconds,
                                       frames[i].microseconds / 1000});
      }
    }
  }
  return expected;
}

RecoveredFragment Marked(RecoveredFragment fragment, bool older, bool cut) {
  fragment.older = older;
  fragment.cut = cut;
  return fragment;
}

RecoveredFragment Shifted(RecoveredFragment fragment, uint64_t by) {
  fragment.data_start += by;
  fragment.data_end += by;
  for (RecoveredKeyFrame& key : fragment.key_frames) {
    key.offset += by;
  }
  return fragment;
}

enum class ReadMode {
  kWhole,        // read gives what is asked, fewer only at the end
  kClaimsMore,   // read answers more than it was asked for
  kStopsAt4096,  // read gives nothing past byte 4096 whatever file_size says
};

struct Case {
  std::string name;
  std::vector<uint8_t> bytes;
  ScanOptions options;
  std::vector<RecoveredFragment> expected;
  ReadMode mode = ReadMode::kWhole;
};

uint64_t IndexStart(const sb::DataFileSpec& layout) {
  const size_t last = layout.fragments.size() - 1;
  return sb::FrameOffset(layout, last, layout.fragments[last].frames.size());
}

uint64_t IndexBytes(const sb::FragmentSpec& fragment) {
  return fragment.key_frames.size() * 24;
}

ScanOptions OptionsFor(const std::vector<uint8_t>& bytes) {
  ScanOptions options;
  options.file_size = bytes.size();
  return options;
}

// A power cut: the table counts only the first fragment; the second's frames
// and its key-frame index are listed nowhere.
Case UncountedLastFragment() {
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(kStart, 60)), Fragment(Drive(kStart + 4, 90))};
  layout.fragment_count = 1;
  Case test{"uncounted last fragment", sb::BuildDataFile(layout), {}, {}};
  test.options = OptionsFor(test.bytes);
  const uint64_t index = IndexStart(layout);
  test.options.excluded = {{test.bytes.size() - sb::kTrailerRegionBytes, test.bytes.size()},
                           {sb::FrameOffset(layout, 0, 0), sb::FrameOffset(layout, 1, 0)},
                           {index, index + IndexBytes(layout.fragments[0])}};
  test.options.listed_until = layout.fragments[0].end_time;
  test.options.frame_rates = {25};
  // The caller's test decides, not the frame type.
  test.options.is_key_frame = [](std::span<const uint8_t> payload) {
    return !payload.empty() && payload[0] == kSliceByte;
  };
  const KeyRule slices = [](const sb::FrameSpec& frame) { return frame.frame_type == 2; };
  test.expected = {Expected(layout, 1, 0, layout.fragments[1].frames.size(), slices)};
  return test;
}

// Fragments split by a jump forward and by time going back; nothing is
// excluded, so the key-frame indexes and the trailer region are scanned too
// (zeroed, or with the table as the builder writes it).
std::vector<Case> SplitsAndUnlistedStructures(uint32_t start) {
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(start + 100, 40)), Fragment(Drive(start + 120, 30)),
                      Fragment(Drive(start + 10, 30))};
  const std::vector<RecoveredFragment> expected = {
      Expected(layout, 0, 0, layout.fragments[0].frames.size()),
      Expected(layout, 1, 0, layout.fragments[1].frames.size()),
      // The last frame has a key-frame index behind it: it is whole all the same.
      Marked(Expected(layout, 2, 0, layout.fragments[2].frames.size()), true, false)};
  Case with_table{
      "time jump and step back, trailer table scanned", sb::BuildDataFile(layout), {}, expected};
  with_table.options = OptionsFor(with_table.bytes);
  Case zeroed = with_table;
  zeroed.name = "zeroed trailer region";
  std::fill(zeroed.bytes.end() - sb::kTrailerRegionBytes, zeroed.bytes.end(), uint8_t{0});
  // A listed fragment ending after them all makes every one older.
  Case listed = with_table;
  listed.name = "before the listed footage";
  listed.options.listed_until = start + 5000;
  for (RecoveredFragment& fragment : listed.expected) {
    fragment.older = true;
  }
  // Frames only up to the key-frame indexes, which then end the file.
  Case indexes_last = with_table;
  indexes_last.name = "key-frame indexes at the end of the file";
  indexes_last.bytes.resize(indexes_last.bytes.size() - sb::kTrailerRegionBytes);
  indexes_last.options = OptionsFor(indexes_last.bytes);
  std::vector<Case> cases = {with_table, zeroed, listed, indexes_last};
  for (Case& test : cases) {
    test.name += " from " + std::to_string(start);
  }
  return cases;
}

// A file of frames only (no trailer region), cut at various points of the
// frame at index kCutFrame.
std::vector<Case> CutFiles() {
  constexpr size_t kCutFrame = 50;
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(kStart, 60), false)};
  const uint64_t frame = sb::FrameOffset(layout, 0, kCutFrame);
  const std::vector<uint8_t> whole = sb::BuildDataFile(layout);
  std::vector<Case> cases;
  for (const auto& [name, cut_at] : std::vector<std::pair<std::string, uint64_t>>{
           {"cut between frames", frame},
           {"cut in a header", frame + 10},
           {"cut in a payload", frame + sb::kFrameHeaderBytes + 5}}) {
    Case test{name,
              std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut_at)),
              {},
              {}};
    test.options = OptionsFor(test.bytes);
    test.expected = {Marked(Expected(layout, 0, 0, kCutFrame), false, true)};
    cases.push_back(test);
  }
  // The same file as a read that ends early behind a file size that lies.
  Case lying = cases.back();
  lying.name = "file size larger than what read gives";
  lying.options.file_size += 50 * 1024 * 1024;
  cases.push_back(lying);
  Case greedy = cases.front();
  greedy.name = "read claims more than it was asked for";
  greedy.mode = ReadMode::kClaimsMore;
  cases.push_back(greedy);
  Case stops = cases.front();
  stops.name = "read gives out early";
  stops.mode = ReadMode::kStopsAt4096;
  size_t whole_frames = 0;
  while (sb::FrameOffset(layout, 0, whole_frames + 1) <= 4096) {
    ++whole_frames;
  }
  stops.expected = {Marked(Expected(layout, 0, 0, whole_frames), false, true)};
  cases.push_back(stops);
  return cases;
}

// Junk inside a fragment: the frame before it has no header behind it and
// is not taken (the last, before the key-frame index, is); the scan finds its
// way back to the frames after the junk.
Case JunkBetweenFrames() {
  constexpr size_t kJunkBefore = 30;
  constexpr size_t kJunkBytes = 777;
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(kStart, 60))};
  Case test{"junk between frames", sb::BuildDataFile(layout), {}, {}};
  const uint64_t junk_at = sb::FrameOffset(layout, 0, kJunkBefore);
  std::vector<uint8_t> junk(kJunkBytes);
  std::mt19937 random(7);
  for (uint8_t& byte : junk) {
    byte = static_cast<uint8_t>(random());
  }
  test.bytes.insert(test.bytes.begin() + static_cast<long>(junk_at), junk.begin(), junk.end());
  test.options = OptionsFor(test.bytes);
  const size_t count = layout.fragments[0].frames.size();
  test.expected = {Expected(layout, 0, 0, kJunkBefore - 1),
                   Shifted(Expected(layout, 0, kJunkBefore, count), kJunkBytes)};
  return test;
}

// Excluded ranges are never read as frames: one cuts a fragment in two, one
// hides a whole fragment.
Case ExcludedRanges() {
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(kStart, 40)), Fragment(Drive(kStart + 100, 40))};
  Case test{"excluded ranges", sb::BuildDataFile(layout), {}, {}};
  test.options = OptionsFor(test.bytes);
  const size_t second = layout.fragments[1].frames.size();
  test.options.excluded = {{sb::FrameOffset(layout, 1, 0), sb::FrameOffset(layout, 1, second)},
                           {sb::FrameOffset(layout, 0, 10), sb::FrameOffset(layout, 0, 20)},
                           {test.bytes.size() - 10, test.bytes.size() + 1000}};
  test.expected = {Expected(layout, 0, 0, 10),
                   Expected(layout, 0, 20, layout.fragments[0].frames.size())};
  return test;
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {UncountedLastFragment(), JunkBetweenFrames(), ExcludedRanges()};
  for (auto more : {SplitsAndUnlistedStructures(kStart),
                    SplitsAndUnlistedStructures(kHeaderLikeStart), CutFiles()}) {
    for (Case& test : more) {
      cases.push_back(std::move(test));
    }
  }
  return cases;
}

struct Reader {
  std::vector<RecoveredFragment> Scan(const ScanOptions& options) {
    const ScanRead read = [this](uint64_t offset, std::span<uint8_t> out) -> size_t {
      ++calls;
      const uint64_t available = mode == ReadMode::kStopsAt4096 ? 4096 : bytes.size();
      if (offset >= available) {
        return 0;
      }
      const auto count = static_cast<size_t>(std::min<uint64_t>(out.size(), available - offset));
      std::memcpy(out.data(), bytes.data() + offset, count);
      return mode == ReadMode::kClaimsMore ? out.size() + 4096 : count;
    };
    return ScanForFrames(read, options);
  }
  std::vector<uint8_t> bytes;
  ReadMode mode = ReadMode::kWhole;
  size_t calls = 0;
};

void ExpectSame(const RecoveredFragment& got, const RecoveredFragment& want) {
  EXPECT_EQ(got.data_start, want.data_start);
  EXPECT_EQ(got.data_end, want.data_end);
  EXPECT_EQ(got.start_time, want.start_time);
  EXPECT_EQ(got.end_time, want.end_time);
  EXPECT_EQ(got.frames, want.frames);
  EXPECT_EQ(got.video_frames, want.video_frames);
  EXPECT_EQ(got.older, want.older);
  EXPECT_EQ(got.cut, want.cut);
  ASSERT_EQ(got.key_frames.size(), want.key_frames.size());
  for (size_t i = 0; i < got.key_frames.size(); ++i) {
    EXPECT_EQ(got.key_frames[i].offset, want.key_frames[i].offset) << "key frame " << i;
    EXPECT_EQ(got.key_frames[i].seconds, want.key_frames[i].seconds) << "key frame " << i;
    EXPECT_EQ(got.key_frames[i].milliseconds, want.key_frames[i].milliseconds) << "key frame " << i;
  }
}

TEST(FrameScan, FindsExactlyTheFramesOutsideTheExcludedRanges) {
  for (const Case& test : Cases()) {
    SCOPED_TRACE(test.name);
    Reader reader{test.bytes, test.mode};
    const std::vector<RecoveredFragment> found = reader.Scan(test.options);
    ASSERT_EQ(found.size(), test.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      SCOPED_TRACE("fragment " + std::to_string(i));
      ExpectSame(found[i], test.expected[i]);
    }
    // The file is read in large blocks, not frame by frame.
    EXPECT_LE(reader.calls, test.bytes.size() / (1024 * 1024) + 3);
  }
}

TEST(FrameScan, KeyTestSeesOnlyVideoPayloads) {
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(kStart, 30), false)};
  layout.truncate_to = sb::FrameOffset(layout, 0, layout.fragments[0].frames.size());
  Reader reader{sb::BuildDataFile(layout)};
  ScanOptions options = OptionsFor(reader.bytes);
  size_t tested = 0;
  options.is_key_frame = [&](std::span<const uint8_t> payload) {
    ++tested;
    EXPECT_TRUE(payload[0] == kIdrByte || payload[0] == kSliceByte);
    EXPECT_EQ(payload[1], kFill);
    return false;
  };
  const auto found = reader.Scan(options);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(tested, found[0].video_frames);
  EXPECT_EQ(found[0].video_frames, 30u);
  EXPECT_TRUE(found[0].key_frames.empty());
}

// Random bytes hold no frames; frames among them are found exactly, with no
// frame taken from the random bytes around them, whatever rates are allowed.
TEST(FrameScan, RandomBytesYieldNothingButTheFramesAmongThem) {
  sb::DataFileSpec layout;
  layout.fragments = {Fragment(Drive(kStart, 25), false)};
  layout.truncate_to = sb::FrameOffset(layout, 0, layout.fragments[0].frames.size());
  const std::vector<uint8_t> frames = sb::BuildDataFile(layout);
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<uint8_t> noise(3 * 1024 * 1024 + 17);
    for (uint8_t& byte : noise) {
      byte = static_cast<uint8_t>(random());
    }
    Reader alone{noise};
    EXPECT_TRUE(alone.Scan(OptionsFor(noise)).empty());

    Reader mixed{noise};
    const size_t at = 1024 * 1024 + seed;
    mixed.bytes.insert(mixed.bytes.begin() + static_cast<long>(at), frames.begin(), frames.end());
    const auto found = mixed.Scan(OptionsFor(mixed.bytes));
    ASSERT_EQ(found.size(), 1u);
    // The last frame has random bytes behind it, no header.
    ExpectSame(found[0],
               Shifted(Expected(layout, 0, 0, layout.fragments[0].frames.size() - 1), at));
  }
}

TEST(FrameScan, NothingToScan) {
  Reader empty{};
  EXPECT_TRUE(empty.Scan({}).empty());
  ScanOptions lying;
  lying.file_size = 1u << 30;
  EXPECT_TRUE(empty.Scan(lying).empty());
  EXPECT_TRUE(ScanForFrames(nullptr, lying).empty());
}

}  // namespace
}  // namespace quodex
