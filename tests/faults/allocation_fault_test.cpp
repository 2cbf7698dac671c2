// Every export through every allocation it makes: the Nth allocation fails
// (operator new is replaced in this program), and the export answers with its
// failure result, leaves no block behind and leaves the library usable. Runs
// in a process of its own, so that the first export also makes the search
// service under the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "quodex.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/temp_folder.h"

namespace {

// 0: no allocation fails; otherwise the number of the one that fails.
long fail_at = 0;
long allocations = 0;
long live_blocks = 0;
bool failed = false;

void* Allocate(std::size_t size) noexcept {
  if (fail_at != 0 && ++allocations == fail_at) {
    failed = true;
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    ++live_blocks;
  }
  return block;
}

void Release(void* block) noexcept {
  if (block != nullptr) {
    --live_blocks;
    std::free(block);
  }
}

}  // namespace

// The replacements below hand out malloc's blocks and give them back to free,
// which GCC takes for a mismatch once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* block) noexcept {
  Release(block);
}
void operator delete[](void* block) noexcept {
  Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  Release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Release(block);
}

namespace quodex {
namespace {

namespace sb = storebuilder;

constexpr uint32_t kStart = 1611561600;  // 2021-01-25 08:00:00 UTC

sb::StoreSpec Store() {
  sb::FragmentSpec fragment;
  fragment.start_time = kStart;
  fragment.end_time = kStart + 60;
  for (uint8_t type : {1, 3, 4, 2}) {
    sb::FrameSpec frame;
    frame.frame_type = type;
    frame.seconds = kStart + (type == 2 ? 1 : 0);
    frame.payload.assign(type == 4 ? 20 : 64, type);
    fragment.frames.push_back(frame);
  }
  fragment.key_frames = {{0, 0, kStart, 0}, {3, 0, kStart + 1, 0}};
  sb::StoreSpec store;
  store.index = {{2, 1, kStart, kStart + 3600}};
  sb::DataFileSpec data;
  data.file_no = 1;
  data.fragments = {fragment};
  store.data_files = {data};
  return store;
}

void QUODEX_CALL CountFile(const FileRecord*, uintptr_t user) {
  ++*reinterpret_cast<int*>(user);
}
void QUODEX_CALL CountDay(const DayRecord*, uintptr_t user) {
  ++*reinterpret_cast<int*>(user);
}

// One export's call; any reader or file it makes is undone by `undo`, which
// runs with allocations working.
struct ExportCase {
  const char* name;
  int32_t failure;  // the export's result when an allocation fails
  int32_t success;  // its result when none fails
  std::function<int32_t()> call;
  std::function<void(int32_t result)> undo = [](int32_t) {};
};

class AllocationFaults : public ::testing::Test {
 protected:
  // The store in a real folder, made before any fault and kept to the end.
  static void SetUpTestSuite() {
    if (store_folder_ == nullptr) {
      store_folder_ = new testing::TempFolder();
      ASSERT_TRUE(sb::WriteStore(Store(), store_folder_->path().string()));
      root_ = store_folder_->path().string();
      prefix_ = root_ + "\\";
      day_ = prefix_ + "20210125\\";
      fragment_ = day_ + "1611561600.dat";
    }
  }

  // Runs the case with allocation 1, 2, ... failing until a run makes no
  // more allocations than that, then once with none failing. A run that
  // failed must leave as many blocks as it found, unless the case may make
  // state that lasts (the search service, the catalogue) on the way. Returns
  // how many allocations the run without a fault made.
  static long RunThroughAllocations(const ExportCase& c, bool may_make_lasting_state = false) {
    long made = 0;
    for (long n = 1;; ++n) {
      const long blocks_before = live_blocks;
      allocations = 0;
      failed = false;
      fail_at = n;
      const int32_t result = c.call();
      fail_at = 0;
      if (!failed) {
        EXPECT_EQ(result, c.success) << c.name << " making " << n - 1 << " allocations";
        c.undo(result);
        made = n - 1;
        break;
      }
      EXPECT_EQ(result, c.failure) << c.name << " with allocation " << n << " failing";
      c.undo(result);
      if (!may_make_lasting_state) {
        EXPECT_EQ(live_blocks, blocks_before) << c.name << " with allocation " << n << " failing";
      }
    }
    EXPECT_EQ(c.call(), c.success) << c.name << " after the faults";
    c.undo(c.success);
    return made;
  }

  static testing::TempFolder* store_folder_;
  static std::string root_;
  static std::string prefix_;
  static std::string day_;
  static std::string fragment_;
};

testing::TempFolder* AllocationFaults::store_folder_ = nullptr;
std::string AllocationFaults::root_;
std::string AllocationFaults::prefix_;
std::string AllocationFaults::day_;
std::string AllocationFaults::fragment_;

// First, while the search service does not exist yet: making it is among the
// allocations that fail.
TEST_F(AllocationFaults, SearchFamilyAndLifecycle) {
  std::string recording(43, '1');
  for (const size_t dash : {8, 15, 22, 29}) {
    recording[dash] = '-';
  }
  const std::string recording_path = "c:\\rec\\" + recording;
  int count = 0;
  const ExportCase cases[] = {
      {"QUODEX_Initialize", 0, 0, [] { return QUODEX_Initialize(); }},
      {"QUODEX_CheckFileName", 1, 0, [&] { return QUODEX_CheckFileName(recording_path.c_str()); }},
      {"QUODEX_CheckFolder", QUODEX_E_FAIL, 0,
       [&] { return QUODEX_CheckFolder(root_.c_str(), 0, 0, 0, 0, 0); }},
      {"QUODEX_SearchDay", 0, 0,
       [&] {
         count = 0;
         return QUODEX_SearchDay(prefix_.c_str(), reinterpret_cast<uintptr_t>(&count), &CountDay);
       }},
      {"QUODEX_SearchFile", 0, 0,
       [&] {
         count = 0;
         return QUODEX_SearchFile(day_.c_str(), reinterpret_cast<uintptr_t>(&count), &CountFile);
       }},
      {"QUODEX_SearchEvent", 0, 0, [&] { return QUODEX_SearchEvent(day_.c_str(), 0, 0); }},
      {"QUODEX_UnInitialize", 0, 0, [] { return QUODEX_UnInitialize(); }},
  };
  // The first pass makes the service and loads the catalogue under the
  // faults; the second finds them made.
  for (const ExportCase& c : cases) {
    const long made = RunThroughAllocations(c, true);
    if (std::string(c.name) == "QUODEX_CheckFolder") {
      EXPECT_GT(made, 0);
    }
  }
  for (const ExportCase& c : cases) {
    RunThroughAllocations(c);
  }
  // Loading that failed half way left nothing behind: one day, one fragment.
  count = 0;
  EXPECT_EQ(QUODEX_SearchDay(prefix_.c_str(), reinterpret_cast<uintptr_t>(&count), &CountDay), 0);
  EXPECT_EQ(count, 1);
  count = 0;
  EXPECT_EQ(QUODEX_SearchFile(day_.c_str(), reinterpret_cast<uintptr_t>(&count), &CountFile), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(AllocationFaults, FileFamily) {
  ASSERT_EQ(QUODEX_CheckFolder(root_.c_str(), 0, 0, 0, 0, 0), 0);
  ReaderHandle handle = 0;
  const ExportCase open = {"QUODEX_FEOpenFile", 1, 0,
                           [&] {
                             handle = 0;
                             return QUODEX_FEOpenFile(fragment_.c_str(), 2, 0, 0, 0, &handle);
                           },
                           [&](int32_t result) {
                             EXPECT_EQ(result == 0, handle != 0);
                             if (handle != 0) {
                               EXPECT_EQ(QUODEX_FECloseFile(handle), 0);
                             }
                           }};
  // The set of open readers is made by the first open that gets that far.
  RunThroughAllocations(open, true);
  // The faults reach this program's allocator (they would not if the
  // replacement were not linked in).
  EXPECT_GT(RunThroughAllocations(open), 0);

  ASSERT_EQ(QUODEX_FEOpenFile(fragment_.c_str(), 2, 0, 0, 0, &handle), 0);
  WaveFormat format{};
  FileInfo info{};
  IoNames names{};
  TerminalInfo terminal{};
  int32_t block = 0;
  int32_t type = 0;
  int32_t param = 0;
  alignas(8) FrameInfo frame{};
  const ExportCase on_reader[] = {
      {"QUODEX_FEGetWaveFormat", 1, 0,
       [&] { return QUODEX_FEGetWaveFormat(handle, &format, &block, &type, &param); }},
      {"QUODEX_FEGetFileInfo", 1, 0, [&] { return QUODEX_FEGetFileInfo(handle, &info); }},
      {"QUODEX_FEGetIOName", 1, 1, [&] { return QUODEX_FEGetIOName(handle, &names); }},
      {"QUODEX_FEGetTerminalInfo", 1, 1,
       [&] { return QUODEX_FEGetTerminalInfo(handle, &terminal); }},
      {"QUODEX_FESeekBegin", 1, 0, [&] { return QUODEX_FESeekBegin(handle); }},
      {"QUODEX_FEReadFrame", 1, 0, [&] { return QUODEX_FEReadFrame(handle, &frame, 0); }},
      {"QUODEX_FESeekIFrame", 1, 0,
       [&] { return QUODEX_FESeekIFrame(handle, uint64_t{kStart + 1} * 1000000u); }},
      {"QUODEX_FEBackwardIFrame", 1, 1, [&] { return QUODEX_FEBackwardIFrame(handle, 0, 0); }},
      {"QUODEX_FEForwardIFrame", 1, 1, [&] { return QUODEX_FEForwardIFrame(handle, 0, 0); }},
  };
  for (const ExportCase& c : on_reader) {
    RunThroughAllocations(c);
  }
  EXPECT_EQ(QUODEX_FECloseFile(handle), 0);

  // Each close gets a reader of its own, opened with no fault armed.
  const ExportCase close = {"QUODEX_FECloseFile", 1, 0,
                            [&] {
                              const long armed = fail_at;
                              fail_at = 0;
                              handle = 0;
                              const int32_t opened =
                                  QUODEX_FEOpenFile(fragment_.c_str(), 2, 0, 0, 0, &handle);
                              fail_at = armed;
                              return opened == 0 ? QUODEX_FECloseFile(handle) : -1;
                            },
                            [&](int32_t result) {
                              if (result != 0 && handle != 0) {
                                QUODEX_FECloseFile(handle);
                              }
                            }};
  RunThroughAllocations(close);
}

TEST_F(AllocationFaults, Utilities) {
  testing::TempFolder folder;
  folder.WriteFile("source", "recording");
  const std::string source = folder.Child("source");
  const std::string destination = folder.Child("destination");
  const std::vector<uint8_t> block(64, 0x5A);
  const ExportCase cases[] = {
      {"QUODEX_CheckWaterMark", 1, 1,
       [&] { return QUODEX_CheckWaterMark(block.data(), static_cast<int32_t>(block.size())); }},
      {"QUODEX_CheckString", 0, 0, [] { return QUODEX_CheckString(7); }},
      {"QUODEX_FECopyFile", 1, 0,
       [&] { return QUODEX_FECopyFile(source.c_str(), destination.c_str(), 1); },
       [&](int32_t result) {
         if (result == 0) {
           EXPECT_EQ(testing::TempFolder::ReadFile(destination), "recording");
         }
         std::remove(destination.c_str());
       }},
  };
  for (const ExportCase& c : cases) {
    RunThroughAllocations(c);
  }
}

}  // namespace
}  // namespace quodex
