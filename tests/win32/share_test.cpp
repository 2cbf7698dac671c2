// Under Windows the library opens the store's files without denying anyone
// else: while a reader holds a data file, another process can still open it
// for writing (a recorder or a copy tool), and files that another program
// holds open for writing can still be read. The other process is this
// program, started again with kWriterOption.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "catalogue/file_search_zkr.h"
#include "reader/rec_file.h"
#include "store_builder.h"
#include "support/catalogue_fixture.h"
#include "support/temp_folder.h"

namespace quodex {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr char kWriterOption[] = "--open-for-writing";
constexpr DWORD kWriterTimeoutMs = 60000;

// A handle opened for writing, as another program would hold it.
class Writer {
 public:
  Writer(const std::string& path, DWORD share)
      : handle_(CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Writer() {
    if (opened()) {
      CloseHandle(handle_);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The other process's whole work: opens path for writing and exits with 0,
// or with the error that refused it.
DWORD OpenForWriting(const char* path) {
  const Writer writer(path, kShareAll);
  return writer.opened() ? 0 : GetLastError();
}

// Started as the other process, the program does that before any test runs.
[[maybe_unused]] const bool kStartedAsWriter = [] {
  if (__argc == 3 && std::strcmp(__argv[1], kWriterOption) == 0) {
    ExitProcess(OpenForWriting(__argv[2]));
  }
  return false;
}();

// Runs this program as the other process on path; its exit code, or
// STILL_ACTIVE when it could not be started or did not finish.
DWORD OpenForWritingInAnotherProcess(const std::string& path) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) {
    return STILL_ACTIVE;
  }
  std::string command = std::string("\"") + self + "\" " + kWriterOption + " \"" + path + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return STILL_ACTIVE;
  }
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(process.hProcess, kWriterTimeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

class ShareTest : public ::testing::Test {
 protected:
  ShareTest() : root_((store_.path() / "card").string()) {
    std::filesystem::create_directory(root_);
    EXPECT_TRUE(storebuilder::WriteStore(storebuilder::SampleStore(1611561600), root_));
    ReplaceSearchServiceForTesting(&service_);
  }
  ~ShareTest() override { ReplaceSearchServiceForTesting(nullptr); }

  CRecFile* OpenFirstFragment() {
    EXPECT_EQ(service_.CheckFolder(root_.c_str(), 0, 0, 0, 0, 0, 1), 0);
    const auto& fragments = service_.catalogue().fragments();
    EXPECT_FALSE(fragments.empty());
    char day[16];
    const auto& first = *fragments.front();
    const auto& group = service_.catalogue().days().front();
    std::snprintf(day, sizeof day, "%04d%02d%02d", group.year, group.month, group.day);
    const std::string path = root_ + "\\" + day + "\\" +
                             std::to_string(static_cast<int32_t>(first.record.start_time)) + ".dat";
    int32_t code = -1;
    return service_.OpenFile(path.c_str(), first.channel, 0, 0, 0, &code);
  }

  testing::ScopedLogFolder log_folder_;
  testing::TempFolder store_;
  std::string root_;
  CFileSearchZKR service_;
};

TEST_F(ShareTest, AnotherProcessCanWriteTheDataFileWhileAReaderHoldsIt) {
  const std::string data = root_ + "\\STV00001.DAT";
  CRecFile* reader = OpenFirstFragment();
  ASSERT_NE(reader, nullptr);
  alignas(8) FrameInfo frame{};
  EXPECT_EQ(reader->ReadFrame(&frame, 0), 0);
  EXPECT_EQ(OpenForWritingInAnotherProcess(data), 0u);
  delete reader;
  // The other process does see a holder that denies writers.
  const Writer denying(data, FILE_SHARE_READ);
  ASSERT_TRUE(denying.opened());
  EXPECT_EQ(OpenForWritingInAnotherProcess(data), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(ShareTest, FilesHeldOpenForWritingCanStillBeLoadedAndPlayed) {
  Writer index(root_ + "\\index", FILE_SHARE_READ | FILE_SHARE_WRITE);
  Writer data(root_ + "\\STV00001.DAT", FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(index.opened());
  ASSERT_TRUE(data.opened());
  CRecFile* reader = OpenFirstFragment();
  ASSERT_NE(reader, nullptr);
  alignas(8) FrameInfo frame{};
  EXPECT_EQ(reader->ReadFrame(&frame, 0), 0);
  delete reader;
}

}  // namespace
}  // namespace quodex
