/*
 * Checks the platform layer, mostly against real files: path joining, directory search, copying,
 * opening for reading and, outside Windows, the diagnostic log. Tests that need files make them in
 * a TempFolder of their own, so they cannot see each other's. The tests on NativeFileTest take the
 * access mode as a parameter and hold both modes to the same results. Two pieces of process-wide
 * state are changed, the store file system and TMPDIR, and both are put back when the test that
 * changed them ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/file.h"
#include "platform/platform.h"
#include "support/memory_file_system.h"
#include "support/temp_folder.h"

namespace quodex {
namespace {

using testing::TempFolder;

TEST(Platform, JoinPathUsesTheStoreSeparator) {
#ifdef _WIN32
  EXPECT_EQ(platform::JoinPath("D:\\rec", "index"), "D:\\rec\\index");
#else
  EXPECT_EQ(platform::JoinPath("/media/card", "STV00007.DAT"), "/media/card/STV00007.DAT");
#endif
}

// Gathers the results in a set because a directory lists its entries in no fixed order. A search
// that cannot start gives an empty set and leaves the reason in error.
std::set<std::pair<std::string, bool>> Search(const std::string& pattern, int* error) {
  std::set<std::pair<std::string, bool>> found;
  auto search = platform::StartDirectorySearch(pattern, error);
  if (search == nullptr) {
    return found;
  }
  platform::DirectoryEntry entry;
  while (search->Next(&entry)) {
    found.insert({entry.name, entry.is_directory});
  }
  // Nonzero counts as success here, as with FindClose and unlike closedir, which returns 0.
  EXPECT_NE(search->Close(), 0);
  return found;
}

TEST(Platform, DirectorySearchYieldsNamesAndDirectoryFlags) {
  TempFolder folder;
  folder.WriteFile("STV00001.DAT", "a");
  folder.WriteFile("index", "b");
  std::filesystem::create_directory(folder.path() / "sub");
  int error = 0;
  const auto all = Search(folder.Child("*"), &error);
  // Membership is tested, not the whole set, so that entries such as "." and ".." in a "*" search
  // would do no harm.
  EXPECT_TRUE(all.count({"STV00001.DAT", false}));
  EXPECT_TRUE(all.count({"index", false}));
  EXPECT_TRUE(all.count({"sub", true}));

  const auto data = Search(folder.Child("*.DAT"), &error);
  // Here the whole set is compared: neither "index" nor "sub" may pass the pattern.
  EXPECT_EQ(data, (std::set<std::pair<std::string, bool>>{{"STV00001.DAT", false}}));
}

TEST(Platform, DirectorySearchThatCannotStartGivesAnErrorNumber) {
  TempFolder folder;
  int error = 0;
  // The folder exists but is empty. A pattern without a match counts as a search that cannot
  // start, not as one with no entries.
  EXPECT_EQ(platform::StartDirectorySearch(folder.Child("*.none"), &error), nullptr);
  EXPECT_EQ(error, 2);  // ENOENT and ERROR_FILE_NOT_FOUND alike
  // Cleared so that the 2 from the first search cannot satisfy the last check. That check asks
  // only for nonzero, since systems number an absent folder differently.
  error = 0;
  EXPECT_EQ(platform::StartDirectorySearch(folder.Child("missing") + "/*", &error), nullptr);
  EXPECT_NE(error, 0);
}

TEST(Platform, CopyFileHonoursFailIfExists) {
  TempFolder folder;
  folder.WriteFile("source", "new contents");
  folder.WriteFile("existing", "old");
  // The last argument is fail-if-exists: true keeps the old target, false replaces it, and true is
  // no hindrance when the target does not exist yet.
  EXPECT_FALSE(platform::CopyFileTo(folder.Child("source"), folder.Child("existing"), true));
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("existing")), "old");
  EXPECT_TRUE(platform::CopyFileTo(folder.Child("source"), folder.Child("existing"), false));
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("existing")), "new contents");
  EXPECT_TRUE(platform::CopyFileTo(folder.Child("source"), folder.Child("fresh"), true));
  EXPECT_EQ(TempFolder::ReadFile(folder.Child("fresh")), "new contents");
  EXPECT_FALSE(platform::CopyFileTo(folder.Child("missing"), folder.Child("other"), false));
  // A failed copy must not leave even an empty target. The three entries counted below are
  // therefore source, existing and fresh.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "other"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            3);
}

class NativeFileTest : public ::testing::TestWithParam<platform::FileAccess> {};

TEST_P(NativeFileTest, ReadsSizesAndSeeksInBothAccessModes) {
  TempFolder folder;
  folder.WriteFile("data", "0123456789");
  int error = 0;
  auto file = platform::NativeFileSystem().OpenForReading(folder.Child("data"), GetParam(), &error);
  ASSERT_NE(file, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, 10u);
  ASSERT_TRUE(file->Seek(6));
  char buffer[8] = {};
  // Seek(6) leaves four of the ten bytes, so asking for eight gives the short count 4 and not a
  // failure. The Read after it returns 0, which marks the end of the file.
  EXPECT_EQ(platform::ReadFully(*file, buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file->Read(buffer, 1), 0u);
}

TEST_P(NativeFileTest, ReachesOffsetsBeyondFourGibibytes) {
  TempFolder folder;
  // 4294967296 + 100. Cut to 32 bits this would be 100, and a read there would find the zeros of
  // the gap, not "tail".
  const uint64_t offset = (UINT64_C(1) << 32) + 100;
  {
    // The stream has a block to itself so that its destructor flushes and closes the file before
    // it is opened for reading.
    std::ofstream out(folder.path() / "big", std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write("tail", 4);
    if (!out) {
      GTEST_SKIP() << "the temporary folder cannot hold a sparse 4 GiB file";
    }
  }
  int error = 0;
  auto file = platform::NativeFileSystem().OpenForReading(folder.Child("big"), GetParam(), &error);
  ASSERT_NE(file, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, offset + 4);
  ASSERT_TRUE(file->Seek(offset));
  char buffer[4] = {};
  ASSERT_EQ(platform::ReadFully(*file, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "tail");
}

TEST_P(NativeFileTest, MissingFileReportsTheSystemError) {
  TempFolder folder;
  int error = 0;
  EXPECT_EQ(platform::NativeFileSystem().OpenForReading(folder.Child("none"), GetParam(), &error),
            nullptr);
  EXPECT_EQ(error, 2);
}

// What can stand in a store file's place without being a file: each is
// refused at once, never read (a FIFO without a writer would block for ever).
struct NotAFile {
  const char* name;
  std::function<std::string(const TempFolder&)> make;  // its path; empty when not here
};

// The rows hold functions, not paths, because the entry must be made in a folder that the test
// creates later. The devices belong to the system and ignore that folder.
std::vector<NotAFile> NotFiles() {
  std::vector<NotAFile> rows = {
      {"folder",
       [](const TempFolder& folder) {
         std::filesystem::create_directory(folder.path() / "STV00001.DAT");
         return folder.Child("STV00001.DAT");
       }},
#ifdef _WIN32
      {"character device", [](const TempFolder&) { return std::string("NUL"); }},
#else
      {"fifo",
       [](const TempFolder& folder) {
         const std::string path = folder.Child("STV00001.DAT");
         return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
       }},
      {"character device", [](const TempFolder&) { return std::string("/dev/zero"); }},
#endif
  };
  return rows;
}

TEST_P(NativeFileTest, RefusesWhatIsNotARegularFile) {
  for (const NotAFile& row : NotFiles()) {
    // A new folder for each row: the folder and the fifo use the same name and would collide in a
    // shared one.
    TempFolder folder;
    const std::string path = row.make(folder);
    if (path.empty()) {
      ADD_FAILURE() << row.name << ": cannot be made here";
      continue;
    }
    int error = 0;
    EXPECT_EQ(platform::NativeFileSystem().OpenForReading(path, GetParam(), &error), nullptr)
        << row.name;
    EXPECT_NE(error, 0) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Access, NativeFileTest,
                         ::testing::Values(platform::FileAccess::kBufferedStream,
                                           platform::FileAccess::kRawDescriptor));

TEST(Platform, StoreFileSystemCanBeReplaced) {
  // Declared outside the inner block so that it outlives the scope object, which is given its
  // address.
  testing::MemoryFileSystem memory;
  memory.AddFile("store/index", {1, 2, 3});
  {
    testing::ScopedStoreFileSystem scoped(&memory);
    int error = 0;
    auto file = platform::StoreFileSystem().OpenForReading(
        "store/index", platform::FileAccess::kRawDescriptor, &error);
    ASSERT_NE(file, nullptr);
    uint8_t bytes[4] = {};
    EXPECT_EQ(platform::ReadFully(*file, bytes, 4), 3u);
    EXPECT_EQ(bytes[2], 3);
  }
  // Comparing addresses shows that the very same native object is back once the scope has ended.
  EXPECT_EQ(&platform::StoreFileSystem(), &platform::NativeFileSystem());
}

// There is nothing to compare: the test fails only if creating or destroying a section crashes or
// trips a checking tool. The loop also covers creation after an earlier destruction.
TEST(Platform, CriticalSectionIsCreatedAndDestroyed) {
  for (int i = 0; i < 3; ++i) {
    platform::CriticalSection section;
  }
}

#ifndef _WIN32
// The log's place follows TMPDIR and is never opened through a link or
// another user's file.
class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    // Copied at once, because setenv may invalidate the pointer getenv returned. The separate flag
    // tells an unset variable from an empty one, so that TearDown can restore either.
    previous_ = previous != nullptr ? previous : "";
    had_previous_ = previous != nullptr;
    setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_previous_) {
      setenv("TMPDIR", previous_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::string LogPath() const { return folder_.Child("debugQM_.txt"); }

  TempFolder folder_;
  std::string previous_;
  bool had_previous_ = false;
};

TEST_F(DiagnosticLogTest, IsCreatedPrivateAndTruncated) {
  folder_.WriteFile("debugQM_.txt", "old contents");
  // The file starts out readable by others and with contents, so opening the log has to tighten
  // the mode as well as empty the file.
  std::filesystem::permissions(LogPath(), std::filesystem::perms(0644));
  EXPECT_EQ(platform::DiagnosticLogPath(), LogPath());
  auto log = platform::OpenDiagnosticLog();
  ASSERT_NE(log, nullptr);
  log->Write("line\r\n");
  // Read while the log is still open: a written line must reach the file without waiting for the
  // close.
  EXPECT_EQ(TempFolder::ReadFile(LogPath()), "line\r\n");
  const auto perms = std::filesystem::status(LogPath()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0600));
}

TEST_F(DiagnosticLogTest, RefusesASymbolicLink) {
  folder_.WriteFile("target", "keep");
  std::filesystem::create_symlink(folder_.path() / "target", LogPath());
  EXPECT_EQ(platform::OpenDiagnosticLog(), nullptr);
  // Opening through the link with truncation would have emptied the target, so its contents are
  // checked as well as the null result.
  EXPECT_EQ(TempFolder::ReadFile(folder_.Child("target")), "keep");
}

TEST_F(DiagnosticLogTest, RefusesAFileOfAnotherUser) {
  folder_.WriteFile("debugQM_.txt", "theirs");
  // Giving a file away normally takes root, so an ordinary run ends in the skip below.
  const std::string command = "chown nobody '" + LogPath() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here";
  }
  EXPECT_EQ(platform::OpenDiagnosticLog(), nullptr);
  EXPECT_EQ(TempFolder::ReadFile(LogPath()), "theirs");
}
#endif

}  // namespace
}  // namespace quodex
