// A fragment read through the library's reader and read from its data file
// with the store's decoders must give the same: every frame with its bytes,
// the reader's stops and what follows them, the file information, the audio
// format and the key-frame seeks. And the fragments of a channel that start
// in the same second, which the library's open does not tell apart, each
// read as itself.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/library_session.h"
#include "store/stored_fragment.h"
#include "store_builder.h"
#include "times.h"

namespace quodex::cli {
namespace {

namespace sb = quodex::storebuilder;

constexpr uint32_t kT0 = 1614585600;  // 2021-03-01 08:00:00 UTC
constexpr uint32_t kSame = kT0 + 600;
constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kFrameUs = 200000;
constexpr size_t kMarkerAt = 5;  // in a video payload

sb::FrameSpec Frame(uint8_t type, uint32_t second, uint32_t micros, std::vector<uint8_t> payload) {
  sb::FrameSpec frame;
  frame.frame_type = type;
  frame.frame_rate = 5;
  frame.seconds = second;
  frame.microseconds = micros;
  frame.payload = std::move(payload);
  return frame;
}

// Five pictures a second, the first a key frame in the index, an audio frame
// and a position each second, and frames the reader skips: one of no kind it
// knows, audio and a position too short for theirs. Every payload carries the
// marker.
sb::FragmentSpec Fragment(uint32_t start, uint32_t seconds, uint8_t marker) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + seconds;
  for (uint32_t s = 0; s < seconds; ++s) {
    const uint32_t second = start + s;
    for (uint32_t k = 0; k < 5; ++k) {
      if (k == 0) {
        fragment.key_frames.push_back({static_cast<int>(fragment.frames.size()), 0, second, 0});
      }
      const uint8_t nal = k == 0 ? 0x65 : 0x41;
      fragment.frames.push_back(Frame(k == 0 ? 1 : 2, second, k * kFrameUs,
                                      {0, 0, 0, 1, nal, marker, static_cast<uint8_t>(s), 7}));
    }
    std::vector<uint8_t> audio(8 + 64, marker);
    fragment.frames.push_back(Frame(3, second, 100000, audio));
    // Speed 40, longitude 9.18, latitude 48.78 as little-endian floats.
    fragment.frames.push_back(
        Frame(4, second, 300000,
              {0, 0, 0, 0, 40, 0, marker, 0, 0x5c, 0xe1, 0x12, 0x41, 0x1f, 0x1f, 0x43, 0x42}));
  }
  fragment.frames.insert(fragment.frames.begin() + 3, Frame(9, start, 50000, {marker}));
  fragment.frames.insert(fragment.frames.begin() + 6, Frame(3, start, 60000, {marker, 1}));
  fragment.frames.insert(fragment.frames.begin() + 8, Frame(4, start, 70000, {marker, 1, 2}));
  return fragment;
}

// A header with a size no frame has, over 32 zero bytes: the reader stops
// there, and a further read takes those bytes for a header.
sb::FrameSpec Impossible(uint32_t second, uint32_t micros) {
  sb::FrameSpec frame = Frame(1, second, micros, std::vector<uint8_t>(32, 0));
  frame.payload_size = 2000000;
  return frame;
}

sb::StoreSpec Card() {
  sb::FragmentSpec stops = Fragment(kT0 + 10, 3, 2);
  stops.frames.insert(stops.frames.begin() + 9, Impossible(kT0 + 11, 500000));
  sb::FragmentSpec empty;
  empty.start_time = kT0 + 20;
  empty.end_time = kT0 + 22;
  sb::FragmentSpec stops_at_once;
  stops_at_once.start_time = kT0 + 40;
  stops_at_once.end_time = kT0 + 42;
  stops_at_once.frames = {Impossible(kT0 + 40, 123000)};
  sb::StoreSpec card;
  // Channel 1 starts four fragments at kSame, in two files; two last as long.
  card.data_files = {{1,
                      {Fragment(kT0, 4, 1), stops, empty, stops_at_once, Fragment(kSame, 3, 10),
                       Fragment(kSame, 5, 11), Fragment(kSame, 3, 12)},
                      {},
                      {}},
                     {2, {Fragment(kT0, 4, 3), Fragment(kSame, 2, 4)}, {}, {}},
                     {3, {Fragment(kSame, 7, 13)}, {}, {}}};
  card.index = {{1, 1, kT0, kSame + 10}, {2, 2, kT0, kSame + 10}, {1, 3, kSame, kSame + 10}};
  return card;
}

// What one call gave: a frame, or the end.
std::string Call(FragmentReader& reader) {
  StreamFrame frame;
  if (!reader.Next(&frame)) {
    return "end";
  }
  std::ostringstream text;
  text << "kind " << frame.kind << " pts " << frame.pts << " size " << frame.size << " bytes";
  for (size_t i = 0; i < frame.size; ++i) {
    text << ' ' << int{frame.data[i]};
  }
  return text.str();
}

// Every call up to three ends in a row: what a reader gives after a stop
// counts too.
std::vector<std::string> Calls(FragmentReader& reader, size_t most = 1000) {
  std::vector<std::string> calls;
  for (size_t ends = 0; ends < 3 && calls.size() < most;) {
    calls.push_back(Call(reader));
    ends = calls.back() == "end" ? ends + 1 : 0;
  }
  return calls;
}

std::string Described(const FileInfo& info) {
  const SystemTimeRecord& t = info.startTime;
  std::ostringstream text;
  text << t.year << '-' << t.month << '-' << t.day << " (" << t.dayOfWeek << ") " << t.hour << ':'
       << t.minute << ':' << t.second << '.' << t.milliseconds << " duration " << info.durationMs
       << " channel " << info.channel << " reserved " << info.reserved << " pts " << info.startPts
       << ".." << info.endPts << " rate " << info.frameRate;
  return text.str();
}

std::string Described(const WaveInfo& wave) {
  const WaveFormat& f = wave.format;
  std::ostringstream text;
  text << f.wFormatTag << ' ' << f.nChannels << ' ' << f.nSamplesPerSec << ' ' << f.nAvgBytesPerSec
       << ' ' << f.nBlockAlign << ' ' << f.wBitsPerSample << ' ' << f.cbSize << " block "
       << wave.block_size << " type " << wave.type << " param " << wave.param;
  return text.str();
}

// The seeks a player and an export make, each followed by a few frames.
std::vector<std::string> Seeks(FragmentReader& reader, const FragmentEntry& fragment) {
  const uint64_t start = static_cast<uint64_t>(fragment.start_second) * kSecond;
  std::vector<std::string> seen;
  for (const uint64_t at :
       {uint64_t{0}, start - 1, start, start + 1, start + 1200000, start + 2 * kSecond,
        start + 3 * kSecond + 999999, start + 60 * kSecond, UINT64_MAX}) {
    seen.push_back("seek " + std::to_string(at) + ": " + (reader.SeekKeyFrame(at) ? "yes" : "no"));
    for (const std::string& call : Calls(reader, 3)) {
      seen.push_back(call);
    }
  }
  const bool last = reader.SeekLastKeyFrame(start, (fragment.EndSecond() + 2) * kSecond);
  seen.push_back(std::string("last key frame: ") + (last ? "yes" : "no"));
  for (const std::string& call : Calls(reader, 3)) {
    seen.push_back(call);
  }
  reader.Rewind();
  seen.push_back("rewound: " + Call(reader));
  return seen;
}

std::filesystem::path NewFolder() {
  char pattern[] = "/tmp/quodex-source-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  std::filesystem::create_directory(folder / "store");
  if (!sb::WriteStore(Card(), (folder / "store").string())) {
    throw std::runtime_error(folder.string() + ": the store cannot be written");
  }
  return folder;
}

// Written once: the library loads one store a process.
struct TestStore {
  TestStore() : folder(NewFolder()), session((UseZone("UTC"), (folder / "store").string())) {}
  ~TestStore() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  StoreSession session;
};

const StoreSession& Session() {
  static const TestStore store;
  return store.session;
}

std::unique_ptr<FragmentSource> Stored(const FragmentEntry& fragment) {
  return OpenStoredSource(Session().layout(), fragment);
}

TEST(FragmentSource, BothWaysReadTheSame) {
  size_t compared = 0;
  for (const FragmentEntry& fragment : Session().AllFragments()) {
    if (fragment.same_second_rank != 1) {
      continue;
    }
    SCOPED_TRACE(fragment.path + " channel " + std::to_string(fragment.channel));
    auto from_library = OpenLibrarySource(fragment);
    auto from_file = Stored(fragment);
    ASSERT_NE(from_library, nullptr);
    ASSERT_NE(from_file, nullptr);
    FragmentReader library(std::move(from_library));
    FragmentReader stored(std::move(from_file));
    EXPECT_EQ(Described(stored.Info()), Described(library.Info()));
    EXPECT_EQ(Described(stored.Wave()), Described(library.Wave()));
    EXPECT_EQ(Calls(stored), Calls(library));
    EXPECT_EQ(Seeks(stored, fragment), Seeks(library, fragment));
    ++compared;
  }
  // Channel 1's four before kSame and its first of kSame; channel 2's two.
  EXPECT_EQ(compared, 7u);
}

// The library lists a channel's fragments of one second in the order its load
// sorts them, and opens only the first; each is read from its file as itself.
TEST(FragmentSource, FragmentsOfOneSecondReadAsThemselves) {
  std::vector<FragmentEntry> same;
  for (const FragmentEntry& fragment : Session().AllFragments()) {
    if (fragment.channel == 1 && fragment.start_second == kSame) {
      same.push_back(fragment);
    }
  }
  ASSERT_EQ(same.size(), 4u);
  // The marker each fragment's frames carry, by duration.
  const std::multiset<std::pair<uint32_t, int>> recorded = {
      {3000, 10}, {5000, 11}, {3000, 12}, {7000, 13}};
  std::multiset<std::pair<uint32_t, int>> read;
  for (size_t i = 0; i < same.size(); ++i) {
    EXPECT_EQ(same[i].same_second_rank, static_cast<int>(i + 1));
    auto source = Stored(same[i]);
    ASSERT_NE(source, nullptr) << "rank " << i + 1;
    FragmentReader reader(std::move(source));
    StreamFrame frame;
    ASSERT_TRUE(reader.Next(&frame));
    ASSERT_GT(frame.size, kMarkerAt);
    read.insert({same[i].duration_ms, frame.data[kMarkerAt]});
    EXPECT_EQ(reader.Info().durationMs, same[i].duration_ms);
  }
  EXPECT_EQ(read, recorded);
  // Of the two as long, the first listed is the one the library opens.
  FragmentReader library(same.front());
  FragmentReader stored(Stored(same.front()));
  EXPECT_EQ(Calls(stored), Calls(library));
  // The library's open alone cannot read a later one; given the layout it can.
  EXPECT_THROW(FragmentReader{same[1]}, std::runtime_error);
  FragmentReader chosen(same[1], Session().layout());
  FragmentReader from_file(Stored(same[1]));
  EXPECT_EQ(Calls(chosen), Calls(from_file));
}

}  // namespace
}  // namespace quodex::cli
