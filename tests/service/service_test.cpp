// The frame cursor and FileRecord completion on the process-wide search
// service, next to the file exports, on one store of three data files written
// to a real folder and loaded once for the process. Runs with TZ=UTC and
// without QUODEX_Initialize, so reduced times are the stored ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "quodex.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/temp_folder.h"

namespace quodex {
namespace {

namespace sb = storebuilder;

constexpr uint32_t kStart = 1611561600;  // 2021-01-25 08:00:00 UTC
constexpr uint8_t kAudio = 3;
constexpr uint8_t kPosition = 4;
constexpr uint8_t kUnrecognised = 9;
constexpr int64_t kNone = -1;

// Every frame carries an id in its microseconds.
sb::FrameSpec Frame(uint8_t type, uint32_t second, uint32_t id, size_t size, uint8_t rate = 25) {
  return {type, rate, second, id, std::vector<uint8_t>(size, static_cast<uint8_t>(id)), {}};
}

sb::DataFileSpec DataFile(int32_t file_no, uint32_t start, std::vector<sb::FrameSpec> frames,
                          std::vector<sb::KeyFrameSpec> key_frames = {}) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + 60;
  fragment.frames = std::move(frames);
  fragment.key_frames = std::move(key_frames);
  sb::DataFileSpec file;
  file.file_no = file_no;
  file.fragments = {fragment};
  return file;
}

// One fragment per data file and channel, with audio, position and
// unrecognised frames between the video frames.
sb::StoreSpec Store() {
  const uint32_t a = kStart;
  const uint32_t b = kStart + 100;
  const uint32_t c = kStart + 200;
  sb::StoreSpec store;
  store.index = {{0, 1, a, a + 60}, {1, 2, b, b + 60}, {2, 3, c, c + 60}};
  store.data_files = {
      DataFile(1, a,
               {Frame(1, a, 100, 40), Frame(kAudio, a, 101, 24), Frame(kPosition, a, 102, 20),
                Frame(1, a + 1, 103, 30), Frame(kUnrecognised, a + 1, 104, 12),
                Frame(1, a + 2, 105, 50, 10), Frame(1, a + 3, 106, 60)},
               {{0, 0, a, 0}, {3, 0, a + 1, 0}, {6, 0, a + 3, 0}}),
      DataFile(2, b,
               {Frame(kAudio, b, 200, 24), Frame(2, b, 201, 16), Frame(kPosition, b, 202, 20),
                Frame(1, b + 1, 203, 16)}),
      DataFile(3, c,
               {Frame(1, c, 300, 8), Frame(kUnrecognised, c, 301, 4), Frame(kAudio, c, 302, 24),
                Frame(1, c + 1, 303, 0, 1)}),
  };
  return store;
}

std::string root_folder;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_folder_ = std::make_unique<testing::ScopedLogFolder>();
    folder_ = std::make_unique<testing::TempFolder>();
    root_folder = folder_->path().string();
    ASSERT_TRUE(sb::WriteStore(Store(), root_folder));
    ASSERT_EQ(QUODEX_CheckFolder(root_folder.c_str(), 0, 0, 0, 0, 0), 0);
  }
  void TearDown() override {
    folder_.reset();
    log_folder_.reset();
  }

 private:
  std::unique_ptr<testing::ScopedLogFolder> log_folder_;
  std::unique_ptr<testing::TempFolder> folder_;
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

std::vector<FileRecord> files_seen;

void QUODEX_CALL OnFile(const FileRecord* record, uintptr_t) {
  files_seen.push_back(*record);
}

// The FileRecords of the store's one day, as a host browses to them.
std::vector<FileRecord> BrowseFiles() {
  files_seen.clear();
  const std::string day = root_folder + "\\20210125\\";
  EXPECT_EQ(QUODEX_SearchFile(day.c_str(), 0, &OnFile), 0);
  return files_seen;
}

// The ids of every frame a reader delivers, to its end.
std::vector<int64_t> PlayThrough(const FileRecord& record) {
  ReaderHandle handle = 0;
  EXPECT_EQ(QUODEX_FEOpenFile(record.paths[0], record.channels[0], 0, 0, 0, &handle), 0)
      << record.paths[0];
  std::vector<int64_t> ids;
  alignas(8) FrameInfo info{};
  while (handle != 0 && ids.size() < 20 && QUODEX_FEReadFrame(handle, &info, 0) == 0) {
    ids.push_back(static_cast<int64_t>(uint64_t{info.pts} % 1000000));
  }
  if (handle != 0) {
    QUODEX_FECloseFile(handle);
  }
  return ids;
}

std::vector<int64_t> CursorIds(CQMRecordInfo& catalogue, size_t calls) {
  std::vector<int64_t> ids;
  for (size_t i = 0; i < calls; ++i) {
    FrameRecord* record = nullptr;
    catalogue.ReadNextFrame(&record);
    ids.push_back(record != nullptr ? int64_t{record->header.microseconds} : kNone);
    catalogue.FreeFrame(record);
  }
  return ids;
}

// Kept first: the other tests then run on a catalogue the cursor has walked.
TEST(Service, ACursorWalkLeavesEveryFragmentPlayable) {
  CQMRecordInfo& catalogue = GetSearchService().catalogue();
  ASSERT_EQ(catalogue.fragments().size(), 3u);
  ASSERT_EQ(catalogue.SeekTime(static_cast<int32_t>(kStart + 2)), 0);
  const std::vector<int64_t> walk = {103, 105, 106, 201, 203, 300, 303, kNone, kNone};
  EXPECT_EQ(CursorIds(catalogue, walk.size()), walk);
  EXPECT_EQ(catalogue.GetTotalBytes(), 62 + 82 + 92 + 48 + 48 + 40 + 32);
  EXPECT_EQ(catalogue.GetTotalSeconds(), 1);  // 40 * 5 + 100 + 1000 ms

  const std::vector<FileRecord> files = BrowseFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(PlayThrough(files[0]), (std::vector<int64_t>{100, 101, 102, 103, 105, 106}));
  EXPECT_EQ(PlayThrough(files[1]), (std::vector<int64_t>{200, 201, 202, 203}));
  EXPECT_EQ(PlayThrough(files[2]), (std::vector<int64_t>{300, 302, 303}));

  // And the cursor can go back over what it passed.
  ASSERT_EQ(catalogue.SeekTime(static_cast<int32_t>(kStart + 100)), 0);
  EXPECT_EQ(CursorIds(catalogue, 2), (std::vector<int64_t>{201, 203}));
}

TEST(Service, FillFileRecordCompletesWhatSearchFileDelivers) {
  for (const FileRecord& found : BrowseFiles()) {
    FileRecord record = found;
    std::memset(&record.startTime, 0xAB, sizeof record.startTime);
    record.durationMs = 7;
    record.nameFlag = 7;
    std::memset(&record.ioNames, 0xAB, sizeof record.ioNames);
    ASSERT_EQ(GetSearchService().FillFileRecord(&record), 1) << found.paths[0];
    EXPECT_EQ(std::memcmp(&record, &found, sizeof record), 0) << found.paths[0];
  }
}

TEST(Service, FillFileRecordStopsAtAPathNoReaderOpens) {
  const FileRecord found = BrowseFiles().at(0);
  const std::string missing = root_folder + "\\20210125\\" + std::to_string(kStart + 1) + ".dat";
  const std::string name = root_folder + "\\20210125\\CAM0REC0-210125-080000-ABCDEF-xy50z1tail.av";
  for (const std::string& path : {missing, name}) {
    FileRecord record = found;
    std::strcpy(record.paths[0], path.c_str());
    std::strcpy(record.paths[1], found.paths[0]);
    record.count = 2;
    const FileRecord before = record;
    EXPECT_EQ(GetSearchService().FillFileRecord(&record), 0) << path;
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << path;
  }
}

}  // namespace
}  // namespace quodex
