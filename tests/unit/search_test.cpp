/*
 * Checks the folder search service on a store built in memory. CheckFolder loads the store, and
 * SearchDay and SearchFile then pass records one at a time to callbacks, which copy them into
 * vectors at file level for the test to inspect. The fixture empties those vectors and puts its
 * store in place before each of its tests. Loaded() has to run before any search that should find
 * something, while CheckFileName works on the string alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "core/result_codes.h"
#include "core/store_clock.h"
#include "platform/platform.h"
#include "support/catalogue_fixture.h"

namespace quodex {
namespace {

using storebuilder::DataFileSpec;
using storebuilder::FragmentSpec;
using storebuilder::StoreSpec;

// Noon is far from midnight on both sides, so a clock shift of an hour could not move a start to
// another day.
uint32_t LocalNoon(int year, int month, int day) {
  return testing::LocalSeconds(year, month, day, 12, 0, 0);
}

FragmentSpec Span(uint32_t start, uint32_t end) {
  // Times in the store carry the clock bias, so it is added here, and the tests can expect plain
  // times such as day1_ in the results. A negative bias would still add up correctly, as unsigned
  // arithmetic wraps.
  const uint32_t bias = static_cast<uint32_t>(StoreClockBias());
  FragmentSpec fragment;
  fragment.start_time = start + bias;
  fragment.end_time = end + bias;
  fragment.frames.resize(1);
  return fragment;
}

// The callbacks are plain functions and cannot capture a fixture, hence variables at this level.
// The user value is not used to find them, so the tests can check that it arrives unchanged.
std::vector<DayRecord> days_seen;
std::vector<FileRecord> files_seen;
std::vector<uintptr_t> users_seen;

void QUODEX_CALL OnDay(const DayRecord* record, uintptr_t user) {
  days_seen.push_back(*record);
  users_seen.push_back(user);
}

void QUODEX_CALL OnFile(const FileRecord* record, uintptr_t user) {
  files_seen.push_back(*record);
  users_seen.push_back(user);
}

bool AllZero(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

// Three days: 2021-03-01 (two fragments, channels 0 and 1), 03-02 and 03-05.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    days_seen.clear();
    files_seen.clear();
    users_seen.clear();
    StoreSpec layout;
    // The first two numbers of a row tie channel 0 to data file 1 and channel 1 to data file 2, as
    // the results below show.
    layout.index = {{0, 1, 1, 1}, {1, 2, 1, 1}};
    DataFileSpec first;
    first.file_no = 1;
    // The second fragment starts 345600 seconds after day1_ and ends at 400000, about 15 hours
    // later and so on 6 March. The tests expect no such day: a fragment is listed under the day it
    // starts.
    first.fragments = {Span(day1_, day1_ + 60), Span(LocalNoon(2021, 3, 5), day1_ + 400000)};
    DataFileSpec second;
    second.file_no = 2;
    second.fragments = {Span(day1_ + 30, day1_ + 90), Span(LocalNoon(2021, 3, 2), day1_ + 99999)};
    layout.data_files = {first, second};
    testing::AddStore(files_, "/card", layout);
  }
  CFileSearchZKR& Loaded() {
    EXPECT_EQ(service_.CheckFolder("/card", 0, 0, 0, 0, 0, 1), kSuccess);
    return service_;
  }

  testing::ScopedLogFolder log_folder_;
  testing::MemoryFileSystem files_;
  // Must follow files_, whose address it takes. Members are destroyed in reverse order, so the
  // service goes first, then this replacement, then the files.
  testing::ScopedStoreFileSystem store_{&files_};
  CFileSearchZKR service_;
  const uint32_t day1_ = LocalNoon(2021, 3, 1);
};

TEST_F(SearchTest, CheckFolderGivesEFailForAMissingIndex) {
  EXPECT_EQ(service_.CheckFolder("/nowhere", 0, 0, 0, 0, 0, 1), kEFail);
  // The store at /card exists but was not loaded. A search draws on what CheckFolder loaded and
  // not on the path it is given, so it succeeds without records.
  EXPECT_EQ(service_.SearchDay("/card\\", 5, &OnDay), kSuccess);
  EXPECT_TRUE(days_seen.empty());
}

TEST_F(SearchTest, SearchDayDeliversEveryDayAscending) {
  EXPECT_EQ(Loaded().SearchDay("P\\", 42, &OnDay), kSuccess);
  ASSERT_EQ(days_seen.size(), 3u);
  const char* paths[] = {"P\\20210301\\", "P\\20210302\\", "P\\20210305\\"};
  const int days[] = {1, 2, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(days_seen[i].year, 2021);
    EXPECT_EQ(days_seen[i].month, 3);
    EXPECT_EQ(days_seen[i].day, days[i]);
    EXPECT_STREQ(days_seen[i].path, paths[i]);
    const size_t used = std::strlen(paths[i]);
    // The rest of the field must be zero, not merely terminated, so that no stale bytes reach the
    // caller.
    EXPECT_TRUE(AllZero(days_seen[i].path + used, sizeof days_seen[i].path - used));
    EXPECT_EQ(users_seen[i], 42u);
  }
}

TEST_F(SearchTest, SearchFileDeliversTheDaysFragments) {
  EXPECT_EQ(Loaded().SearchFile("P\\20210301\\", 7, &OnFile), kSuccess);
  ASSERT_EQ(files_seen.size(), 2u);
  const FileRecord& first = files_seen[0];
  // The name is the given path followed by the start time in seconds, without the bias.
  EXPECT_EQ(std::string(first.paths[0]), "P\\20210301\\" + std::to_string(day1_) + ".dat");
  // A record has room for 16 paths of 260 bytes and 16 channels of 4 bytes. One of each is used,
  // so the other 15 must be zero.
  EXPECT_TRUE(AllZero(first.paths[1], 15 * 260));
  EXPECT_EQ(first.channels[0], 0);
  EXPECT_TRUE(AllZero(first.channels + 1, 15 * 4));
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.startTime.year, 2021);
  EXPECT_EQ(first.startTime.day, 1);
  EXPECT_EQ(first.startTime.hour, 12);
  EXPECT_EQ(first.startTime.milliseconds, 0);
  EXPECT_EQ(first.durationMs, 60000u);
  EXPECT_EQ(first.nameFlag, 0);
  EXPECT_TRUE(AllZero(&first.ioNames, sizeof first.ioNames));
  EXPECT_EQ(files_seen[1].channels[0], 1);
  EXPECT_EQ(std::string(files_seen[1].paths[0]),
            "P\\20210301\\" + std::to_string(day1_ + 30) + ".dat");
  EXPECT_EQ(users_seen, (std::vector<uintptr_t>{7, 7}));
}

TEST_F(SearchTest, SearchFileReadsTheDateOfTheLastComponent) {
  CFileSearchZKR& service = Loaded();
  // "2021035" reads as year 2021, month 03, day 5 and finds that day's fragment. A bare date
  // without a separator finds nothing, nor does month 00 or a day without recordings. None of
  // these is an error.
  struct Case {
    const char* path;
    size_t files;
  } const cases[] = {
      {"P\\20210301", 2},
      {"P\\20210302\\", 1},
      {"P\\20210302/", 1},
      {"P\\2021035", 1},
      {"P\\letters\\", 0},
      {"20210301", 0},
      {"", 0},
      {"P\\20210303\\", 0},
      {"P\\20210001\\", 0},
  };
  for (const Case& c : cases) {
    files_seen.clear();
    EXPECT_EQ(service.SearchFile(c.path, 0, &OnFile), kSuccess);
    EXPECT_EQ(files_seen.size(), c.files) << c.path;
  }
  files_seen.clear();
  service.SearchFile("P\\20210301", 0, &OnFile);
  ASSERT_FALSE(files_seen.empty());
  // The path is used as it stands: without a closing separator the file name follows the date
  // directly.
  EXPECT_EQ(std::string(files_seen[0].paths[0]), "P\\20210301" + std::to_string(day1_) + ".dat");
}

TEST_F(SearchTest, LongPathsAreCutToTheRecordFields) {
  CFileSearchZKR& service = Loaded();
  const std::string prefix(300, 'p');
  service.SearchDay(prefix.c_str(), 0, &OnDay);
  ASSERT_EQ(days_seen.size(), 3u);
  // 259 characters and the terminator fill the field of 260.
  EXPECT_EQ(std::strlen(days_seen[0].path), 259u);
  // 240 + 10 = 250 characters, so only 9 remain for the 14 of the file name. The cut must not
  // spill into the next path, which the last check covers.
  const std::string day_path = std::string(240, 'q') + "\\20210301\\";
  service.SearchFile(day_path.c_str(), 0, &OnFile);
  ASSERT_EQ(files_seen.size(), 2u);
  EXPECT_EQ(std::strlen(files_seen[0].paths[0]), 259u);
  EXPECT_EQ(files_seen[0].paths[1][0], '\0');
}

TEST_F(SearchTest, SearchEventReportsNothing) {
  EXPECT_EQ(Loaded().SearchEvent("P\\20210301\\", 1, 2), kSuccess);
  // Both callbacks add to users_seen, so one check covers days and files.
  EXPECT_TRUE(users_seen.empty());
}

TEST_F(SearchTest, FindFragmentForwardsToTheCatalogue) {
  CFileSearchZKR& service = Loaded();
  // Channel 1 starts 30 seconds after channel 0. At day1_ itself only channel 0 has a fragment, so
  // the second query finds nothing.
  const Fragment* found = service.FindFragment("20210301", 1, static_cast<int32_t>(day1_ + 30));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->file_no, 2);
  EXPECT_EQ(service.FindFragment("20210301", 1, static_cast<int32_t>(day1_)), nullptr);
}

TEST(CheckFileName, FindsTheFortyThreeCharacterForm) {
  CFileSearchZKR service;
  std::string name(43, '1');
  for (const size_t dash : {8, 15, 22, 29}) {
    name[dash] = '-';
  }
  const std::string path = "c:\\rec\\" + name;
  // The result points into the caller's string, just past the 7 characters of the folder, and is
  // not a copy.
  EXPECT_EQ(service.CheckFileName(path.c_str()), path.c_str() + 7);
  std::string dashless = path;
  dashless[7 + 22] = 'x';
  // A '/' wins over a later backslash: what follows it is tested, backslash included.
  const std::string mixed = "a/b\\" + name.substr(2);
  // After the '/' come 2 + 43 = 45 characters here, too many. In mixed, "b\" replaces the first
  // two characters of the name, so the length stays 43 and the dashes keep their places.
  const std::string mixed_long = "a/b\\" + name;
  const std::string mixed_ok = "a\\b/" + name;
  // In turn: one character short, one too long, a dash replaced, no separator at all, and the 45
  // characters from above.
  const std::vector<std::string> none = {"c:\\rec\\" + name.substr(1), "c:\\rec\\" + name + "x",
                                         dashless, name, mixed_long};
  for (const std::string& p : none) {
    EXPECT_EQ(service.CheckFileName(p.c_str()), nullptr) << p;
  }
  EXPECT_EQ(service.CheckFileName(mixed_ok.c_str()), mixed_ok.c_str() + 4);
  EXPECT_EQ(service.CheckFileName(mixed.c_str()), mixed.c_str() + 2);
}

}  // namespace
}  // namespace quodex
