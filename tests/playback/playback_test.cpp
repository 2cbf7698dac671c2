// Playback through the file-family exports, on one store loaded once for the
// whole process (the catalogue loads once per process). Runs with TZ=UTC and
// without QUODEX_Initialize, so the bias is 0 and reduced times are stored ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/record_info.h"
#include "quodex.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/memory_file_system.h"
#include "support/trace_capture.h"

namespace quodex {
namespace {

namespace sb = storebuilder;

constexpr uint32_t kStart = 1611561600;  // 2021-01-25 08:00:00 UTC, a Monday
constexpr uint64_t kStartPts = uint64_t{kStart} * 1000000u;
const char kFragmentPath[] = "card\\20210125\\1611561600.dat";
const char kCutPath[] = "card\\20210125\\1611562000.dat";
const char kEmptyPath[] = "card\\20210125\\1611563000.dat";

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return bytes;
}

std::vector<uint8_t> Tail(const std::vector<uint8_t>& bytes, size_t from) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

void PutLe(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

std::vector<uint8_t> PositionPayload(uint16_t speed, uint16_t extra, float lon, float lat) {
  std::vector<uint8_t> bytes(20, 0xEE);
  PutLe(bytes, 4, speed, 2);
  PutLe(bytes, 6, extra, 2);
  uint32_t bits;
  std::memcpy(&bits, &lon, 4);
  PutLe(bytes, 8, bits, 4);
  std::memcpy(&bits, &lat, 4);
  PutLe(bytes, 12, bits, 4);
  return bytes;
}

sb::FrameSpec Frame(uint8_t type, uint32_t seconds, uint32_t micro, std::vector<uint8_t> payload) {
  sb::FrameSpec frame;
  frame.frame_type = type;
  frame.seconds = seconds;
  frame.microseconds = micro;
  frame.payload = std::move(payload);
  return frame;
}

// A fragment of every kind of frame, malformed ones included.
sb::FragmentSpec MixedFragment() {
  sb::FragmentSpec fragment;
  fragment.start_time = kStart;
  fragment.end_time = kStart + 60;
  fragment.frames = {
      Frame(1, kStart, 0, Pattern(1000, 1)),
      Frame(3, kStart, 20000, Pattern(8 + 320, 2)),
      Frame(4, kStart, 40000, PositionPayload(60, 0x1234, 113.95f, 22.543212890625f)),
      Frame(7, kStart, 50000, Pattern(5, 3)),
      Frame(2, kStart + 1, 0, Pattern(1024, 4)),
      Frame(3, kStart + 1, 10000, Pattern(4, 5)),   // shorter than the audio prefix
      Frame(4, kStart + 1, 20000, Pattern(10, 6)),  // shorter than a position payload
      Frame(1, kStart + 2, 1200000, {}),
  };
  fragment.key_frames = {{0, 0, kStart, 0}, {4, 0, kStart + 1, 0}};
  return fragment;
}

// A fragment whose second header claims a payload beyond the limit.
sb::FragmentSpec CutFragment() {
  sb::FragmentSpec fragment;
  fragment.start_time = kStart + 400;
  fragment.end_time = kStart + 460;
  fragment.frames = {Frame(1, kStart + 400, 0, Pattern(16, 7)),
                     Frame(1, kStart + 401, 0, Pattern(16, 8)),
                     Frame(1, kStart + 402, 0, Pattern(16, 9))};
  fragment.frames[1].payload_size = 1048577;
  return fragment;
}

sb::StoreSpec Store() {
  sb::StoreSpec store;
  store.index = {{2, 7, kStart, kStart + 3600}, {2, 8, kStart, kStart + 3600}};
  sb::DataFileSpec data;
  data.file_no = 7;
  data.fragments = {MixedFragment(), CutFragment()};
  // A fragment in a data file that the store lacks.
  sb::DataFileSpec missing;
  missing.file_no = 8;
  sb::FragmentSpec empty;
  empty.start_time = kStart + 1400;
  empty.end_time = kStart + 1500;
  missing.fragments = {empty};
  store.data_files = {data, missing};
  return store;
}

class PlaybackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::AddStore(file_system_, "card", Store());
    file_system_.RemoveFile(platform::JoinPath("card", sb::DataFileName(8)));
    platform::SetStoreFileSystem(&file_system_);
    ASSERT_EQ(QUODEX_CheckFolder("card", 0, 0, 0, 0, 0), 0);
  }
  void TearDown() override { platform::SetStoreFileSystem(nullptr); }

 private:
  testing::MemoryFileSystem file_system_;
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlaybackEnvironment);

class Reader {
 public:
  explicit Reader(const char* path, int32_t channel = 2) {
    result_ = QUODEX_FEOpenFile(path, channel, 0, 0, 0, &handle_);
  }
  ~Reader() {
    if (handle_ != 0) {
      QUODEX_FECloseFile(handle_);
    }
  }
  int32_t result() const { return result_; }
  ReaderHandle handle() const { return handle_; }

 private:
  int32_t result_ = -1;
  ReaderHandle handle_ = 0;
};

struct ExpectedFrame {
  int32_t kind;
  uint64_t pts;
  int32_t size;
  std::vector<uint8_t> data;
};

void ExpectFrame(ReaderHandle handle, const ExpectedFrame& expected) {
  alignas(8) FrameInfo info{};
  info.audioSize = -7;
  ASSERT_EQ(QUODEX_FEReadFrame(handle, &info, 0), 0);
  EXPECT_EQ(info.kind, expected.kind);
  EXPECT_EQ(info.pts, expected.pts);
  EXPECT_EQ(info.dataSize, expected.size);
  EXPECT_EQ(info.deliveredSize, expected.size);
  EXPECT_EQ(info.audioSize, expected.kind == 2 ? expected.size : -7);
  ASSERT_EQ(static_cast<size_t>(expected.size), expected.data.size());
  if (expected.size > 0) {
    EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + expected.size), expected.data);
  }
}

std::vector<uint8_t> PositionBlock() {
  std::vector<uint8_t> block(48, 0);
  PutLe(block, 0, 1, 4);
  PutLe(block, 4, 1, 4);
  PutLe(block, 8, 1, 4);
  PutLe(block, 12, 0x1234, 2);
  PutLe(block, 14, 6000, 2);
  const double lon = 113.949997;
  const double lat = 22.543213;
  std::memcpy(block.data() + 16, &lon, 8);
  std::memcpy(block.data() + 24, &lat, 8);
  return block;
}

const std::vector<ExpectedFrame>& MixedFrames() {
  static const std::vector<ExpectedFrame> frames = {
      {0, kStartPts, 1000, Pattern(1000, 1)},
      {2, kStartPts + 20000, 320, Tail(Pattern(328, 2), 8)},
      {3, kStartPts + 40000, 48, PositionBlock()},
      {1, kStartPts + 1000000, 1024, Pattern(1024, 4)},
      {0, kStartPts + 2000000 + 1200000, 0, {}},
  };
  return frames;
}

TEST(Playback, OpenDescribesTheFragment) {
  Reader reader(kFragmentPath);
  ASSERT_EQ(reader.result(), 0);
  FileInfo info{};
  ASSERT_EQ(QUODEX_FEGetFileInfo(reader.handle(), &info), 0);
  EXPECT_EQ(info.startTime.year, 2021);
  EXPECT_EQ(info.startTime.month, 1);
  EXPECT_EQ(info.startTime.day, 25);
  EXPECT_EQ(info.startTime.dayOfWeek, 1);
  EXPECT_EQ(info.startTime.hour, 8);
  EXPECT_EQ(info.durationMs, 60000u);
  EXPECT_EQ(info.channel, 2);
  EXPECT_EQ(info.reserved, 0);
  EXPECT_EQ(uint64_t{info.startPts}, kStartPts);  // copied out: packed, misaligned here
  EXPECT_EQ(uint64_t{info.endPts}, kStartPts + 60000000u);
  EXPECT_EQ(info.frameRate, 25);

  WaveFormat format{};
  int32_t block_size = 0, type = 0, param = 0;
  ASSERT_EQ(QUODEX_FEGetWaveFormat(reader.handle(), &format, &block_size, &type, &param), 0);
  EXPECT_EQ(format.wFormatTag, 1);
  EXPECT_EQ(uint32_t{format.nSamplesPerSec}, 8000u);  // copied out: packed
  EXPECT_EQ(block_size, 1280);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(param, 6);

  TerminalInfo terminal;
  std::memset(&terminal, 0xAB, sizeof terminal);
  EXPECT_EQ(QUODEX_FEGetTerminalInfo(reader.handle(), &terminal), 1);
  EXPECT_EQ(terminal.bytes[0], 0);
  EXPECT_EQ(terminal.bytes[99], 0);
  IoNames names;
  std::memset(&names, 0xAB, sizeof names);
  EXPECT_EQ(QUODEX_FEGetIOName(reader.handle(), &names), 1);
  EXPECT_EQ(names.bytes[343], 0);
}

TEST(Playback, ReadsEveryFrameInOrderThenEnds) {
  Reader reader(kFragmentPath);
  ASSERT_EQ(reader.result(), 0);
  testing::TraceCapture capture;
  for (const ExpectedFrame& frame : MixedFrames()) {
    ExpectFrame(reader.handle(), frame);
  }
  alignas(8) FrameInfo info{};
  EXPECT_EQ(QUODEX_FEReadFrame(reader.handle(), &info, 0), 1);
  EXPECT_EQ(info.deliveredSize, 0);
  EXPECT_EQ(QUODEX_FEReadFrame(reader.handle(), &info, 0), 1);

  const auto& lines = capture.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].rfind("[frame] size=1000; pts=1611561600000000; cur_time=", 0), 0u);
  EXPECT_EQ(lines[1], "[aaaaa] size=320; pts=1611561600020000\r\n");
  EXPECT_EQ(lines[2],
            "[ggggg] jd= 113.949997; wd= 22.543213; speed=6000, pts=1611561600040000; size=48\r\n");
  EXPECT_EQ(lines[3], "unkown frame type.\r\n");
  EXPECT_EQ(lines[4].rfind("[frame] size=1024; pts=1611561601000000; cur_time=", 0), 0u);
  EXPECT_EQ(lines[5], "malformed frame skipped: type=3; size=4.\r\n");
  EXPECT_EQ(lines[6], "malformed frame skipped: type=4; size=10.\r\n");
  EXPECT_EQ(lines[7].rfind("[frame] size=0; pts=1611561603200000; cur_time=", 0), 0u);

  // Back to the start: the same first frame again.
  EXPECT_EQ(QUODEX_FESeekBegin(reader.handle()), 0);
  ExpectFrame(reader.handle(), MixedFrames()[0]);
}

TEST(Playback, SeekIFrameGoesToTheKeyFrameAtOrBeforeTheTime) {
  Reader reader(kFragmentPath);
  ASSERT_EQ(reader.result(), 0);
  testing::TraceCapture capture;
  EXPECT_EQ(QUODEX_FESeekIFrame(reader.handle(), kStartPts + 1000000), 0);
  ExpectFrame(reader.handle(), MixedFrames()[3]);
  // The first video frame after a seek has no pace yet.
  const std::string& frame_line = capture.lines().back();
  EXPECT_NE(frame_line.find("next_read_time=-1\r\n"), std::string::npos) << frame_line;

  // Before the first key frame: offset 0, which is this fragment's start.
  EXPECT_EQ(QUODEX_FESeekIFrame(reader.handle(), kStartPts - 1), 0);
  ExpectFrame(reader.handle(), MixedFrames()[0]);
  // After the last key frame: nothing changes.
  EXPECT_EQ(QUODEX_FESeekIFrame(reader.handle(), kStartPts + 1500000), 1);
  ExpectFrame(reader.handle(), MixedFrames()[1]);
}

TEST(Playback, KeyFrameStepsAreNotSupported) {
  Reader reader(kFragmentPath);
  ASSERT_EQ(reader.result(), 0);
  EXPECT_EQ(QUODEX_FEBackwardIFrame(reader.handle(), 0, 0), 1);
  EXPECT_EQ(QUODEX_FEForwardIFrame(reader.handle(), 0, 0), 1);
  ExpectFrame(reader.handle(), MixedFrames()[0]);
}

TEST(Playback, AnOutOfRangePayloadEndsTheFragment) {
  Reader reader(kCutPath);
  ASSERT_EQ(reader.result(), 0);
  ExpectFrame(reader.handle(), {0, kStartPts + 400000000, 16, Pattern(16, 7)});
  alignas(8) FrameInfo info{};
  EXPECT_EQ(QUODEX_FEReadFrame(reader.handle(), &info, 0), 1);
  EXPECT_EQ(info.deliveredSize, 0);
}

TEST(Playback, FailedOpensLeaveTheHandleAlone) {
  const struct {
    const char* path;
    int32_t channel;
  } cases[] = {
      {"20210125\\1611561600.dat", 2},      // one backslash
      {"1611561600.dat", 2},                // none
      {"card/20210125/1611561600.dat", 2},  // forward slashes are no separators
      {"card\\20210125\\1611561601.dat", 2},
      {kFragmentPath, 3},  // another channel
      {kEmptyPath, 2},     // its data file is missing
  };
  for (const auto& c : cases) {
    ReaderHandle handle = 77;
    EXPECT_EQ(QUODEX_FEOpenFile(c.path, c.channel, 0, 0, 0, &handle), 1) << c.path;
    EXPECT_EQ(handle, 77) << c.path;
  }
}

TEST(Playback, HandleZeroIsTracedAndRefused) {
  testing::TraceCapture capture;
  alignas(8) FrameInfo frame{};
  FileInfo info{};
  EXPECT_EQ(QUODEX_FECloseFile(0), 1);
  EXPECT_EQ(QUODEX_FEGetFileInfo(0, &info), 1);
  EXPECT_EQ(QUODEX_FESeekBegin(0), 1);
  EXPECT_EQ(QUODEX_FEReadFrame(0, &frame, 0), 1);
  EXPECT_EQ(QUODEX_FESeekIFrame(0, 1500000), 1);
  EXPECT_EQ(QUODEX_FEBackwardIFrame(0, 0, 0), 1);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "QUODEX_FECloseFile ........0\r\n",
                                 "QUODEX_FEGetFileInfo ........0\r\n",
                                 "QUODEX_FESeekBegin ........0\r\n",
                                 "QUODEX_FESeekIFrame ........0;1500000\r\n",
                                 "QUODEX_FEBackwardIFrame ........0\r\n",
                             }));
}

TEST(Playback, KeyFrameOffsetsFromTwoGibibytesOnAreReported) {
  Fragment fragment;
  fragment.record.start_time = kStart;
  fragment.record.end_time = kStart + 60;
  const KeyFrameEntry key_frames[] = {{0x90000000u, kStart, 0}, {0xF0000000u, kStart + 10, 0}};
  fragment.key_frames = key_frames;
  int64_t seconds = 0;
  EXPECT_EQ(fragment.FindKeyFrame(int64_t{kStart + 5} * 1000000, &seconds), 0x90000000LL);
  EXPECT_EQ(fragment.FindKeyFrame(int64_t{kStart + 10} * 1000000, &seconds), 0xF0000000LL);
  EXPECT_EQ(seconds, kStart + 10);
}

}  // namespace
}  // namespace quodex
