#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quodex.h"
#include "support/temp_folder.h"
#include "support/trace_capture.h"

namespace quodex {
namespace {

using testing::TempFolder;

const char kWatermarkTrace[] = "QUODEX_CheckWaterMark ........\r\n";

// A block of size bytes, zero but for its last four, which hold stamp.
std::vector<uint8_t> StampedBlock(size_t size, uint32_t stamp) {
  std::vector<uint8_t> block(size, 0);
  for (size_t i = 0; i < 4; ++i) {
    block[size - 4 + i] = static_cast<uint8_t>(stamp >> (8 * i));
  }
  return block;
}

constexpr uint32_t kMark = 0x00584451;  // "QDX", lowest byte first

TEST(CheckWaterMark, StampIsTheMarkPlusItsPosition) {
  const struct {
    size_t size;
    uint32_t stamp;
    int32_t result;
  } cases[] = {
      {4, kMark, 0},
      {4, kMark | 0xFF000000, 0},  // the top byte is free
      {4, kMark | 0x21000000, 0},
      {100, kMark | 0x3F000000, 1},  // the position is not added
      {100, (kMark | 0x3F000000) + 96, 0},
      {100, (kMark | 0x7E000000) + 96, 0},
      {8, 0x00584400 + 4, 1},  // lowest byte of the difference 0
      {8, 0x00594451 + 4, 1},  // "QDY"
      {8, 0x00584452 + 4, 1},
      {8, 0, 1},
      {0x10000, kMark + 0xFFFC, 0},
  };
  for (const auto& c : cases) {
    const auto block = StampedBlock(c.size, c.stamp);
    EXPECT_EQ(QUODEX_CheckWaterMark(block.data(), static_cast<int32_t>(c.size)), c.result)
        << c.size << " " << std::hex << c.stamp;
  }
}

TEST(CheckWaterMark, ReadsOnlyTheFourBytesBeforeTheGivenCount) {
  auto block = StampedBlock(4, kMark);
  block.resize(12, 0x77);
  EXPECT_EQ(QUODEX_CheckWaterMark(block.data(), 4), 0);
  EXPECT_EQ(QUODEX_CheckWaterMark(block.data(), 12), 1);
}

TEST(CheckWaterMark, ShortOrMissingBlocksCarryNoWatermark) {
  for (const int32_t size : {3, 2, 1, 0, -1, -4, INT32_MIN}) {
    // Exactly as many bytes as claimed, so a read before the block is caught.
    const size_t held = size > 0 ? static_cast<size_t>(size) : 1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[held]);
    std::memcpy(block.get(), "QDX", held < 3 ? held : 3);
    EXPECT_EQ(QUODEX_CheckWaterMark(block.get(), size), 1) << size;
  }
  EXPECT_EQ(QUODEX_CheckWaterMark(nullptr, 100), 1);
  EXPECT_EQ(QUODEX_CheckWaterMark(nullptr, 4), 1);
}

TEST(CheckWaterMark, TracesOneLineWithoutArgumentsEveryCall) {
  testing::TraceCapture capture;
  const auto block = StampedBlock(4, kMark);
  QUODEX_CheckWaterMark(block.data(), 4);
  QUODEX_CheckWaterMark(nullptr, 0);
  QUODEX_CheckWaterMark(block.data(), -70000);  // the line carries no number
  ASSERT_EQ(capture.lines().size(), 3u);
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line, kWatermarkTrace);
  }
}

TEST(CheckString, AcceptsEverythingSilently) {
  testing::TraceCapture capture;
  for (const int32_t value : {0, 1, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(QUODEX_CheckString(value), 0);
  }
  EXPECT_TRUE(capture.lines().empty());
}

// Runs one copy onto a destination that holds "old" when it is given.
struct CopyCase {
  uint32_t flag;
  bool destination_exists;
  int32_t result;
  const char* destination_after;
};

TEST(FECopyFile, FailIfExistsCountsOnlyTheLow8Bits) {
  const CopyCase cases[] = {
      {1, true, 1, "old"},     {0, true, 0, "new"},    {256, true, 0, "new"},
      {0x101, true, 1, "old"}, {0x80, true, 1, "old"}, {0xFFFFFF00, true, 0, "new"},
      {1, false, 0, "new"},    {0, false, 0, "new"},   {256, false, 0, "new"},
  };
  for (const CopyCase& c : cases) {
    TempFolder folder;
    folder.WriteFile("source", "new");
    if (c.destination_exists) {
      folder.WriteFile("destination", "old");
    }
    testing::TraceCapture capture;
    EXPECT_EQ(QUODEX_FECopyFile(folder.Child("source").c_str(), folder.Child("destination").c_str(),
                                c.flag),
              c.result)
        << c.flag;
    EXPECT_EQ(TempFolder::ReadFile(folder.Child("destination")), c.destination_after) << c.flag;
    EXPECT_EQ(TempFolder::ReadFile(folder.Child("source")), "new");
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(FECopyFile, AMissingSourceCopiesNothing) {
  TempFolder folder;
  for (const uint32_t flag : {0u, 1u}) {
    EXPECT_EQ(QUODEX_FECopyFile(folder.Child("missing").c_str(),
                                folder.Child("destination").c_str(), flag),
              1);
    EXPECT_FALSE(std::filesystem::exists(folder.Child("destination")));
  }
}

TEST(FECopyFile, CopiesLargeFilesWhole) {
  TempFolder folder;
  std::string contents(300000, '\0');
  for (size_t i = 0; i < contents.size(); ++i) {
    contents[i] = static_cast<char>(i * 7);
  }
  folder.WriteFile("source", contents);
  folder.WriteFile("destination", "old");
  ASSERT_EQ(
      QUODEX_FECopyFile(folder.Child("source").c_str(), folder.Child("destination").c_str(), 0), 0);
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("destination")), contents);
}

#ifndef _WIN32
// Exclusive creation: a destination that is only a dangling link (as one
// that appears between a test for it and the copy would be) is not followed.
TEST(FECopyFile, FailIfExistsNeverWritesThroughADestinationThatAppeared) {
  TempFolder folder;
  folder.WriteFile("source", "new");
  std::filesystem::create_symlink(folder.Child("elsewhere"), folder.Child("destination"));
  EXPECT_EQ(
      QUODEX_FECopyFile(folder.Child("source").c_str(), folder.Child("destination").c_str(), 1), 1);
  EXPECT_FALSE(std::filesystem::exists(folder.Child("elsewhere")));
  EXPECT_TRUE(std::filesystem::is_symlink(folder.Child("destination")));
}

// The replacement is a new file renamed over the old one: a reader of the old
// destination (here a second link to it) never sees a partial copy, and
// nothing is left beside it.
TEST(FECopyFile, AReplacedDestinationIsSwappedWholeNotRewrittenInPlace) {
  TempFolder folder;
  folder.WriteFile("source", std::string(200000, 'n'));
  folder.WriteFile("destination", "old");
  std::filesystem::create_hard_link(folder.Child("destination"), folder.Child("old-view"));
  ASSERT_EQ(
      QUODEX_FECopyFile(folder.Child("source").c_str(), folder.Child("destination").c_str(), 0), 0);
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("old-view")), "old");
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("destination")), std::string(200000, 'n'));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 3u);
}

TEST(FECopyFile, AFailedReplacementLeavesTheDestinationAsItWas) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() / "not-a-file");
  folder.WriteFile("destination", "old");
  EXPECT_EQ(
      QUODEX_FECopyFile(folder.Child("not-a-file").c_str(), folder.Child("destination").c_str(), 0),
      1);
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("destination")), "old");
}
#endif

}  // namespace
}  // namespace quodex
