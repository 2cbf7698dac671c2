// The catalogue's diagnostic log: lines gathered into blocks come out as the
// very bytes written, whole and in order, with nothing left behind once the
// catalogue has returned.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/record_info.h"
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"

namespace quodex {
namespace {

// Keeps each block the log hands over.
class RecordedFile : public platform::LogFile {
 public:
  // The vector belongs to the test and has to outlive the log, which takes ownership of this file.
  // That is what lets a test read the blocks after the log is destroyed.
  explicit RecordedFile(std::vector<std::string>* blocks) : blocks_(blocks) {}
  void WriteBlock(const char* data, size_t size) override {
    const std::lock_guard<std::mutex> hold(lock_);
    // Copies the bytes by their given length, so the record does not depend on the log's own
    // buffer once the call returns.
    blocks_->emplace_back(data, size);
  }

 private:
  std::mutex lock_;
  std::vector<std::string>* blocks_;
};

std::string Joined(const std::vector<std::string>& blocks) {
  std::string text;
  for (const std::string& block : blocks) {
    text += block;
  }
  return text;
}

void Write(CatalogueLog& log, const std::string& line) {
  log.Write(line.data(), line.size());
}

// Lines whose lengths keep changing fall at different places against the block's edge, so a log
// that cut a line to fill a block would be seen in the check on block endings.
TEST(CatalogueLog, GathersWholeLinesIntoFewBlocks) {
  std::vector<std::string> blocks;
  CatalogueLog log(std::make_unique<RecordedFile>(&blocks));
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "      [frag " + std::to_string(i) + "]    " +
                             std::string(static_cast<size_t>(i % 37), '7') + ";\r\n";
    Write(log, line);
    expected += line;
  }
  // Longer than a block: handed over whole, after what came before it.
  const std::string long_line = std::string(200000, 'x') + "\r\n";
  Write(log, long_line);
  expected += long_line;
  Write(log, "tail\r\n");
  expected += "tail\r\n";
  // Checked before Flush, so it measures what the log hands over by itself. The text is 1048728
  // bytes and 1048728 / 16384 gives 64, so at most 63 blocks may have arrived; a write per line
  // would give about 20000.
  EXPECT_LT(blocks.size(), expected.size() / 16384);
  log.Flush();
  EXPECT_EQ(Joined(blocks), expected);
  for (const std::string& block : blocks) {
    // Also refuses a block shorter than two bytes: size() - 2 would wrap round and substr would
    // throw.
    EXPECT_EQ(block.substr(block.size() - 2), "\r\n");
  }
  log.Flush();  // nothing new: nothing written
  EXPECT_EQ(Joined(blocks), expected);
}

TEST(CatalogueLog, DestructionWritesWhatIsLeft) {
  std::vector<std::string> blocks;
  {
    CatalogueLog log(std::make_unique<RecordedFile>(&blocks));
    Write(log, "one\r\n");
    Write(log, "[1] 2021-03-01 10:00:00   [2] 2021-03-01 10:01:00\r\n");
    // Two short lines do not fill a block, so nothing has been handed over yet and the text found
    // below can come only from the destructor.
    EXPECT_TRUE(blocks.empty());
  }
  EXPECT_EQ(Joined(blocks), "one\r\n[1] 2021-03-01 10:00:00   [2] 2021-03-01 10:01:00\r\n");
  // With no file there is nothing to compare; the test passes if Write and Flush return normally.
  CatalogueLog without_file(nullptr);
  Write(without_file, "dropped\r\n");
  without_file.Flush();
}

// Lines of different threads may mix in any order. What must hold is that a line is not broken by
// another and that one thread's lines keep their order.
TEST(CatalogueLog, LinesFromSeveralThreadsStayWholeAndInOrder) {
  std::vector<std::string> blocks;
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  {
    CatalogueLog log(std::make_unique<RecordedFile>(&blocks));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          Write(log, "thread " + std::to_string(t) + " line " + std::to_string(i) + "\r\n");
        }
      });
    }
    for (std::thread& thread : threads) {
      // The threads hold a reference to the log, so they must end before the scope destroys it;
      // that destruction then writes the rest before the blocks are read.
      thread.join();
    }
  }
  const std::string text = Joined(blocks);
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "thread %d line %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Rebuilding the line from the two parsed numbers catches stray bytes that sscanf would leave
    // unread after the second number.
    EXPECT_EQ(text.substr(at, end - at),
              "thread " + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    at = end + 2;
  }
  // The counters cannot notice lines lost from a thread's end; the total of 4 * 5000 = 20000 does.
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// An index that names one data file six times, over a trailer that claims
// more fragments than its region holds: tens of thousands of lines each
// time, every one of them in the log, to the byte, once the load returns.
TEST(CatalogueLog, TheLogOfALoadIsCompleteWhenItReturns) {
  testing::ScopedLogFolder log_folder;
  testing::MemoryFileSystem files;
  testing::ScopedStoreFileSystem store(&files);
  const uint32_t start = testing::LocalSeconds(2021, 3, 1, 10, 0, 0);
  storebuilder::StoreSpec layout;
  storebuilder::DataFileSpec file;
  file.file_no = 3;
  storebuilder::FragmentSpec fragment;
  fragment.start_time = testing::StoredSeconds(start);
  fragment.end_time = testing::StoredSeconds(start + 60);
  fragment.frames.push_back({1, 25, fragment.start_time, 0, std::vector<uint8_t>(10, 7), {}});
  file.fragments.push_back(fragment);
  file.fragment_count = 0xFFFF;
  layout.data_files.push_back(file);
  for (uint8_t chan = 0; chan < 6; ++chan) {
    // Both times are nonzero, which makes the record count as used; all six records name file 3
    // and differ in channel alone.
    layout.index.push_back({chan, 3, 1, 1});
  }
  testing::AddStore(files, "/card", layout);
  CQMRecordInfo catalogue;
  ASSERT_EQ(catalogue.LoadFolder("/card"), kSuccess);
  ASSERT_EQ(catalogue.fragments().size(), 6u);

  // Logged times are the stored ones less this bias, so a stored 1 appears as 1 - b and a stored 0
  // as -b.
  const int32_t b = StoreClockBias();
  const int32_t t = static_cast<int32_t>(start);
  const std::string separator = "################################################\r\n";
  const size_t held = (kTrailerRegionSize - kTrailerHeaderSize) / kFragmentRecordSize;
  std::string expected = separator;
  for (int i = 0; i < 6; ++i) {
    expected += testing::Format("[file=%d] file_no=3, chan=%d; start_time=%d -- end_time=%d;\r\n",
                                i, i, 1 - b, 1 - b);
    expected += testing::Format("      [frag 0]    %d -- %d;\r\n", t, t + 60);
    // The rest of the region is zeros: records of 0 -- 0, reduced.
    const std::string empty = testing::Format("    %d -- %d;\r\n", -b, -b);
    for (size_t j = 1; j < held; ++j) {
      expected += "      [frag " + std::to_string(j) + "]" + empty;
    }
  }
  expected += separator;
  // Zero records have equal start and end and so give no fragment; that leaves one dated line for
  // each of the six index records.
  for (int i = 0; i < 6; ++i) {
    expected +=
        testing::Format("[%d] 2021-03-01 10:00:00   [%d] 2021-03-01 10:01:00\r\n", t, t + 60);
  }
  // The catalogue is still alive here, so LoadFolder itself must have written the text out, not a
  // destructor.
  EXPECT_EQ(testing::ScopedLogFolder::ReadLog(), expected);
}

}  // namespace
}  // namespace quodex
