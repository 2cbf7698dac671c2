#include "exports/live_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_capture.h"

namespace quodex {
namespace {

using live_readers_detail::FindInSet;
using live_readers_detail::SlotOf;

// Handles stand for readers here and are never followed: only the set and
// its recent slots are asked.
CRecFile* AsReader(ReaderHandle handle) {
  return reinterpret_cast<CRecFile*>(handle);
}

std::string NotOpen(ReaderHandle handle) {
  return "[handle] " + std::to_string(handle) + " not open\r\n";
}

TEST(LiveReaders, ReadersSharingARecentSlotStayApart) {
  const ReaderHandle first = 0x10000;
  const ReaderHandle second = 0x10100;
  ASSERT_EQ(SlotOf(first), SlotOf(second));
  AddLiveReader(AsReader(first));
  AddLiveReader(AsReader(second));
  testing::TraceCapture capture;
  EXPECT_EQ(FindInSet(first), AsReader(first));
  EXPECT_EQ(FindInSet(second), AsReader(second));
  // The slot now remembers the second; taking the first must not forget it,
  // nor leave the first findable.
  EXPECT_EQ(TakeLiveReader(first), AsReader(first));
  EXPECT_EQ(live_readers_detail::recent[SlotOf(second)].load(), second);
  EXPECT_EQ(FindInSet(first), nullptr);
  EXPECT_EQ(TakeLiveReader(second), AsReader(second));
  EXPECT_EQ(live_readers_detail::recent[SlotOf(second)].load(), 0);
  EXPECT_EQ(TakeLiveReader(second), nullptr);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{NotOpen(first), NotOpen(second)}));
}

TEST(LiveReaders, ManyOpenAtOnceAreEachFoundUntilTaken) {
  std::vector<ReaderHandle> handles;
  for (ReaderHandle h = 0x20000; h < 0x20000 + 100 * 0x30; h += 0x30) {
    handles.push_back(h);
    AddLiveReader(AsReader(h));
  }
  for (const ReaderHandle h : handles) {
    EXPECT_EQ(FindInSet(h), AsReader(h));
  }
  for (const ReaderHandle h : handles) {
    EXPECT_EQ(TakeLiveReader(h), AsReader(h));
  }
  testing::TraceCapture capture;
  for (const ReaderHandle h : handles) {
    EXPECT_EQ(FindInSet(h), nullptr);
  }
  EXPECT_EQ(capture.lines().size(), handles.size());
  // Handle 0 is refused without a line: its export traced it already.
  EXPECT_EQ(FindInSet(0), nullptr);
  EXPECT_EQ(TakeLiveReader(0), nullptr);
  EXPECT_EQ(capture.lines().size(), handles.size());
}

}  // namespace
}  // namespace quodex
