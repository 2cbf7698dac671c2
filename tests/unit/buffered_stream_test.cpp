#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/memory_file_system.h"

namespace quodex {
namespace {

// A 16-byte buffer over 100 bytes 0, 1, 2, ..., so that every step below
// crosses, hits or skips the buffer's edges.
class BufferedStreamTest : public ::testing::Test {
 protected:
  BufferedStreamTest() {
    std::vector<uint8_t> bytes(100);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    files_.AddFile("data", bytes);
    int error = 0;
    stream_ = platform::MakeBufferedStream(
        files_.OpenForReading("data", platform::FileAccess::kRawDescriptor, &error), 16);
  }

  std::vector<uint8_t> Read(size_t count) {
    std::vector<uint8_t> got(count);
    got.resize(platform::ReadFully(*stream_, got.data(), count));
    return got;
  }

  static std::vector<uint8_t> Run(uint8_t first, size_t count) {
    std::vector<uint8_t> run(count);
    std::iota(run.begin(), run.end(), first);
    return run;
  }

  testing::MemoryFileSystem files_;
  std::unique_ptr<platform::File> stream_;
};

TEST_F(BufferedStreamTest, DeliversTheFileInReadsOfAnySize) {
  // small, across the buffer's edge, larger than the buffer, then the rest.
  EXPECT_EQ(Read(3), Run(0, 3));
  EXPECT_EQ(Read(20), Run(3, 20));
  EXPECT_EQ(Read(40), Run(23, 40));
  EXPECT_EQ(Read(5), Run(63, 5));
  EXPECT_EQ(Read(100), Run(68, 32));
  EXPECT_TRUE(Read(1).empty());
}

TEST_F(BufferedStreamTest, SeeksWithinAndBeyondTheBufferedBytes) {
  EXPECT_EQ(Read(4), Run(0, 4));
  ASSERT_TRUE(stream_->Seek(1));  // back, within the buffer
  EXPECT_EQ(Read(4), Run(1, 4));
  ASSERT_TRUE(stream_->Seek(70));  // beyond it
  EXPECT_EQ(Read(4), Run(70, 4));
  ASSERT_TRUE(stream_->Seek(2));  // back before it
  EXPECT_EQ(Read(30), Run(2, 30));
  ASSERT_TRUE(stream_->Seek(100));
  EXPECT_TRUE(Read(1).empty());
  uint64_t size = 0;
  ASSERT_TRUE(stream_->Size(&size));
  EXPECT_EQ(size, 100u);
}

TEST_F(BufferedStreamTest, LendsBytesInPlaceAcrossRefills) {
  struct Step {
    size_t seek;  // SIZE_MAX: go on from where the last step stopped
    size_t count;
    bool lent;
  };
  const Step steps[] = {
      {SIZE_MAX, 5, true},    // within the first fill
      {SIZE_MAX, 14, true},   // straddles it: the rest moves to the front
      {SIZE_MAX, 16, true},   // a whole buffer
      {SIZE_MAX, 17, false},  // more than a buffer
      {3, 4, true},           // back, before the buffered bytes
      {94, 6, true},          // the last bytes of the file
      {95, 6, false},         // past its end
  };
  size_t position = 0;
  for (const Step& step : steps) {
    if (step.seek != SIZE_MAX) {
      ASSERT_TRUE(stream_->Seek(step.seek));
      position = step.seek;
    }
    SCOPED_TRACE(position);
    const uint8_t* lent = stream_->Lend(step.count);
    ASSERT_EQ(lent != nullptr, step.lent);
    if (lent != nullptr) {
      EXPECT_EQ(std::vector<uint8_t>(lent, lent + step.count),
                Run(static_cast<uint8_t>(position), step.count));
      position += step.count;
    }
    // A refusal leaves the position where it was; reads go on from there.
    EXPECT_EQ(Read(1), Run(static_cast<uint8_t>(position), position < 100 ? 1 : 0));
    ++position;
  }
}

TEST(MemoryFileLend, UnbufferedFilesLendNothing) {
  testing::MemoryFileSystem files;
  files.AddFile("data", std::vector<uint8_t>(10, 7));
  int error = 0;
  const auto file = files.OpenForReading("data", platform::FileAccess::kRawDescriptor, &error);
  EXPECT_EQ(file->Lend(4), nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(file->Read(&byte, 1), 1u);
}

}  // namespace
}  // namespace quodex
