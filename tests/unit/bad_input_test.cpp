// Damaged and crafted inputs, one row each, with the outcome a host sees:
// how many fragments the catalogue takes in, whether the fragment opens,
// how many frames it delivers and whether a key-frame seek succeeds.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "catalogue/record_info.h"
#include "core/result_codes.h"
#include "platform/platform.h"
#include "reader/rec_file.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/memory_file_system.h"

namespace quodex {
namespace {

namespace sb = storebuilder;

// Builds small stores in memory, damages them or asks for them by odd paths, and compares what the
// search service answers with a table. For damaged stores, a row may change the layout before
// BuildStore writes it, the finished bytes afterwards, or neither; the files then go into a memory
// file system, CheckFolder loads the catalogue, and Play opens, reads and seeks. The path tests
// keep the store intact and vary only the path handed to the service. Both fixtures put their own
// service in place for the length of a test and take it out again at the end.
constexpr uint32_t kStart = 1611561600;  // 2021-01-25 08:00:00 UTC
const char kRoot[] = "card";
// Root, day and start time joined by backslashes; day and number repeat kStart, so they must
// change together with it.
const char kFragmentPath[] = "card\\20210125\\1611561600.dat";

sb::FrameSpec Video(uint32_t seconds, size_t size) {
  sb::FrameSpec frame;
  frame.seconds = seconds;
  // The filler has no meaning, but its length does: byte offsets used further down are computed
  // from it.
  frame.payload.assign(size, 0x5A);
  return frame;
}

// One data file, one fragment of three video frames with two key frames.
sb::StoreSpec BaseStore() {
  sb::FragmentSpec fragment;
  fragment.start_time = kStart;
  fragment.end_time = kStart + 60;
  fragment.frames = {Video(kStart, 40), Video(kStart + 1, 40), Video(kStart + 2, 40)};
  // The second entry carries kStart + 2, the time Play seeks to, so damage to this table shows in
  // the seek result while the frames can still be read in order.
  fragment.key_frames = {{0, 0, kStart, 0}, {2, 0, kStart + 2, 0}};
  sb::StoreSpec store;
  // The file number 1 here and in the data file below must agree, and it gives the name
  // STV00001.DAT that the byte edits use.
  store.index = {{1, 1, kStart, kStart + 3600}};
  store.data_files = {sb::DataFileSpec{1, {fragment}, {}, {}}};
  return store;
}

using Files = sb::StoreFiles;

// Writes the lowest byte first, so 100 becomes 64 00 00 00 in hexadecimal. The checked at() makes
// a wrong offset throw instead of writing outside the file.
void PutLe(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) {
    bytes.at(static_cast<size_t>(at + i)) = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Field offsets within the first FragmentRecord of a data file.
enum RecordField : uint64_t {
  kStartTime = 0,
  kEndTime = 4,
  kDataStart = 8,
  kDataEnd = 12,
  // In this pair the end is stored before the start, the reverse of the data range above.
  kIndexEnd = 16,
  kIndexStart = 20
};

uint64_t RecordAt(const std::vector<uint8_t>& data_file) {
  // The trailer region closes the file and its first record begins 20 bytes in. The file must be
  // at least as long as that region, or the unsigned subtraction wraps.
  return data_file.size() - sb::kTrailerRegionBytes + 20;
}

// The value is a function of the file's size because the size is known only once the store is
// built, after the table of rows. Field and function are captured by copy, since the returned edit
// outlives this call.
std::function<void(Files&)> SetField(RecordField field, std::function<uint32_t(uint64_t)> value) {
  return [field, value](Files& files) {
    // A reference, so that the edit changes the store's own bytes and not a copy.
    auto& data = files["STV00001.DAT"];
    PutLe(data, RecordAt(data) + field, value(data.size()));
  };
}

std::function<void(Files&)> SetFixedField(RecordField field, uint32_t value) {
  // Drops the size that SetField offers, for values that do not depend on it.
  return SetField(field, [value](uint64_t) { return value; });
}

// Payload size field of the frame at offset.
std::function<void(Files&)> SetPayloadSize(uint32_t frame_at, int32_t size) {
  return [frame_at, size](Files& files) {
    // The size field lies 4 bytes into the frame. The cast keeps the bit pattern, so -1 is written
    // as FF FF FF FF.
    PutLe(files["STV00001.DAT"], frame_at + 4, static_cast<uint32_t>(size));
  };
}

// A header of 32 bytes and the 40-byte payload of BaseStore's frames; frame n of the first
// fragment begins at n * 72.
constexpr uint32_t kFrameBytes = 32 + 40;

struct Row {
  const char* name;
  // Runs before the store is built, so BuildStore lays out the bytes to match; an empty function
  // skips the step.
  std::function<void(sb::StoreSpec&)> spec_damage;
  // Runs on the finished bytes, so it can leave values that contradict the rest of the file.
  std::function<void(Files&)> file_damage;
  size_t fragments;
  int32_t open;  // the result of opening kFragmentPath
  size_t frames;
  // Stays 0 in rows where the open fails, because Play returns before it seeks.
  int32_t seek;  // the result of a seek to the last key frame
};

const std::vector<Row>& Rows() {
  // Built once and kept for the whole run, so the reference returned stays valid.
  static const std::vector<Row> rows = {
      {"intact store", nullptr, nullptr, 1, kSuccess, 3, kSuccess},
      {"index of 19 bytes", nullptr, [](Files& f) { f["index"].resize(19); }, 0, kFailure, 0, 0},
      {"index of 39 bytes: one record and a part",
       [](sb::StoreSpec& s) { s.index_tail.assign(19, 0x77); }, nullptr, 1, kSuccess, 3, kSuccess},
      {"index start_time 0", [](sb::StoreSpec& s) { s.index[0].start_time = 0; }, nullptr, 0,
       kFailure, 0, 0},
      {"index end_time 0", [](sb::StoreSpec& s) { s.index[0].end_time = 0; }, nullptr, 0, kFailure,
       0, 0},
      {"index times inverted", [](sb::StoreSpec& s) { s.index[0].end_time = 1; }, nullptr, 1,
       kSuccess, 3, kSuccess},
      {"file_no negative, its file absent", [](sb::StoreSpec& s) { s.index[0].file_no = -1; },
       nullptr, 0, kFailure, 0, 0},
      {"file_no negative, its file present",
       [](sb::StoreSpec& s) { s.index[0].file_no = s.data_files[0].file_no = -1; }, nullptr, 1,
       kSuccess, 3, kSuccess},
      {"file_no 2147483647",
       [](sb::StoreSpec& s) { s.index[0].file_no = s.data_files[0].file_no = 2147483647; }, nullptr,
       1, kSuccess, 3, kSuccess},
      {"data file shorter than 1 MiB",
       [](sb::StoreSpec& s) { s.data_files[0].truncate_to = sb::kTrailerRegionBytes - 1; }, nullptr,
       0, kFailure, 0, 0},
      {"empty data file", [](sb::StoreSpec& s) { s.data_files[0].truncate_to = 0; }, nullptr, 0,
       kFailure, 0, 0},
      {"fragment count beyond the table",
       [](sb::StoreSpec& s) { s.data_files[0].fragment_count = 65535; }, nullptr, 1, kSuccess, 3,
       kSuccess},
      {"fragment times equal", nullptr, SetFixedField(kEndTime, kStart), 0, kFailure, 0, 0},
      {"fragment times inverted", nullptr, SetFixedField(kEndTime, kStart - 1), 0, kFailure, 0, 0},
      {"data_start beyond the file", nullptr,
       SetField(kDataStart, [](uint64_t size) { return static_cast<uint32_t>(size + 100); }), 1,
       kSuccess, 0, kFailure},
      {"data_start at 0xFFFFFFF0", nullptr, SetFixedField(kDataStart, 0xFFFFFFF0u), 1, kSuccess, 0,
       kFailure},
      {"data_end beyond the file", nullptr,
       SetField(kDataEnd, [](uint64_t size) { return static_cast<uint32_t>(size + 100); }), 1,
       kSuccess, 3, kSuccess},
      {"data_end at 0xFFFFFFFF", nullptr, SetFixedField(kDataEnd, 0xFFFFFFFFu), 1, kSuccess, 3,
       kSuccess},
      {"data_end before data_start", nullptr,
       [](Files& f) {
         // The range becomes 144 to 100, as 2 * 72 is 144: the fragment still opens but delivers
         // no frame.
         SetFixedField(kDataStart, 2 * kFrameBytes)(f);
         SetFixedField(kDataEnd, 100)(f);
       },
       1, kSuccess, 0, kSuccess},
      {"data_end inside the first frame", nullptr, SetFixedField(kDataEnd, 1), 1, kSuccess, 1,
       kSuccess},
      {"key-frame range past the file",
       [](sb::StoreSpec& s) { s.data_files[0].fragments[0].index_end_past_file = 1000; }, nullptr,
       1, kSuccess, 3, kSuccess},
      {"key-frame range inverted", nullptr, SetFixedField(kIndexEnd, 0), 1, kSuccess, 3, kFailure},
      {"key-frame range over 32 bits", nullptr, SetFixedField(kIndexEnd, 0xFFFFFFFFu), 1, kSuccess,
       3, kSuccess},
      {"key-frame range starting past the file", nullptr, SetFixedField(kIndexStart, 0xFFFFFF00u),
       1, kSuccess, 3, kFailure},
      {"key-frame offset before data_start",
       [](sb::StoreSpec& s) {
         auto& fragments = s.data_files[0].fragments;
         // Must come before the insertion below, after which fragments[0] is the new fragment and
         // no longer the one being damaged.
         fragments[0].key_frames[1] = {-1, 0, kStart + 2, 0};
         // Earlier in the file, not in time: its times lie 1000 s later. It puts data in front of
         // the original fragment, so that a key-frame offset can point there.
         sb::FragmentSpec earlier;
         earlier.start_time = kStart + 1000;
         earlier.end_time = kStart + 1060;
         earlier.frames = {Video(kStart + 1000, 40)};
         fragments.insert(fragments.begin(), earlier);
       },
       nullptr, 2, kSuccess, 3, kFailure},
      {"payload size negative", nullptr, SetPayloadSize(kFrameBytes, -1), 1, kSuccess, 1, kSuccess},
      {"payload size above 1 MiB", nullptr, SetPayloadSize(0, 1048577), 1, kSuccess, 0, kSuccess},
      {"payload size INT32_MIN", nullptr, SetPayloadSize(0, INT32_MIN), 1, kSuccess, 0, kSuccess},
      {"payload cut short by the end of the file", nullptr,
       [](Files& f) {
         auto& data = f["STV00001.DAT"];
         // The 32-byte header takes up all but 8 of these 40 bytes.
         const uint64_t frame_at = data.size() - 40;  // 8 payload bytes left
         PutLe(data, frame_at + 4, 100);
         data.at(frame_at + 13) = 1;
         PutLe(data, RecordAt(data) + kDataStart, static_cast<uint32_t>(frame_at));
         // The end is set past the file so that the range itself would admit the 100-byte payload;
         // only the end of the file cuts it short.
         PutLe(data, RecordAt(data) + kDataEnd, static_cast<uint32_t>(data.size() + 100));
       },
       1, kSuccess, 0, kFailure},
      {"frame type unknown between frames",
       [](sb::StoreSpec& s) { s.data_files[0].fragments[0].frames[1].frame_type = 9; }, nullptr, 1,
       kSuccess, 2, kSuccess},
      {"frame types 0 and 255",
       [](sb::StoreSpec& s) {
         // Only the middle frame keeps a known type, hence the single frame expected.
         s.data_files[0].fragments[0].frames[0].frame_type = 0;
         s.data_files[0].fragments[0].frames[2].frame_type = 255;
       },
       nullptr, 1, kSuccess, 1, kSuccess},
  };
  return rows;
}

struct Outcome {
  size_t fragments = 0;
  int32_t open = -1;
  size_t frames = 0;
  int32_t seek = 0;
  // Compares every member, so one expectation covers the whole outcome.
  bool operator==(const Outcome&) const = default;
};

// Lets GoogleTest print both outcomes in words when they differ.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{fragments " << o.fragments << ", open " << o.open << ", frames " << o.frames
             << ", seek " << o.seek << "}";
}

// Reads to the end first and seeks afterwards, so the seek is tried on a reader that has already
// run out of frames or stopped at damage.
Outcome Play(CFileSearchZKR& service) {
  Outcome outcome;
  outcome.fragments = service.catalogue().fragments().size();
  int32_t code = -1;
  CRecFile* reader = service.OpenFile(kFragmentPath, 1, 0, 0, 0, &code);
  outcome.open = code;
  // No reader means no frames and no seek; both keep their initial 0, which the rows for failed
  // opens expect.
  if (reader == nullptr) {
    return outcome;
  }
  // The limit ends the test even if damage made the reader deliver frames without end; an intact
  // fragment has three.
  for (int guard = 0; guard < 100; ++guard) {
    alignas(8) FrameInfo info{};
    if (reader->ReadFrame(&info, 0) != kSuccess) {
      break;
    }
    ++outcome.frames;
  }
  // The time is in microseconds and is widened first, because 1611561602 * 1000000 does not fit in
  // 32 bits.
  outcome.seek = reader->SeekIFrame(uint64_t{kStart + 2} * 1000000u, 0);
  // The caller owns the reader that OpenFile returns.
  delete reader;
  return outcome;
}

class BadInputTest : public ::testing::TestWithParam<Row> {
 protected:
  BadInputTest() { ReplaceSearchServiceForTesting(&service_); }
  // Runs before the members are destroyed, so the replaced pointer never refers to a service that
  // is gone.
  ~BadInputTest() override { ReplaceSearchServiceForTesting(nullptr); }

  // Order matters: members are destroyed from the last to the first, so the service goes before
  // the file system it reads through, and store_ before the files_ it points to.
  testing::ScopedLogFolder log_folder_;
  testing::MemoryFileSystem files_;
  testing::ScopedStoreFileSystem store_{&files_};
  CFileSearchZKR service_;
};

TEST_P(BadInputTest, GivesTheDocumentedOutcome) {
  const Row& row = GetParam();
  sb::StoreSpec layout = BaseStore();
  if (row.spec_damage) {
    row.spec_damage(layout);
  }
  Files files = sb::BuildStore(layout);
  if (row.file_damage) {
    row.file_damage(files);
  }
  for (auto& [name, bytes] : files) {
    files_.AddFile(platform::JoinPath(kRoot, name), std::move(bytes));
  }
  // Loading succeeds even for rows whose damage leaves no fragment at all; such damage shows only
  // in the fragment count.
  ASSERT_EQ(service_.CheckFolder(kRoot, 0, 0, 0, 0, 0, 1), kSuccess);
  const Outcome expected{row.fragments, row.open, row.frames, row.seek};
  EXPECT_EQ(Play(service_), expected);
}

// The row's name, fit for a test name.
template <typename AnyRow>
std::string RowName(const ::testing::TestParamInfo<AnyRow>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    // GoogleTest accepts only letters, digits and underscores, so "empty data file" becomes
    // empty_data_file. Names must still differ after this. The cast is needed because isalnum is
    // undefined for negative values.
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInputTest, ::testing::ValuesIn(Rows()), RowName<Row>);

// Paths a host may pass, well formed or not, against a loaded catalogue.
struct PathRow {
  const char* name;
  std::string path;
  bool data_file_at_root;  // the data file also lies under the path's root
  int32_t open;
  bool recording_name;  // CheckFileName answers with a name
  int day_files;        // what SearchFile finds when given the path
};

std::string Repeated(char c, size_t count) {
  return std::string(count, c);
}

// A virtual file path of exactly length characters.
std::string VirtualPathOfLength(size_t length) {
  const std::string tail = "\\20210125\\1611561600.dat";
  // The tail has 24 characters, so length must be at least that; 255 gives a root of 231. Rows of
  // 255 and 256 sit on either side of the longest path accepted.
  return Repeated('r', length - tail.size()) + tail;
}

// Exactly 43 characters, a length the pointer check in the path test relies on.
const std::string kRecordingName = "20210125-080000-081000-000002-0001-0000.avi";

std::vector<PathRow> PathRows() {
  // One literal is split after \xA9 because a hex escape takes in every hex digit that follows,
  // and 125 would become part of it. The non-ASCII recording name replaces two characters by two
  // bytes and so keeps its length of 43.
  return {
      {"empty", "", false, kFailure, false, 0},
      {"length 255", VirtualPathOfLength(255), true, kSuccess, false, 0},
      {"length 256", VirtualPathOfLength(256), true, kFailure, false, 0},
      {"length 4000", VirtualPathOfLength(4000), true, kFailure, false, 0},
      {"one backslash", "20210125\\1611561600.dat", false, kFailure, false, 0},
      {"no separator", "1611561600.dat", false, kFailure, false, 0},
      {"forward slashes", "card/20210125/1611561600.dat", false, kFailure, false, 0},
      {"day text not digits",
       "card\\2021\xC3\xA9"
       "125\\1611561600.dat",
       false, kFailure, false, 0},
      {"non-ASCII root", "c\xE4rd\\20210125\\1611561600.dat", true, kSuccess, false, 0},
      // Its date fields begin like a day folder's, so SearchFile reads the day.
      {"recording name", "rec\\" + kRecordingName, false, kFailure, true, 1},
      {"recording name with non-ASCII bytes", "rec\\\xFF\xFE" + kRecordingName.substr(2), false,
       kFailure, true, 0},
      {"recording name of 4000 characters", "rec\\" + Repeated('-', 4000), false, kFailure, false,
       0},
  };
}

class BadPathTest : public ::testing::TestWithParam<PathRow> {
 protected:
  BadPathTest() {
    testing::AddStore(files_, kRoot, BaseStore());
    ReplaceSearchServiceForTesting(&service_);
    // A fatal ASSERT cannot be used in a constructor, since it returns from the function.
    EXPECT_EQ(service_.CheckFolder(kRoot, 0, 0, 0, 0, 0, 1), kSuccess);
  }
  ~BadPathTest() override { ReplaceSearchServiceForTesting(nullptr); }

  testing::ScopedLogFolder log_folder_;
  testing::MemoryFileSystem files_;
  testing::ScopedStoreFileSystem store_{&files_};
  CFileSearchZKR service_;
};

void QUODEX_CALL CountFile(const FileRecord*, uintptr_t user) {
  // The user value carries the address of the test's counter; the record itself is not looked at.
  ++*reinterpret_cast<int*>(user);
}

TEST_P(BadPathTest, IsHandledAsDocumented) {
  const PathRow& row = GetParam();
  const std::string& path = row.path;
  if (row.data_file_at_root) {
    // Cuts at the second backslash from the end, so card\20210125\1611561600.dat gives card. This
    // needs two backslashes, which the rows with the flag set have.
    const std::string root = path.substr(0, path.rfind('\\', path.rfind('\\') - 1));
    testing::AddStore(files_, root, BaseStore());
  }
  int32_t code = -1;
  CRecFile* reader = service_.OpenFile(path.c_str(), 1, 0, 0, 0, &code);
  EXPECT_EQ(code, row.open);
  // A reader is returned exactly when the code is success; deleting a null one does nothing.
  EXPECT_EQ(reader != nullptr, row.open == kSuccess);
  delete reader;

  const char* name = service_.CheckFileName(path.c_str());
  EXPECT_EQ(name != nullptr, row.recording_name);
  if (name != nullptr) {
    // Compares addresses, not text: the answer must point into the caller's own path, at its last
    // 43 characters.
    EXPECT_EQ(name, path.c_str() + path.size() - 43);
  }
  int callbacks = 0;
  // Finding nothing is a success too, so only the number of callbacks tells the rows apart.
  EXPECT_EQ(service_.SearchFile(path.c_str(), reinterpret_cast<uintptr_t>(&callbacks), CountFile),
            kSuccess);
  EXPECT_EQ(callbacks, row.day_files);
}

INSTANTIATE_TEST_SUITE_P(Paths, BadPathTest, ::testing::ValuesIn(PathRows()), RowName<PathRow>);

TEST(BadRootFolder, OfAnyLengthFailsWithoutAnIndex) {
  testing::ScopedLogFolder log_folder;
  testing::MemoryFileSystem files;
  testing::ScopedStoreFileSystem store(&files);
  for (const size_t length : {0u, 121u, 122u, 255u, 256u, 4000u}) {
    // A new catalogue for each length, so no result depends on the load before it.
    CQMRecordInfo catalogue;
    EXPECT_EQ(catalogue.LoadFolder(Repeated('d', length).c_str()), kEFail) << length;
  }
}

}  // namespace
}  // namespace quodex
