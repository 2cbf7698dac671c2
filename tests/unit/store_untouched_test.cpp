// The store is only ever read: browsing, playing and copying out of a real
// store folder leave every file's bytes, size and modification time as they
// were, and add nothing to the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "quodex.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/temp_folder.h"

namespace quodex {
namespace {

namespace fs = std::filesystem;

struct FileState {
  std::string bytes;
  uintmax_t size;
  fs::file_time_type modified;
  bool operator==(const FileState&) const = default;
};

// Every file under folder, by its path relative to it.
std::map<std::string, FileState> Snapshot(const fs::path& folder) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    if (!entry.is_regular_file()) {
      files[name] = {"(folder)", 0, entry.last_write_time()};
      continue;
    }
    files[name] = {testing::TempFolder::ReadFile(entry.path().string()), entry.file_size(),
                   entry.last_write_time()};
  }
  return files;
}

void QUODEX_CALL CollectDay(const DayRecord* record, uintptr_t user) {
  reinterpret_cast<std::vector<std::string>*>(user)->push_back(record->path);
}

struct VirtualFile {
  std::string path;
  int32_t channel;
};

void QUODEX_CALL CollectFile(const FileRecord* record, uintptr_t user) {
  reinterpret_cast<std::vector<VirtualFile>*>(user)->push_back(
      {record->paths[0], record->channels[0]});
}

// Everything a host does with a store through the exports.
size_t BrowseAndPlay(const std::string& root) {
  EXPECT_EQ(QUODEX_CheckFolder(root.c_str(), 0, 0, 0, 0, 0), 0);
  std::vector<std::string> days;
  QUODEX_SearchDay((root + "\\").c_str(), reinterpret_cast<uintptr_t>(&days), CollectDay);
  std::vector<VirtualFile> files;
  for (const std::string& day : days) {
    QUODEX_SearchFile(day.c_str(), reinterpret_cast<uintptr_t>(&files), CollectFile);
  }
  size_t frames = 0;
  for (const VirtualFile& file : files) {
    ReaderHandle handle = 0;
    if (QUODEX_FEOpenFile(file.path.c_str(), file.channel, 0, 0, 0, &handle) != 0) {
      ADD_FAILURE() << "cannot open " << file.path;
      continue;
    }
    alignas(8) FileInfo info{};
    QUODEX_FEGetFileInfo(handle, &info);
    alignas(8) FrameInfo frame{};
    while (QUODEX_FEReadFrame(handle, &frame, 0) == 0) {
      ++frames;
    }
    QUODEX_FESeekIFrame(handle, info.startPts);
    QUODEX_FESeekBegin(handle);
    QUODEX_FEReadFrame(handle, &frame, 0);
    QUODEX_FECloseFile(handle);
  }
  return frames;
}

class StoreUntouchedTest : public ::testing::Test {
 protected:
  StoreUntouchedTest() { ReplaceSearchServiceForTesting(&service_); }
  ~StoreUntouchedTest() override { ReplaceSearchServiceForTesting(nullptr); }

  testing::ScopedLogFolder log_folder_;
  testing::TempFolder store_;
  testing::TempFolder elsewhere_;
  CFileSearchZKR service_;
};

TEST_F(StoreUntouchedTest, BrowsePlaybackAndCopyLeaveEveryFileAsItWas) {
  const fs::path root = store_.path() / "card";
  fs::create_directory(root);
  ASSERT_TRUE(storebuilder::WriteStore(storebuilder::SampleStore(1611561600), root.string()));
  // Back-date the files, so that any write would show in the times.
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(24));
  }
  const auto before = Snapshot(store_.path());

  EXPECT_EQ(BrowseAndPlay(root.string()), 9u);
  const std::string copy = elsewhere_.Child("copy.dat");
  EXPECT_EQ(QUODEX_FECopyFile((root / "STV00001.DAT").string().c_str(), copy.c_str(), 1), 0);
  // Every command of the command-line tool over a store: test cli_untouched.

  EXPECT_EQ(Snapshot(store_.path()), before);
}

}  // namespace
}  // namespace quodex
