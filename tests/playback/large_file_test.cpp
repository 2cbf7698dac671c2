// A fragment and a key frame beyond 2 GiB in a sparse 3 GiB data file, played
// through the exports: positions are 64-bit on every build, the 32-bit DLL's
// included. Its own process (the catalogue loads once), TZ=UTC.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "quodex.h"
#include "support/temp_folder.h"

namespace quodex {
namespace {

constexpr uint32_t kStart = 1611561600;  // 2021-01-25 08:00:00 UTC
constexpr uint64_t kFileSize = 0xC0000000u;
constexpr uint32_t kTrailerAt = static_cast<uint32_t>(kFileSize - 0x100000u);
constexpr uint32_t kDataStart = 0xA0000000u;
constexpr uint32_t kFrameBytes = 32 + 16;

class Bytes {
 public:
  explicit Bytes(size_t size) : bytes_(size, 0) {}
  Bytes& Put(size_t at, uint32_t value, int width = 4) {
    for (int i = 0; i < width; ++i) {
      bytes_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
    return *this;
  }
  const std::vector<uint8_t>& get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> VideoFrame(uint32_t seconds, uint8_t fill) {
  Bytes frame(kFrameBytes);
  frame.Put(4, 16).Put(13, 1, 1).Put(14, 25, 1).Put(16, seconds);
  for (size_t i = 32; i < kFrameBytes; ++i) {
    frame.Put(i, fill, 1);
  }
  return frame.get();
}

// The trailer: one fragment, its key-frame index right behind the table.
std::vector<uint8_t> Trailer() {
  const uint32_t index_start = kTrailerAt + 20 + 36;
  Bytes trailer(20 + 36 + 24);
  trailer.Put(2, 1, 2);
  trailer.Put(20, kStart).Put(24, kStart + 60).Put(28, kDataStart);
  trailer.Put(32, kDataStart + 2 * kFrameBytes).Put(36, index_start + 24).Put(40, index_start);
  trailer.Put(56, kDataStart + kFrameBytes).Put(64, kStart + 1);
  return trailer.get();
}

bool WriteAt(std::ofstream& out, uint64_t offset, const std::vector<uint8_t>& bytes) {
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

class LargeFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder;
    Bytes index(20);
    index.Put(1, 1, 1).Put(4, 1).Put(12, kStart).Put(16, kStart + 60);
    std::ofstream(folder_->Child("index"), std::ios::binary)
        .write(reinterpret_cast<const char*>(index.get().data()), 20);
    std::ofstream data(folder_->Child("STV00001.DAT"), std::ios::binary);
    written_ = WriteAt(data, kDataStart, VideoFrame(kStart, 0x11)) &&
               WriteAt(data, kDataStart + kFrameBytes, VideoFrame(kStart + 1, 0x22)) &&
               WriteAt(data, kTrailerAt, Trailer()) &&
               WriteAt(data, kFileSize - 1, {0});  // the trailer region ends the file
    data.close();
    written_ = written_ && QUODEX_CheckFolder(folder_->path().string().c_str(), 0, 0, 0, 0, 0) == 0;
  }
  static void TearDownTestSuite() { delete folder_; }

  void SetUp() override {
    if (!written_) {
      GTEST_SKIP() << "the temporary folder cannot hold a sparse 3 GiB file";
    }
  }

  static std::string FragmentPath() {
    return folder_->path().string() + "\\20210125\\" + std::to_string(kStart) + ".dat";
  }

  static testing::TempFolder* folder_;
  static bool written_;
};

testing::TempFolder* LargeFileTest::folder_ = nullptr;
bool LargeFileTest::written_ = false;

void ExpectVideoFrame(ReaderHandle handle, uint32_t seconds, uint8_t fill) {
  alignas(8) FrameInfo info{};
  ASSERT_EQ(QUODEX_FEReadFrame(handle, &info, 0), 0);
  EXPECT_EQ(uint64_t{info.pts}, uint64_t{seconds} * 1000000u);
  ASSERT_EQ(info.dataSize, 16);
  EXPECT_EQ(info.data[0], fill);
  EXPECT_EQ(info.data[15], fill);
}

TEST_F(LargeFileTest, FramesAndKeyFramesBeyondTwoGibibytesArePlayed) {
  ReaderHandle handle = 0;
  ASSERT_EQ(QUODEX_FEOpenFile(FragmentPath().c_str(), 1, 0, 0, 0, &handle), 0);
  ExpectVideoFrame(handle, kStart, 0x11);
  ExpectVideoFrame(handle, kStart + 1, 0x22);
  alignas(8) FrameInfo info{};
  EXPECT_EQ(QUODEX_FEReadFrame(handle, &info, 0), 1);

  // The key frame at 2.5 GiB + 48 is found and reached.
  EXPECT_EQ(QUODEX_FESeekIFrame(handle, uint64_t{kStart + 1} * 1000000u), 0);
  ExpectVideoFrame(handle, kStart + 1, 0x22);
  EXPECT_EQ(QUODEX_FESeekBegin(handle), 0);
  ExpectVideoFrame(handle, kStart, 0x11);
  EXPECT_EQ(QUODEX_FECloseFile(handle), 0);
}

}  // namespace
}  // namespace quodex
