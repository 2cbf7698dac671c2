// Under Windows the library opens the store's files without denying anyone
// else: while a reader holds a data file, another handle can still open it
// for writing (a recorder or a copy tool), and files that another program
// holds open for writing can still be read.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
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
    return service_.OpenFile(path.c_str(), first.chan, 0, 0, 0, &code);
  }

  testing::ScopedLogFolder log_folder_;
  testing::TempFolder store_;
  std::string root_;
  CFileSearchZKR service_;
};

TEST_F(ShareTest, AnotherHandleCanWriteTheDataFileWhileAReaderHoldsIt) {
  CRecFile* reader = OpenFirstFragment();
  ASSERT_NE(reader, nullptr);
  {
    Writer writer(root_ + "\\STV00001.DAT", kShareAll);
    EXPECT_TRUE(writer.opened()) << GetLastError();
  }
  delete reader;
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
