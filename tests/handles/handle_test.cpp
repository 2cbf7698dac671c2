// Reader handles through the library as a host loads it (under Wine:
// quodex.dll): a closed handle stays refused however many readers were
// opened and closed after it, and the readers opened since go on playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quodex.h"
#include "store_builder.h"
#include "support/temp_folder.h"
#ifndef _WIN32
#include <sys/resource.h>

#include "quodex_debug.h"
#endif

namespace quodex {
namespace {

constexpr uint32_t kStart = 1614600000;  // 2021-03-01 12:00:00 UTC

// The library's "[handle]" lines; natively only, as the DLL sends its lines
// to the debugger alone.
class HandleLines {
 public:
#ifndef _WIN32
  HandleLines() {
    quodex_set_debug_listener(&Collect, this);
  }
  ~HandleLines() {
    quodex_set_debug_listener(nullptr, nullptr);
  }
  static constexpr bool kSeen = true;
#else
  HandleLines() = default;
  static constexpr bool kSeen = false;
#endif
  HandleLines(const HandleLines&) = delete;
  HandleLines& operator=(const HandleLines&) = delete;
  const std::vector<std::string>& lines() const {
    return lines_;
  }

 private:
  static void Collect(const char* line, void* context) {
    if (std::string(line).rfind("[handle]", 0) == 0) {
      static_cast<HandleLines*>(context)->lines_.emplace_back(line);
    }
  }
  std::vector<std::string> lines_;
};

std::string NotOpen(ReaderHandle handle) {
  return "[handle] " + std::to_string(handle) + " not open\r\n";
}

class Handles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new testing::TempFolder();
    ASSERT_TRUE(
        storebuilder::WriteStore(storebuilder::SampleStore(kStart), store_->path().string()));
    ASSERT_EQ(QUODEX_Initialize(), 0);
    ASSERT_EQ(QUODEX_CheckFolder(store_->path().string().c_str(), 0, 0, 0, 0, 0), 0);
    // The first fragment of the first day, as the host is given it.
    std::string day;
    const std::string prefix = store_->path().string() + "\\";
    QUODEX_SearchDay(prefix.c_str(), reinterpret_cast<uintptr_t>(&day), &FirstDay);
    ASSERT_FALSE(day.empty());
    QUODEX_SearchFile(day.c_str(), 0, &FirstFile);
    ASSERT_FALSE(path_.empty());
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  static void QUODEX_CALL FirstDay(const DayRecord* record, uintptr_t user) {
    auto* day = reinterpret_cast<std::string*>(user);
    if (day->empty()) {
      *day = record->path;
    }
  }
  static void QUODEX_CALL FirstFile(const FileRecord* record, uintptr_t) {
    if (path_.empty()) {
      path_ = record->paths[0];
      channel_ = record->channels[0];
    }
  }

  static ReaderHandle Open() {
    ReaderHandle handle = 0;
    EXPECT_EQ(QUODEX_FEOpenFile(path_.c_str(), channel_, 0, 0, 0, &handle), 0);
    return handle;
  }

  static bool Plays(ReaderHandle handle) {
    alignas(8) FrameInfo frame{};
    return QUODEX_FESeekBegin(handle) == 0 && QUODEX_FEReadFrame(handle, &frame, 0) == 0 &&
           frame.deliveredSize > 0;
  }

  static testing::TempFolder* store_;
  static std::string path_;
  static int32_t channel_;
};

testing::TempFolder* Handles::store_ = nullptr;
std::string Handles::path_;
int32_t Handles::channel_ = 0;

TEST_F(Handles, ClosedHandleStaysRefusedWhenTheNextReaderOpens) {
  const ReaderHandle old = Open();
  ASSERT_NE(old, 0);
  ASSERT_EQ(QUODEX_FECloseFile(old), 0);
  const ReaderHandle reader = Open();
  ASSERT_NE(reader, 0);
  EXPECT_NE(reader, old);
  {
    HandleLines seen;
    EXPECT_EQ(QUODEX_FECloseFile(old), 1);
    alignas(8) FrameInfo frame{};
    EXPECT_EQ(QUODEX_FEReadFrame(old, &frame, 0), 1);
    if (HandleLines::kSeen) {
      EXPECT_EQ(seen.lines(), (std::vector<std::string>{NotOpen(old), NotOpen(old)}));
    }
  }
  EXPECT_TRUE(Plays(reader));
  EXPECT_EQ(QUODEX_FECloseFile(reader), 0);
  EXPECT_EQ(QUODEX_FECloseFile(reader), 1);
}

// Two ways a host gets through a thousand readers: one at a time, each
// opened after the one before was closed, and all open at once, then closed
// in reverse order. Afterwards each old handle is played, sought and closed
// once more, all refused, while a reader opened since plays.
TEST_F(Handles, ThousandClosedHandlesStayRefused) {
  constexpr int kReaders = 1000;
#ifndef _WIN32
  // Each open reader holds its data file open: room for them all.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kReaders && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kReaders);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
#endif
  const std::vector<std::pair<const char*, std::function<std::vector<ReaderHandle>()>>> ways = {
      {"one at a time",
       [] {
         std::vector<ReaderHandle> handles;
         for (int i = 0; i < kReaders; ++i) {
           handles.push_back(Open());
           EXPECT_EQ(QUODEX_FECloseFile(handles.back()), 0);
         }
         return handles;
       }},
      {"all open, closed in reverse",
       [] {
         std::vector<ReaderHandle> handles;
         for (int i = 0; i < kReaders; ++i) {
           handles.push_back(Open());
         }
         std::for_each(handles.rbegin(), handles.rend(),
                       [](ReaderHandle h) { EXPECT_EQ(QUODEX_FECloseFile(h), 0); });
         return handles;
       }},
  };
  for (const auto& [way, run] : ways) {
    SCOPED_TRACE(way);
    const std::vector<ReaderHandle> handles = run();
    EXPECT_EQ(std::set<ReaderHandle>(handles.begin(), handles.end()).size(), handles.size());
    const ReaderHandle reader = Open();
    EXPECT_EQ(std::count(handles.begin(), handles.end(), reader), 0);
    HandleLines seen;
    std::vector<std::string> expected;
    int refused = 0;
    for (const ReaderHandle h : handles) {
      alignas(8) FrameInfo frame{};
      refused += QUODEX_FEReadFrame(h, &frame, 0) == 1;
      refused += QUODEX_FESeekIFrame(h, uint64_t{kStart} * 1000000u) == 1;
      refused += QUODEX_FECloseFile(h) == 1;
      expected.insert(expected.end(), 3, NotOpen(h));
    }
    EXPECT_EQ(refused, 3 * kReaders);
    if (HandleLines::kSeen) {
      EXPECT_EQ(seen.lines(), expected);
    }
    EXPECT_TRUE(Plays(reader));
    EXPECT_EQ(QUODEX_FECloseFile(reader), 0);
  }
}

}  // namespace
}  // namespace quodex
