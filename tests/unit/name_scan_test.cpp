// The name-form scan: the parsers of 43-character names, the folder scan on
// real folders, the matching of recordings that started together, and the
// completion of a FileRecord through a search service's readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "platform/platform.h"
#include "reader/rec_file.h"
#include "support/catalogue_fixture.h"
#include "support/temp_folder.h"

namespace quodex {
namespace {

// ENOENT and ERROR_FILE_NOT_FOUND alike.
constexpr int32_t kNothingFound = 2;

// A 43-character name: date yymmdd at 9, time hhmmss at 16, the digit at 32,
// the mark at 33 and the channel digit at 35.
std::string Name(const std::string& date, const std::string& time, char channel = '1',
                 char mark = '0', char digit = '5') {
  std::string name = "CAM0REC0-" + date + "-" + time + "-ABCDEF-xy";
  name += digit;
  name += mark;
  name += 'z';
  name += channel;
  name += "tail.av";
  // A date or time that is not six characters long would shift every later field, so the length is
  // checked here.
  EXPECT_EQ(name.size(), 43u);
  return name;
}

// The parsers refuse a bare name, so a path needs a folder and the platform's separator before the
// name.
std::string InFolder(const std::string& name) {
  return std::string("rec") + platform::PathSeparator() + name;
}

SystemTimeRecord Time(int year, int month, int day, int hour, int minute, int second) {
  // Starting from zero leaves dayOfWeek and milliseconds at 0, which matters because SameTime
  // compares them too.
  SystemTimeRecord time{};
  time.year = static_cast<uint16_t>(year);
  time.month = static_cast<uint16_t>(month);
  time.day = static_cast<uint16_t>(day);
  time.hour = static_cast<uint16_t>(hour);
  time.minute = static_cast<uint16_t>(minute);
  time.second = static_cast<uint16_t>(second);
  return time;
}

// Compares every byte of the records, so a field that was written by mistake, or left unwritten,
// counts as a difference.
bool SameTime(const SystemTimeRecord& a, const SystemTimeRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

ScanRecord Scanned(const SystemTimeRecord& time, int32_t channel, const char* path = "") {
  ScanRecord record{};
  std::snprintf(record.path, sizeof record.path, "%s", path);
  record.time = time;
  record.channel = channel;
  return record;
}

// Keeps the order of the records, so tests can check the order as well as the selection.
std::vector<std::string> Paths(const std::vector<ScanRecord>& records) {
  std::vector<std::string> paths;
  for (const ScanRecord& record : records) {
    paths.push_back(record.path);
  }
  return paths;
}

// The log folder is declared first, so it is set up before the service is constructed and removed
// after the service is gone.
class NameScanTest : public ::testing::Test {
 protected:
  testing::ScopedLogFolder log_folder_;
  CFileSearchZKR service_;
};

TEST_F(NameScanTest, ParsersReadChannelMarkDigitAndTime) {
  const std::string path = InFolder(Name("210325", "134502", '4', '7', '9'));
  // The 8 already in the list shows that the parser appends. The digit '4' becomes 3 because
  // channels count from zero.
  std::vector<int32_t> channels = {8};
  EXPECT_EQ(service_.AddNameChannel(path.c_str(), channels), 1);
  EXPECT_EQ(channels, (std::vector<int32_t>{8, 3}));
  int32_t digit = -5;
  EXPECT_EQ(service_.GetNameDigit(path.c_str(), &digit), 1);
  EXPECT_EQ(digit, 9);
  SystemTimeRecord time;
  // The filler makes untouched 16-bit fields read 0xABAB, so the comparison below shows exactly
  // which ones the parser writes.
  std::memset(&time, 0xAB, sizeof time);
  EXPECT_EQ(service_.GetNameTime(path.c_str(), &time), 1);
  SystemTimeRecord expected = Time(2021, 3, 25, 13, 45, 2);
  expected.dayOfWeek = 0xABAB;  // not written
  expected.milliseconds = 0xABAB;
  EXPECT_TRUE(SameTime(time, expected));

  const struct {
    char channel;
    int32_t number;
  } channel_cases[] = {{'1', 0}, {'2', 1}, {'0', -1}};
  // The digit '0' gives -1, and that number is still appended; callers have to expect it.
  for (const auto& c : channel_cases) {
    std::vector<int32_t> found;
    service_.AddNameChannel(InFolder(Name("210325", "134502", c.channel)).c_str(), found);
    EXPECT_EQ(found, (std::vector<int32_t>{c.number})) << c.channel;
  }
  const struct {
    char mark;
    int32_t flag;
  } mark_cases[] = {{'0', 0}, {'1', 0}, {'2', 1}, {'x', 1}};
  // The marks '0' and '1' give flag 0. The other two cases, one of them not a digit, give 1.
  for (const auto& c : mark_cases) {
    EXPECT_EQ(service_.GetNameFlag(InFolder(Name("210325", "134502", '1', c.mark)).c_str()), c.flag)
        << c.mark;
  }
}

TEST_F(NameScanTest, ParsersWriteNothingWithoutTheNameForm) {
  const std::string name = Name("210325", "134502");
  // A name without a folder, one of 42 characters and one of 44: each misses the name form by a
  // single condition.
  const std::string cases[] = {name, InFolder(name.substr(1)), InFolder(name + "x")};
  for (const std::string& path : cases) {
    std::vector<int32_t> channels;
    int32_t digit = -5;
    // The time and the digit start with recognisable values, so that even a partial write on
    // refusal would show.
    SystemTimeRecord time = Time(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(service_.AddNameChannel(path.c_str(), channels), 0);
    EXPECT_EQ(service_.GetNameFlag(path.c_str()), 0);
    EXPECT_EQ(service_.GetNameDigit(path.c_str(), &digit), 0);
    EXPECT_EQ(service_.GetNameTime(path.c_str(), &time), 0);
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(digit, -5);
    EXPECT_TRUE(SameTime(time, Time(1, 2, 3, 4, 5, 6)));
  }
}

// Each field is read as scanning "%2d" reads it, into one number that a
// field which does not convert leaves as it was.
TEST_F(NameScanTest, TimeFieldsAreScannedLikeTwoCharacterNumbers) {
  const struct {
    const char* date;
    const char* time;
  } cases[] = {
      {"210325", "134502"},  {"xx0325", "134502"},  // no year: 2000
      {"21xx25", "xx45x2"},                         // each gap repeats the field before
      {" 70325", "+3-402"},                         // a blank, signs
      {"21  25", "13 \t02"},                        // blanks run on into the next field
      {"-x0325", "+x4502"},                         // a sign alone does not convert
  };
  for (const auto& c : cases) {
    const std::string name = Name(c.date, c.time);
    // One variable serves all six fields on purpose. For "21xx25" and "xx45x2" the month repeats
    // 21 and the hour repeats the day, 25; the minute is 45, and the seconds repeat it. Resetting
    // it for each field would change these results.
    int number = 0;
    int fields[6];
    const size_t at[6] = {9, 11, 13, 16, 18, 20};
    for (size_t i = 0; i < 6; ++i) {
      // Leading blanks do not count towards the width of two, but a sign does. So " 70325" gives
      // the year field 70, not 7, while "+3" gives 3 and "-4" gives -4.
      std::sscanf(name.c_str() + at[i], "%2d", &number);
      fields[i] = number;
    }
    SystemTimeRecord time{};
    ASSERT_EQ(service_.GetNameTime(InFolder(name).c_str(), &time), 1);
    // Time casts to 16 bits, so the minute of -4 is expected as 65532, the same wrap the parser's
    // stored field must show.
    EXPECT_TRUE(SameTime(
        time, Time(fields[0] + 2000, fields[1], fields[2], fields[3], fields[4], fields[5])))
        << name;
  }
}

class ScanFolderTest : public NameScanTest {
 protected:
  // Besides the five good names, the folder gets three entries the scan must pass over: a name one
  // character short, an unrelated file, and a directory whose name has the right form.
  void SetUp() override {
    prefix_ = folder_.path().string() + platform::PathSeparator();
    for (const std::string& name : names_) {
      folder_.WriteFile(name, "data");
    }
    folder_.WriteFile(Name("210301", "080000").substr(1), "42 characters");
    folder_.WriteFile("index", "");
    std::filesystem::create_directory(folder_.path() / Name("210301", "080000", '3'));
  }
  int32_t Scan(std::vector<ScanRecord>& records, const std::string& prefix) {
    // The prefix is the text placed before each name found, while the pattern decides where the
    // search runs. They are separate arguments, which lets a test pass a prefix that names no real
    // folder.
    return service_.ScanFolder(prefix.c_str(), (prefix_ + "*").c_str(), records);
  }

  testing::TempFolder folder_;
  std::string prefix_;
  // Channels 1, 2 and 4 started together at 08:00 (within seconds); channel
  // 1 recorded again at 09:00, channel 3 late in the evening.
  const std::vector<std::string> names_ = {
      Name("210301", "080000", '1', '0'), Name("210301", "080003", '2', '2'),
      Name("210301", "080006", '4', '1'), Name("210301", "090000", '1', '0'),
      Name("210301", "235958", '3', '0'),
  };
};

TEST_F(ScanFolderTest, FindsEveryFileWithTheNameForm) {
  // A record already in the vector has to survive, since the scan appends and does not clear.
  std::vector<ScanRecord> records = {Scanned(Time(2000, 1, 1, 0, 0, 0), 9, "kept")};
  // A completed scan returns a value other than 0, and so does a search that cannot start, so the
  // records have to be checked as well.
  EXPECT_NE(Scan(records, prefix_), 0);
  ASSERT_EQ(records.size(), names_.size() + 1);
  EXPECT_STREQ(records[0].path, "kept");
  // The system's order: sort to compare.
  std::sort(records.begin() + 1, records.end(), [](const ScanRecord& a, const ScanRecord& b) {
    return std::strcmp(a.path, b.path) < 0;
  });
  const struct {
    int32_t channel;
    SystemTimeRecord time;
  } expected[] = {
      {0, Time(2021, 3, 1, 8, 0, 0)},    {1, Time(2021, 3, 1, 8, 0, 3)},
      {3, Time(2021, 3, 1, 8, 0, 6)},    {0, Time(2021, 3, 1, 9, 0, 0)},
      {2, Time(2021, 3, 1, 23, 59, 58)},
  };
  for (size_t i = 0; i < names_.size(); ++i) {
    const ScanRecord& record = records[i + 1];
    const std::string path = prefix_ + names_[i];
    EXPECT_EQ(record.path, path);
    // The rest of the fixed path array must be zero, not just the terminator after the path.
    EXPECT_TRUE(std::all_of(record.path + path.size(), record.path + sizeof record.path,
                            [](char c) { return c == '\0'; }));
    EXPECT_EQ(record.channel, expected[i].channel);
    EXPECT_TRUE(SameTime(record.time, expected[i].time)) << path;
  }
}

TEST_F(ScanFolderTest, PathsThatDoNotFitAreSkipped) {
  // The prefix is only text: the search itself runs on the real folder.
  const std::string fits = std::string(259 - 43 - 1, 'p') + platform::PathSeparator();
  const std::string too_long = "p" + fits;
  std::vector<ScanRecord> records;
  EXPECT_NE(Scan(records, fits), 0);
  ASSERT_EQ(records.size(), names_.size());
  EXPECT_EQ(std::strlen(records[0].path), 259u);
  records.clear();
  // Skipping every path does not turn the scan into a failure of another kind: the result is still
  // not 0 and the vector stays empty.
  EXPECT_NE(Scan(records, too_long), 0);
  EXPECT_TRUE(records.empty());
}

TEST_F(ScanFolderTest, ASearchThatCannotStartGivesTheErrorNumber) {
  std::vector<ScanRecord> records;
  EXPECT_EQ(service_.ScanFolder(prefix_.c_str(), (prefix_ + "*.none").c_str(), records),
            kNothingFound);
  const std::string missing = prefix_ + "missing" + platform::PathSeparator();
  // The number for a missing folder differs between systems, so the test asks just for a value
  // other than 0.
  EXPECT_NE(service_.ScanFolder(missing.c_str(), (missing + "*").c_str(), records), 0);
  EXPECT_TRUE(records.empty());
}

TEST_F(NameScanTest, MoveMatchingTakesRecordsThatStartedTogether) {
  const SystemTimeRecord eight = Time(2021, 3, 1, 8, 0, 0);
  // With exact set, the time of day must agree to the second. Without it, the date must agree and
  // the times may be up to 6 seconds apart in either direction: 07:59:54 and 08:00:06 match
  // 08:00:00, 08:00:07 does not.
  const struct {
    SystemTimeRecord time;
    int32_t exact;
    bool moved;
  } cases[] = {
      {Time(2021, 4, 9, 8, 0, 0), 1, true},  // exact: the date is not compared
      {Time(2021, 3, 1, 8, 0, 1), 1, false},  {Time(2021, 3, 1, 8, 0, 6), 0, true},
      {Time(2021, 3, 1, 7, 59, 54), 0, true}, {Time(2021, 3, 1, 8, 0, 7), 0, false},
      {Time(2021, 3, 2, 8, 0, 0), 0, false},
  };
  for (const auto& c : cases) {
    std::vector<ScanRecord> source = {Scanned(c.time, 0)};
    std::vector<ScanRecord> target;
    // The reference has channel 5 and the candidate channel 0, so the match cannot depend on their
    // channels being equal.
    service_.MoveMatching(Scanned(eight, 5), c.exact, source, target);
    EXPECT_EQ(target.size(), c.moved ? 1u : 0u) << c.time.hour << ":" << c.time.second;
    EXPECT_EQ(source.size(), c.moved ? 0u : 1u);
  }
  // Across midnight nothing matches, with or without exact.
  for (const int32_t exact : {0, 1}) {
    // The two times are 3 seconds apart, but the dates differ, which rules out the loose match,
    // and the times of day differ, which rules out the exact one.
    std::vector<ScanRecord> source = {Scanned(Time(2021, 3, 2, 0, 0, 1), 0)};
    std::vector<ScanRecord> target;
    service_.MoveMatching(Scanned(Time(2021, 3, 1, 23, 59, 58), 0), exact, source, target);
    EXPECT_TRUE(target.empty());
  }
}

TEST_F(NameScanTest, MoveMatchingKeepsOneRecordPerChannel) {
  const SystemTimeRecord eight = Time(2021, 3, 1, 8, 0, 0);
  // "c" started at another time, "d" repeats the channel that "a" has just taken, and "e" has the
  // channel the target already holds. All three stay in the source, in their order.
  std::vector<ScanRecord> source = {Scanned(eight, 0, "a"), Scanned(eight, 1, "b"),
                                    Scanned(Time(2021, 3, 1, 9, 0, 0), 2, "c"),
                                    Scanned(eight, 0, "d"), Scanned(eight, 3, "e")};
  std::vector<ScanRecord> target = {Scanned(eight, 3, "held")};
  // The reference, with channel 7, serves for comparison and is not added to the target itself.
  service_.MoveMatching(Scanned(eight, 7), 1, source, target);
  EXPECT_EQ(Paths(target), (std::vector<std::string>{"held", "a", "b"}));
  EXPECT_EQ(Paths(source), (std::vector<std::string>{"c", "d", "e"}));
}

TEST_F(NameScanTest, MoveMatchingWithAReferenceFromTheSource) {
  std::vector<ScanRecord> source = {Scanned(Time(2021, 3, 1, 8, 0, 0), 0, "a"),
                                    Scanned(Time(2021, 3, 1, 8, 0, 5), 1, "b"),
                                    Scanned(Time(2021, 3, 1, 8, 0, 11), 2, "c")};
  std::vector<ScanRecord> target;
  // The reference lies in the vector that is being changed. Once "a" is taken out, "b" can move
  // into its place; comparing with that element would make 08:00:05 the reference and wrongly
  // match "c", 6 seconds later. The time must therefore be taken before the source changes.
  service_.MoveMatching(source[0], 0, source, target);
  EXPECT_EQ(Paths(target), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Paths(source), (std::vector<std::string>{"c"}));
}

// --- FillFileRecord, through a service whose readers the test scripts -------

struct ReaderLog {
  std::vector<std::pair<std::string, int32_t>> opened;  // path and channel
  int closed = 0;
  int destroyed = 0;
};

class ScriptedReader : public CRecFile {
 public:
  // The information goes straight into the base class, so the reader reports a duration and start
  // time without opening a file. The log is written to even in the destructor and must outlive the
  // reader.
  ScriptedReader(const FileInfo& info, ReaderLog* log) : log_(log) { fileInfo() = info; }
  ~ScriptedReader() override { ++log_->destroyed; }
  int32_t Open(const char*, int32_t, int32_t, int32_t, int32_t) override { return 0; }
  int32_t Close() override {
    ++log_->closed;
    return 0;
  }
  int32_t SeekBegin() override { return 1; }
  int32_t ReadFrame(FrameInfo*, int32_t) override { return 1; }
  int32_t SeekIFrame(uint64_t, int32_t) override { return 1; }
  int32_t BackwardIFrame(int32_t, int32_t) override { return 1; }
  int32_t ForwardIFrame(int32_t, int32_t) override { return 1; }

 private:
  ReaderLog* log_;
};

// Opens the paths it has a FileInfo for; reads names as the recorder's
// service does.
class ScriptedSearch : public CRecSearch {
 public:
  // The attempt is logged before the lookup, so paths that fail to open are counted too. A reader
  // is created with new and becomes the caller's to close and delete; a failure gives null and a
  // code of 1.
  CRecFile* OpenFile(const char* path, int32_t channel, int32_t, int32_t, int32_t,
                     int32_t* open_code) override {
    log.opened.emplace_back(path, channel);
    const auto found = infos.find(path);
    *open_code = found != infos.end() ? 0 : 1;
    return found != infos.end() ? new ScriptedReader(found->second, &log) : nullptr;
  }
  // The name questions go to a real CFileSearchZKR, so these tests use the actual parsing rules
  // and script just the readers.
  const char* CheckFileName(const char* path) override { return names_.CheckFileName(path); }
  int32_t AddNameChannel(const char* path, std::vector<int32_t>& channels) override {
    return names_.AddNameChannel(path, channels);
  }
  int32_t GetNameFlag(const char* path) override { return names_.GetNameFlag(path); }
  int32_t GetNameTime(const char* path, SystemTimeRecord* time) override {
    return names_.GetNameTime(path, time);
  }
  int32_t GetNameDigit(const char* path, int32_t* digit) override {
    return names_.GetNameDigit(path, digit);
  }

  // A path missing from this map fails to open, which is how the tests produce a failure.
  std::map<std::string, FileInfo> infos;
  ReaderLog log;

 private:
  CFileSearchZKR names_;
};

FileInfo Info(uint32_t duration_ms, const SystemTimeRecord& start) {
  FileInfo info{};
  info.startTime = start;
  info.durationMs = duration_ms;
  return info;
}

FileRecord Record(const std::vector<std::string>& paths, int32_t first_channel) {
  FileRecord record;
  // Filling the record with 0xAB first makes fields that the completion does not write
  // recognisable. The paths, their channels and the count are then set over it.
  std::memset(&record, 0xAB, sizeof record);
  for (size_t i = 0; i < paths.size(); ++i) {
    std::snprintf(record.paths[i], sizeof record.paths[i], "%s", paths[i].c_str());
    record.channels[i] = first_channel + static_cast<int32_t>(i);
  }
  record.count = static_cast<int32_t>(paths.size());
  return record;
}

class FillFileRecordTest : public ::testing::Test {
 protected:
  testing::ScopedLogFolder log_folder_;
  ScriptedSearch search_;
  const SystemTimeRecord noon_ = Time(2021, 3, 1, 12, 0, 0);
};

TEST_F(FillFileRecordTest, TheFirstPathWithADurationCompletesTheRecord) {
  // The mark '9' gives a name flag of 1, while "zero" and "last" have no name form and would give
  // 0, so the flag shows which path completed the record.
  const std::string flagged = InFolder(Name("210301", "120000", '2', '9'));
  search_.infos = {
      {"zero", Info(0, noon_)}, {flagged, Info(5000, noon_)}, {"last", Info(0, noon_)}};
  // The channels are 4, 5 and 6. "last" is not opened at all, because the path before it already
  // has a duration.
  FileRecord record = Record({"zero", flagged, "last"}, 4);
  EXPECT_EQ(search_.FillFileRecord(&record), 1);
  EXPECT_EQ(record.durationMs, 5000u);
  EXPECT_TRUE(SameTime(record.startTime, noon_));
  EXPECT_EQ(record.nameFlag, 1);
  EXPECT_TRUE(std::all_of(record.ioNames.bytes, record.ioNames.bytes + sizeof record.ioNames,
                          [](uint8_t b) { return b == 0; }));
  // Every path opens with the first channel; each reader is closed and gone.
  const std::vector<std::pair<std::string, int32_t>> opened = {{"zero", 4}, {flagged, 4}};
  EXPECT_EQ(search_.log.opened, opened);
  EXPECT_EQ(search_.log.closed, 2);
  EXPECT_EQ(search_.log.destroyed, 2);
}

TEST_F(FillFileRecordTest, TheLastPathServesWhenNoneBeforeHasADuration) {
  search_.infos = {{"zero", Info(0, noon_)}, {"last", Info(0, Time(2021, 3, 2, 1, 2, 3))}};
  // The same outcome is expected whether the last path follows another without a duration or is
  // the sole one.
  for (const auto& paths :
       {std::vector<std::string>{"zero", "last"}, std::vector<std::string>{"last"}}) {
    FileRecord record = Record(paths, 0);
    EXPECT_EQ(search_.FillFileRecord(&record), 1);
    EXPECT_EQ(record.durationMs, 0u);
    EXPECT_TRUE(SameTime(record.startTime, Time(2021, 3, 2, 1, 2, 3)));
    EXPECT_EQ(record.nameFlag, 0);
  }
}

TEST_F(FillFileRecordTest, AReaderWithoutAStartYearLeavesTheTimeToTheName) {
  const std::string named = InFolder(Name("210325", "134502", '1', '1'));
  // A year of 0 marks a start time the reader does not know, so its other fields are ignored as
  // well. "plain" lacks the year and the name form.
  search_.infos = {{named, Info(60000, Time(0, 5, 5, 5, 5, 5))}, {"plain", Info(1, {})}};
  FileRecord record = Record({named}, 0);
  EXPECT_EQ(search_.FillFileRecord(&record), 1);
  EXPECT_EQ(record.startTime.year, 2021);
  EXPECT_EQ(record.startTime.second, 2);
  EXPECT_EQ(record.startTime.milliseconds, 0xABAB);  // the name has none
  EXPECT_EQ(record.nameFlag, 0);

  FileRecord plain = Record({"plain"}, 0);
  EXPECT_EQ(search_.FillFileRecord(&plain), 1);
  // Neither source gives a time, so the filler stays, while the duration is still taken over and
  // the call succeeds.
  EXPECT_EQ(plain.startTime.year, 0xABAB);
  EXPECT_EQ(plain.durationMs, 1u);
}

TEST_F(FillFileRecordTest, NothingIsWrittenWhenAPathFailsOrTheCountIsOutOfRange) {
  search_.infos = {{"zero", Info(0, noon_)}, {"good", Info(10, noon_)}};
  for (const auto& paths :
       {std::vector<std::string>{"zero", "missing", "good"}, std::vector<std::string>{}}) {
    // The whole record is compared afterwards, because a failure on the second path must not leave
    // anything from the first behind.
    const FileRecord before = Record(paths, 0);
    FileRecord record = before;
    EXPECT_EQ(search_.FillFileRecord(&record), 0);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  }
  // The two attempts are "zero" and "missing"; the empty record opens nothing.
  EXPECT_EQ(search_.log.opened.size(), 2u);  // not "good" after "missing"
  FileRecord too_many = Record({"good"}, 0);
  // Counts of 17 and -1 are refused before any path is opened, so the number of attempts below
  // stays at 2.
  too_many.count = 17;
  EXPECT_EQ(search_.FillFileRecord(&too_many), 0);
  too_many.count = -1;
  EXPECT_EQ(search_.FillFileRecord(&too_many), 0);
  EXPECT_EQ(search_.log.opened.size(), 2u);
  // Just "zero" had a reader to destroy, since the failed attempt gave none.
  EXPECT_EQ(search_.log.destroyed, 1);
}

// The road from a folder of names to a completed FileRecord: scan, pick the
// channels that started with the first 08:00 recording, complete from them.
TEST_F(FillFileRecordTest, AScannedGroupCompletesItsFileRecord) {
  testing::TempFolder folder;
  const std::string prefix = folder.path().string() + platform::PathSeparator();
  const std::string first = Name("210301", "080000", '1', '0');
  const std::string second = Name("210301", "080004", '3', '2');
  // The third recording starts 30 seconds after the first, beyond the 6 seconds that the loose
  // match allows, and has to stay behind.
  for (const std::string& name : {first, second, Name("210301", "080030", '2', '0')}) {
    folder.WriteFile(name, "data");
  }
  std::vector<ScanRecord> scanned;
  ASSERT_NE(search_.ScanFolder(prefix.c_str(), (prefix + "*").c_str(), scanned), 0);
  ASSERT_EQ(scanned.size(), 3u);
  // The scan returns files in the system's order, so the first recording is looked up by its path.
  const auto reference = std::find_if(scanned.begin(), scanned.end(), [&](const ScanRecord& r) {
    return prefix + first == r.path;
  });
  ASSERT_NE(reference, scanned.end());
  std::vector<ScanRecord> group;
  // The call removes records from scanned, which invalidates the iterator; it must not be used
  // after this line.
  search_.MoveMatching(*reference, 0, scanned, group);
  ASSERT_EQ(group.size(), 2u);
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].channel, 1);

  // The caller orders the group; here by channel.
  std::sort(group.begin(), group.end(),
            [](const ScanRecord& a, const ScanRecord& b) { return a.channel < b.channel; });
  // The zeroed count is both the next free slot and, after the loop, the number of paths.
  FileRecord record{};
  for (const ScanRecord& member : group) {
    std::memcpy(record.paths[record.count], member.path, sizeof member.path);
    record.channels[record.count] = member.channel;
    ++record.count;
  }
  // The first recording reports no duration; neither reports a start year.
  search_.infos = {{prefix + first, Info(0, {})}, {prefix + second, Info(4000, {})}};
  ASSERT_EQ(search_.FillFileRecord(&record), 1);
  EXPECT_EQ(record.durationMs, 4000u);
  // The first recording has no duration, so the second completes the record: its name gives
  // 08:00:04 as the start, and its mark '2' gives the flag checked below.
  EXPECT_TRUE(SameTime(record.startTime, Time(2021, 3, 1, 8, 0, 4)));
  EXPECT_EQ(record.nameFlag, 1);
  const std::vector<std::pair<std::string, int32_t>> opened = {{prefix + first, 0},
                                                               {prefix + second, 0}};
  EXPECT_EQ(search_.log.opened, opened);
}

}  // namespace
}  // namespace quodex
