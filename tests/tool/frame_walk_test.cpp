// The frame walk reads its data file in large blocks: frames that straddle a
// block's end, frames larger than a block, and damage that sends the walk to
// a key frame several blocks on must come out as a header-by-header walk
// finds them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/frame_walk.h"

namespace quodex::cli {
namespace {

constexpr uint32_t kStart = 1611561600;

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Appends a frame with a payload of 0xAA bytes; the offset of its header.
uint64_t AddFrame(std::vector<uint8_t>& bytes, int32_t payload, uint8_t type = 1) {
  const size_t at = bytes.size();
  bytes.resize(at + kFrameHeaderSize + static_cast<size_t>(payload), 0xAA);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kFrameHeaderSize, 0);
  PutLe32(bytes, at + 4, static_cast<uint32_t>(payload));
  bytes[at + 13] = type;
  PutLe32(bytes, at + 16, kStart + 1);
  return at;
}

struct Seen : WalkEvents {
  std::vector<uint64_t> frames;
  std::vector<uint64_t> unreadable;
  std::vector<uint64_t> resumed;
  std::optional<uint64_t> cut_short;
  bool Frame(const WalkedFrame& frame) override {
    frames.push_back(frame.offset);
    return true;
  }
  bool BadTime(const WalkedFrame& frame) override { return Frame(frame); }
  void Unreadable(const WalkedFrame& at, std::optional<uint64_t> resume) override {
    unreadable.push_back(at.offset);
    if (resume) {
      resumed.push_back(*resume);
    }
  }
  void CutShort(uint64_t offset, bool) override { cut_short = offset; }
};

class FrameWalkTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }

  Seen Walk(const std::vector<uint8_t>& bytes, uint64_t data_end,
            const std::vector<KeyFrameEntry>& key_frames = {}) {
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    std::string problem;
    const auto file = StoreFile::Open(path_, &problem);
    EXPECT_NE(file, nullptr) << problem;
    FrameHeaderReader headers(*file);
    FragmentRecord record;
    record.start_time = kStart;
    record.end_time = kStart + 100;
    record.data_end = static_cast<uint32_t>(data_end);
    Seen seen;
    WalkFragment(headers, record, key_frames, seen);
    return seen;
  }

  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("quodex-frame-walk-" + std::to_string(getpid()) + ".dat"))
                          .string();
};

TEST_F(FrameWalkTest, FindsEveryFrameWhateverTheBlocksCut) {
  // Sizes that put headers across every power-of-two boundary up to 4 MiB,
  // payloads of the largest valid size, and empty ones.
  for (const int32_t payload : {0, 1, 7, 4000, 65'517, 131'041, 1'048'576}) {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> expected;
    while (bytes.size() < (size_t{4} << 20)) {
      expected.push_back(AddFrame(bytes, payload));
    }
    const Seen seen = Walk(bytes, bytes.size());
    EXPECT_EQ(seen.frames, expected) << "payload " << payload;
    EXPECT_TRUE(seen.unreadable.empty()) << "payload " << payload;
    EXPECT_FALSE(seen.cut_short) << "payload " << payload;
  }
}

TEST_F(FrameWalkTest, ResumesAtAKeyFrameBlocksAfterTheJunk) {
  std::vector<uint8_t> bytes;
  const uint64_t first = AddFrame(bytes, 100);
  const uint64_t junk = bytes.size();
  bytes.resize(bytes.size() + (size_t{3} << 20) + 5, 0xFF);
  const uint64_t audio = AddFrame(bytes, 50, 3);  // no key frame: not resumed at
  const uint64_t key = AddFrame(bytes, 5000);
  const uint64_t last = AddFrame(bytes, 20);
  const Seen seen =
      Walk(bytes, bytes.size(),
           {{static_cast<uint32_t>(key), kStart + 1, 0}, {static_cast<uint32_t>(audio), 0, 0}});
  EXPECT_EQ(seen.frames, (std::vector<uint64_t>{first, key, last}));
  EXPECT_EQ(seen.unreadable, std::vector<uint64_t>{junk});
  EXPECT_EQ(seen.resumed, std::vector<uint64_t>{key});
}

TEST_F(FrameWalkTest, AHeaderCutByTheFilesEndEndsTheWalk) {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> expected;
  while (bytes.size() < (size_t{1} << 20)) {
    expected.push_back(AddFrame(bytes, 1000));
  }
  const uint64_t cut = bytes.size();
  bytes.resize(bytes.size() + kFrameHeaderSize - 1);
  const Seen seen = Walk(bytes, bytes.size() + 1000);
  EXPECT_EQ(seen.frames, expected);
  EXPECT_EQ(seen.cut_short, cut);
}

}  // namespace
}  // namespace quodex::cli
